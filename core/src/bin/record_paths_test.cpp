/*
 * Checks the four path functions together against one table of `--timing` values, so that each row
 * shows how file name, stem and directory combine into the record path.
 */
#include "bin/record_paths.hpp"

#include <gtest/gtest.h>

namespace korva::record_paths {
namespace {

TEST(RecordPaths, NamesDerivedFromTheTimingPath) {
  struct Case {
    const char* timing;
    const char* file_name;
    const char* stem;
    const char* directory;
    const char* record;
  };
  // In the "a//b.txt" row the directory comes back as "a", without either slash, and the join puts
  // a single one back; the root row keeps its slash and gets no second one.
  const Case cases[] = {
      {"runs/lat.day1.txt", "lat.day1.txt", "lat", "runs", "runs/lat_sched.csv"},
      {"out/stats.txt", "stats.txt", "stats", "out", "out/stats_sched.csv"},
      {"stats", "stats", "stats", "", "stats_sched.csv"},
      {"/tmp/a.b.c", "a.b.c", "a", "/tmp", "/tmp/a_sched.csv"},  // the stem stops at the first "."
      {"logs/.t", ".t", "", "logs", "logs/_sched.csv"},          // empty stem
      {"/x.txt", "x.txt", "x", "/", "/x_sched.csv"},             // the root ends with "/"
      {"a//b.txt", "b.txt", "b", "a", "a/b_sched.csv"},
      {"/", "", "", "", "_sched.csv"},  // no parent: a bare name
      {"", "", "", "", "_sched.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timing);
    EXPECT_EQ(file_name(c.timing), c.file_name);
    EXPECT_EQ(stem(c.timing), c.stem);
    EXPECT_EQ(record_directory(c.timing), c.directory);
    EXPECT_EQ(scheduler_record_path(c.timing), c.record);
  }
}

}  // namespace
}  // namespace korva::record_paths
