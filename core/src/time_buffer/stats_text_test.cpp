/*
 * Checks the report text against exact strings and golden files, using stores with fixed stamps so
 * that the figures can be worked out by hand. Small cases pin the number formats; whole texts then
 * cover empty stores, full warm-up exclusion, the spread of a task over workers, and resolution
 * slots. Golden comparisons go through `expect_same_text`, which ignores the order of workers
 * within a summary line, while the direct comparisons spell out the bytes. The last fixture writes
 * real files and expects failing paths to surface as a `FatalError`.
 */
#include "time_buffer/stats_text.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/fatal.hpp"
#include "support/os_error.hpp"
#include "support/out_file.hpp"
#include "support/process_test_util.hpp"
#include "time_buffer/report_test_util.hpp"

namespace korva::time_buffer::stats_text {
namespace {

using test_util::make_store;
using test_util::two_slot_store;

// A line feed ends a line rather than starting another, so "a\n" gives one line, not a second
// empty one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));  // a last line without its line feed
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Compares two texts line by line, taking the items of each worker-summary line as a set:
// their order is not part of the text.
void expect_same_text(const std::string& actual, const std::string& expected) {
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(actual.back(), '\n');
  const auto a = lines_of(actual);
  const auto e = lines_of(expected);
  // Must stop here on a mismatch, since the loop below indexes both lists by the same position.
  // The whole actual text is printed to show which line is extra or absent.
  ASSERT_EQ(a.size(), e.size()) << actual;
  constexpr std::string_view kSummary = "    Worker Summary: ";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (e[i].starts_with(kSummary) && a[i].starts_with(kSummary)) {
      auto items = [&](const std::string& line) {
        // A multiset keeps repeated items, so a worker listed twice does not compare equal to one
        // listed once.
        std::multiset<std::string> set;
        std::string rest = line.substr(kSummary.size());
        for (std::size_t at = 0;;) {
          const std::size_t comma = rest.find(", ", at);
          // For the last item `comma` is `npos`, and `comma - at` is still at least the remaining
          // length, so `substr` takes everything to the end.
          set.insert(rest.substr(at, comma - at));
          if (comma == std::string::npos) break;
          at = comma + 2;
        }
        return set;
      };
      EXPECT_EQ(items(a[i]), items(e[i])) << "line " << i + 1;
    } else {
      EXPECT_EQ(a[i], e[i]) << "line " << i + 1;
    }
  }
}

// `KORVA_SOURCE_DIR` has to be a string literal, because it is joined to the path by literal
// concatenation.
std::string golden(const char* name) {
  return korva::test_util::read_file(std::string(KORVA_SOURCE_DIR "/core/src/time_buffer/") + name);
}

struct DurationCase {
  Nanos nanos;
  const char* text;
};

TEST(StatsText, DurationFormat) {
  const DurationCase cases[] = {
      {0, "0.0000ns"},
      {999, "999.0000ns"},
      {1'000, "1.0000\xc2\xb5s"},
      {1'234, "1.2340\xc2\xb5s"},
      {999'999, "999.9990\xc2\xb5s"},
      {1'000'000, "1.0000ms"},
      {1'234'567, "1.2346ms"},
      {1'234'549, "1.2345ms"},
      {1'234'550, "1.2346ms"},
      {999'999'950, "1000.0000ms"},
      {999'999'949, "999.9999ms"},
      {1'000'000'000, "1.0000s"},
      {1'500'000'000, "1.5000s"},
      {59'999'950'000, "60.0000s"},
      {59'999'949'999, "59.9999s"},
      {static_cast<Nanos>(~std::uint64_t{0}) * 1'000'000'000 + 999'999'999,
       "18446744073709551616.0000s"},
  };
  for (const DurationCase& c : cases) {
    EXPECT_EQ(format_duration(c.nanos), c.text) << c.text;
  }
  // The unit is the micro sign U+00B5, not the Greek mu U+03BC.
  EXPECT_EQ(format_duration(1'000).substr(6), "\xc2\xb5s");
}

// 1/16 and 3/16 give exactly 6.25 and 18.75 in binary, so they are true ties: one goes down to the
// even 2, the other up to the even 8. Thirds are not ties and round to the nearest.
TEST(StatsText, PercentageTiesGoToEven) {
  const std::pair<double, const char*> cases[] = {
      {1.0 / 3.0 * 100.0, "33.3"},
      {1.0 / 16.0 * 100.0, "6.2"},
      {3.0 / 16.0 * 100.0, "18.8"},
      {100.0, "100.0"},
      {0.25, "0.2"},
      {0.75, "0.8"},
      {2.0 / 3.0 * 100.0, "66.7"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_percent(value), text) << text;
}

struct GoldenCase {
  std::uint64_t exclude_streams;
  const char* golden;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `GoldenCase`; without it a failing case would be shown as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) {
  *os << "exclude_streams " << c.exclude_streams;
}

class StatsTextGolden : public ::testing::TestWithParam<GoldenCase> {};

// Excluding 2 streams removes the first two of slot 0 and leaves its third plus both of slot 1.
// Task "ab" then has 2000, 4000 and 5000 ns instead of five entries. The resolution threads'
// figures are the same in both golden texts.
TEST_P(StatsTextGolden, MatchesTheGoldenText) {
  const TimeBuffer buffer = two_slot_store();
  expect_same_text(build(buffer, "timing.txt", GetParam().exclude_streams),
                   golden(GetParam().golden));
}

INSTANTIATE_TEST_SUITE_P(Stores, StatsTextGolden,
                         ::testing::Values(GoldenCase{0, "stats_text_all_streams.golden"},
                                           GoldenCase{2, "stats_text_warm_up_excluded.golden"}));

TEST(StatsText, NoFinishedStream) {
  // An open stream and task times waiting on an idle slot do not count.
  TimeBuffer buffer(3, 1, false);
  // Slot 0 is started but not finished, and slot 1 gets a task time without being started, so
  // neither has a record in the history.
  buffer.start_slot_processing_with_time(0, TimeStamp::rdtsc(5));
  buffer.add_task_time(1, "waiting", 0, std::chrono::nanoseconds(10));
  // Excluding 3 of zero streams prints no warm-up line, because that line and the figures after it
  // depend on there being a stream.
  EXPECT_EQ(build(buffer, "t", 3),
            "Time Statistics for t\n"
            "Total Slots: 3\n"
            "Timing Method: Instant\n"
            "Worker Slots: 0..2, System Thread Slots: 2..3\n"
            "****************\n"
            "Aggregated Statistics (All Slots):\n"
            "  Total Streams Processed: 0\n"
            "  Streams per Slot: Slot 0: 0, Slot 1: 0\n"
            "****************\n"
            "Per-Task Analysis (Aggregated):\n");
}

// Both slots belong to resolution threads, so the list of streams per slot is empty and its line
// ends in the space after the colon. Their slots hold no records either, so no system section
// follows.
TEST(StatsText, NoStreamSlots) {
  TimeBuffer buffer(2, 2, true);
  EXPECT_EQ(build(buffer, "", 0),
            "Time Statistics for \n"
            "Total Slots: 2\n"
            "Timing Method: RDTSC\n"
            "Worker Slots: 0..0, System Thread Slots: 0..2\n"
            "****************\n"
            "Aggregated Statistics (All Slots):\n"
            "  Total Streams Processed: 0\n"
            "  Streams per Slot: \n"
            "****************\n"
            "Per-Task Analysis (Aggregated):\n");
}

// Excluding 2 or 7 of two streams must give the same text, as the count is clamped to 2. The
// durations 1000 and 3000 ns still yield a mean of 2000 and a deviation of 1000, but the tasks are
// gone and compute time is zero.
TEST(StatsText, EveryStreamExcludedFallsBackToAllDurations) {
  const TimeBuffer buffer =
      make_store(2, 1, {{0, 0, 1'000, {{"n", 0, 400}}}, {0, 0, 3'000, {{"n", 0, 600}}}});
  for (std::uint64_t exclude : {2u, 7u}) {
    EXPECT_EQ(build(buffer, "t", exclude),
              "Time Statistics for t\n"
              "Total Slots: 2\n"
              "Timing Method: RDTSC\n"
              "Worker Slots: 0..1, System Thread Slots: 1..2\n"
              "****************\n"
              "Aggregated Statistics (All Slots):\n"
              "  Total Streams Processed: 2\n"
              "  Streams per Slot: Slot 0: 2\n"
              "  Excluded Streams (warm-up): 2 (Steady-state: 0 streams)\n"
              "  Total Runtime: 4.0000\xc2\xb5s\n"
              "  Avg Time Per Stream: 2.0000\xc2\xb5s (std: 1.0000\xc2\xb5s)\n"
              "  Min/Max Per Stream: 1.0000\xc2\xb5s / 3.0000\xc2\xb5s\n"
              "  Total Compute Time: 0.0000ns\n"
              "  Avg Compute Time Per Stream: 0.0000ns\n"
              "****************\n"
              "Per-Task Analysis (Aggregated):\n")
        << exclude;
  }
}

// Excluding the first stream removes task "x" with it. The remaining stream lasts 2010 - 10 = 2000
// ns, and a single duration has no deviation. Its two steps of 300 and 100 ns total 400 for one
// stream, average 200 and deviate by 100; work without a worker number counts as one worker,
// "runtime".
TEST(StatsText, OneSteadyStreamAndARuntimeOnlyTask) {
  const TimeBuffer buffer =
      make_store(2, 1,
                 {{0, 0, 5'000, {{"x", 0, 1}}},
                  {0, 10, 2'010, {{"step", kNoWorker, 300}, {"step", kNoWorker, 100}}}});
  const std::string text = build(buffer, "t", 1);
  EXPECT_THAT(text,
              ::testing::HasSubstr("  Avg Time Per Stream: 2.0000\xc2\xb5s (std: 0.0000ns)\n"
                                   "  Min/Max Per Stream: 2.0000\xc2\xb5s / 2.0000\xc2\xb5s\n"));
  EXPECT_THAT(
      text, ::testing::HasSubstr("  Task 'step' - Workers: 1, Total Executions: 2\n"
                                 "    Timing - Avg/Stream: 400.0000ns, Avg/Task: 200.0000ns, Std: "
                                 "100.0000ns, Min: 100.0000ns, Max: 300.0000ns, Total: 400.0000ns\n"
                                 "    Worker Summary: runtime: 2 (100.0%) - 400.0000ns\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Task 'x'")));
}

// Worker 0 runs three of the four executions, 10 + 20 + 30 = 60 ns, hence 75.0%. The share is by
// number of executions, not by time, which would give 60%.
TEST(StatsText, WorkerSpreadOfOneTask) {
  const TimeBuffer buffer =
      make_store(2, 1, {{0, 0, 10, {{"t", 0, 10}, {"t", 2, 40}, {"t", 0, 20}, {"t", 0, 30}}}});
  const std::string text = build(buffer, "t", 0);
  EXPECT_THAT(text, ::testing::HasSubstr("  Task 't' - Workers: 2, Total Executions: 4\n"));
  std::string summary;
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with("    Worker Summary: ")) summary = line;
  }
  // Both orders are accepted, since the order of workers is not part of the text.
  EXPECT_THAT(summary,
              ::testing::AnyOf("    Worker Summary: W-0: 3 (75.0%) - 60.0000ns, W-2: 1 (25.0%) - "
                               "40.0000ns",
                               "    Worker Summary: W-2: 1 (25.0%) - 40.0000ns, W-0: 3 (75.0%) - "
                               "60.0000ns"));
}

TEST(StatsText, ResolutionSlotsWithoutRecordsAreSkipped) {
  // Slot 1 holds a record without steps, slot 2 none at all.
  TimeBuffer buffer = make_store(3, 2, {{1, 0, 5, {}}});
  // With 3 slots and 2 resolution threads there is one stream slot, so slot 1 is thread 0.
  // Matching the end of the text also shows that slot 2 adds nothing after it.
  EXPECT_THAT(build(buffer, "t", 0), ::testing::EndsWith("****************\n"
                                                         "System Thread Tasks (Slots 1..3):\n"
                                                         "  Resolution Thread 0 (Slot 1):\n"));
  // Steps of every record of a slot are taken together.
  test_util::add_stream(buffer, {1, 10, 20, {{"Slot Check", kNoWorker, 1'000}}});
  test_util::add_stream(buffer, {1, 30, 40, {{"Slot Check", kNoWorker, 3'000}}});
  // The 1000 and 3000 ns steps come from separate records, yet they must appear as one line with 2
  // executions and a mean of 2000 ns.
  EXPECT_THAT(build(buffer, "t", 0),
              ::testing::EndsWith("  Resolution Thread 0 (Slot 1):\n"
                                  "    Task 'Slot Check' - Executions: 2, Avg: 2.0000\xc2\xb5s, "
                                  "Std: 1.0000\xc2\xb5s, Min: 1.0000\xc2\xb5s, Max: "
                                  "3.0000\xc2\xb5s, Total: 4.0000\xc2\xb5s\n"));
}

class StatsFile : public ::testing::Test {
 protected:
  korva::test_util::TempDir dir_;
};

TEST_F(StatsFile, WritesTheTextExactlyAndReplacesContent) {
  const TimeBuffer buffer = two_slot_store();
  const std::string path = dir_.path() + "/timing.txt";
  // The old content is far longer than the report, so a write that did not empty the file first
  // would leave a tail of "x" and fail the comparison.
  ASSERT_TRUE(out_file::write_file(path, std::string(100'000, 'x')).has_value());
  print_stats(buffer, "timing.txt", path, 2);
  EXPECT_EQ(korva::test_util::read_file(path), build(buffer, "timing.txt", 2));
}

TEST_F(StatsFile, AFileThatCannotBeWrittenIsFatal) {
  const TimeBuffer buffer = two_slot_store();
  ASSERT_EQ(::mkdir((dir_.path() + "/dir").c_str(), 0755), 0);
  // The cases fail at different points: a parent directory that does not exist, a path that is
  // itself a directory, a device that opens but refuses data, and a path with an embedded NUL. The
  // explicit length 7 keeps that NUL in the string, where a plain literal would end at "/t".
  const std::pair<std::string, std::string> cases[] = {
      {dir_.path() + "/missing/t.txt", os_error_text(ENOENT)},
      {dir_.path() + "/dir", os_error_text(EISDIR)},
      {"/dev/full", os_error_text(ENOSPC)},
      {dir_.path() + std::string("/t\0.txt", 7), std::string(out_file::kNulInPath)},
  };
  for (const auto& [path, error] : cases) {
    try {
      print_stats(buffer, "t.txt", path, 0);
      // Reached when `print_stats` returns normally, which would otherwise let the case pass
      // without checking anything.
      ADD_FAILURE() << "no fatal error for " << path;
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to write file: " + error);
    }
  }
}

}  // namespace
}  // namespace korva::time_buffer::stats_text
