#include "support/fatal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "korva/types/fatal_report.hpp"
#include "support/log.hpp"
#include "support/output_redirect.hpp"
#include "support/process_test_util.hpp"
#include "support/thread.hpp"

namespace korva {
namespace {

using test_util::run_in_child;
using ::testing::HasSubstr;
using ::testing::Not;

struct ThreadCase {
  const char* name;    // spawn name
  const char* what;    // "fatal", "runtime_error", "int"
  std::string report;  // the whole of standard error
};

// A helper thread that fails ends the whole process at once, with the report and status 101,
// while the main thread is still waiting for it; what it had written to standard output
// without a line end is flushed first.
TEST(FatalError, OnAHelperThreadEndsTheProcessWith101) {
  const ThreadCase cases[] = {
      {"worker-3", "fatal", "fatal error in thread 'worker-3': boom 7\n"},
      {"resolution-0", "runtime_error",
       "fatal error in thread 'resolution-0': node function failed\n"},
      {"", "fatal", "fatal error in thread '<unnamed>': boom 7\n"},
      {"rx-1", "int", "fatal error in thread 'rx-1': unknown exception\n"},
  };
  for (const ThreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_in_child([&] {
      std::fputs("partial line", stdout);
      auto spawned = thread::spawn(c.name, thread::kRuntimeStackSize, [&] {
        const std::string_view what = c.what;
        if (what == "fatal") fatal("boom {}", 7);
        if (what == "runtime_error") throw std::runtime_error("node function failed");
        throw 42;
      });
      if (!spawned) return 3;
      spawned->join();
      return 0;  // not reached: the thread ends the process
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited) << "signal " << result.status;
    EXPECT_EQ(result.status, kFatalExitStatus);
    EXPECT_EQ(result.err, c.report);
    EXPECT_EQ(result.out, "partial line");
  }
}

// What start-up holds is released on the way out: the guard restores standard output before
// the report, so an object made before the guard writes to the original standard output
// while it is destroyed, and the output file keeps only what was written while redirected.
TEST(FatalError, OnTheMainThreadUnwindsRestoresStandardOutputAndExits101) {
  test_util::TempDir dir;
  const std::string path = dir.file("run.log");
  struct WritesWhenReleased {
    ~WritesWhenReleased() { std::fputs("released after the guard\n", stdout); }
  };
  const auto result = run_in_child([&]() -> int {
    run_main([&]() -> int {
      log::install(log::Level::Debug, false);
      WritesWhenReleased first;
      output_redirect::Redirect guard = output_redirect::redirect_stdout(path);
      log::info("main", "into the file");
      fatal("Failed to parse graph from JSON file: {}", "missing field");
      return 0;
    });
  });
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.exited) << "signal " << result.status;
  EXPECT_EQ(result.status, kFatalExitStatus);
  EXPECT_EQ(result.err,
            "fatal error in thread 'main': Failed to parse graph from JSON file: missing field\n");
  EXPECT_THAT(result.out, HasSubstr("DEBUG main: output file opened\n"));
  EXPECT_THAT(result.out, HasSubstr("released after the guard\n"));
  EXPECT_THAT(result.out, Not(HasSubstr("into the file")));
  const std::string file = test_util::read_file(path);
  EXPECT_THAT(file, HasSubstr(" INFO main: into the file\n"));
  EXPECT_THAT(file, Not(HasSubstr("released")));
}

TEST(FatalError, MainBoundaryEndsWithTheBodysStatusOrTheReport) {
  struct Case {
    const char* name;
    std::function<int()> body;
    int status;
    std::string err;
    std::string out;
  };
  const Case cases[] = {
      {"returns",
       [] {
         std::fputs("unflushed", stdout);
         return 4;
       },
       4, "", "unflushed"},
      {"fatal", []() -> int { fatal("Failed to create output file: x"); }, 101,
       "fatal error in thread 'main': Failed to create output file: x\n", ""},
      {"other exception", []() -> int { throw std::out_of_range("index 9"); }, 101,
       "fatal error in thread 'main': index 9\n", ""},
      {"fatal_now", []() -> int { fatal_now("destructor failed"); }, 101,
       "fatal error in thread 'main': destructor failed\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_in_child([&]() -> int { run_main([&] { return c.body(); }); });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, c.out);
  }
}

// The value model reaches this module's `fatal_now` through a weak reference, which a static
// link resolves only when the fatal module is pulled in. Resolved, the report names the
// thread as this module's threads know it: a thread not started by `thread::spawn` is
// unnamed here, although the kernel knows it as "plain-thread" (the value model's own
// fallback would print that name).
TEST(FatalError, ValueModelReportsThroughThisModule) {
  const auto result = run_in_child([]() -> int {
    std::thread plain([] {
      ::pthread_setname_np(::pthread_self(), "plain-thread");
      fatal_report::fatal_now("payload destructor failed");
    });
    plain.join();
    return 0;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, kFatalExitStatus);
  EXPECT_EQ(result.err, "fatal error in thread '<unnamed>': payload destructor failed\n");
}

TEST(FatalError, FatalThrowsItsMessage) {
  try {
    fatal("Post-node function '{}' not found in registry", "finish");
    FAIL() << "fatal returned";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "Post-node function 'finish' not found in registry");
  }
}

}  // namespace
}  // namespace korva
