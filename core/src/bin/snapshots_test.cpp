#include "bin/snapshots.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/process_test_util.hpp"
#include "support/test_support.hpp"

namespace korva::snapshots {
namespace {

using test_util::read_file;
using test_util::TempDir;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(Snapshots, NumberedPaths) {
  EXPECT_EQ(snapshot_path("st.json", 1), "st.json.1");
  EXPECT_EQ(snapshot_path("/tmp/x/st.json", 12), "/tmp/x/st.json.12");
}

// One request, however many signals raised it before the watcher looked, gives one snapshot.
TEST(Snapshots, RequestsBetweenTwoLooksGiveOneSnapshot) {
  TempDir dir;
  const std::string base = dir.file("st.json");
  int dumps = 0;
  SnapshotWriter writer(base, [&] { return "{\"dump\": " + std::to_string(++dumps) + "}"; });
  dump_requested.store(false);
  EXPECT_EQ(writer.serve_request(), "");  // nothing asked: no dump built, no file
  EXPECT_EQ(dumps, 0);
  for (int i = 0; i < 5; ++i) on_sigusr1(SIGUSR1);
  EXPECT_EQ(writer.serve_request(), "[korva] state snapshot written to " + base + ".1\n");
  EXPECT_EQ(writer.serve_request(), "");
  EXPECT_EQ(dumps, 1);
  EXPECT_EQ(read_file(base + ".1"), "{\"dump\": 1}");  // no line end added
  EXPECT_FALSE(exists(base + ".2"));
  EXPECT_FALSE(exists(base));  // the plain path is the final dump's
}

// A failed attempt uses its number up: after two failures in a missing directory, the first
// success is FILE.3. An existing file of that name is overwritten.
TEST(Snapshots, FailedAttemptsKeepTheirNumbers) {
  TempDir dir;
  const std::string base = dir.file("later/st.json");
  SnapshotWriter writer(base, [] { return std::string("{}"); });
  dump_requested.store(false);
  for (int i = 0; i < 2; ++i) {
    on_sigusr1(SIGUSR1);
    EXPECT_EQ(writer.serve_request(),
              "[korva] state snapshot failed: No such file or directory (os error 2)\n");
  }
  std::filesystem::create_directory(dir.file("later"));
  {
    std::FILE* old = std::fopen((base + ".3").c_str(), "w");
    ASSERT_NE(old, nullptr);
    std::fputs("an older and longer content", old);
    std::fclose(old);
  }
  on_sigusr1(SIGUSR1);
  EXPECT_EQ(writer.serve_request(), "[korva] state snapshot written to " + base + ".3\n");
  EXPECT_EQ(read_file(base + ".3"), "{}");
  EXPECT_EQ(writer.attempts(), 3u);
  EXPECT_FALSE(exists(base + ".1"));
  EXPECT_FALSE(exists(base + ".2"));
}

// The whole path in a process: SIGUSR1 sent to the process (main thread blocking it, as
// `main` does) reaches the watcher, which writes FILE.1 and then FILE.2, each valid JSON,
// and one line on standard error for each.
TEST(Snapshots, SignalsToTheProcessGiveNumberedFiles) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own background thread does not block SIGUSR1, so the kernel may hand
  // the process-directed signal to it, where the sanitizer defers the handler indefinitely;
  // the request logic itself is covered by the writer tests above.
  GTEST_SKIP() << "process-directed signals under ThreadSanitizer";
#endif
  TempDir dir;
  const std::string base = dir.file("st.json");
  const std::string err_file = dir.file("stderr.txt");
  const auto result = test_util::run_in_child([&] {
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, STDERR_FILENO);
    block_sigusr1();
    int dumps = 0;
    spawn_state_dump_watcher(base, [&] {
      return nlohmann::json{{"snapshot", ++dumps}, {"slots", nlohmann::json::array()}}.dump(2);
    });
    for (const char* suffix : {".1", ".2"}) {
      const std::string line = "written to " + base + suffix + "\n";
      ::kill(::getpid(), SIGUSR1);
      if (!test_support::wait_until(
              [&] { return read_file(err_file).find(line) != std::string::npos; })) {
        return 3;
      }
    }
    return 0;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0) << read_file(err_file);
  EXPECT_EQ(read_file(err_file), "[korva] state snapshot written to " + base +
                                     ".1\n[korva] state snapshot written to " + base + ".2\n");
  for (int n : {1, 2}) {
    const auto parsed = nlohmann::json::parse(read_file(snapshot_path(base, n)), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << n;
    EXPECT_EQ(parsed["snapshot"], n);
  }
}

}  // namespace
}  // namespace korva::snapshots
