#include "support/fatal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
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

// The hook writes with a raw write to descriptor 1 while "buffered" still sits in stdout's
// buffer: seeing "hook|" before "buffered" shows it runs before the streams are flushed,
// and seeing it once shows the second ending thread found it taken.
void counting_hook() noexcept { static_cast<void>(::write(STDOUT_FILENO, "hook|", 5)); }

TEST(FatalError, ExitHookRunsOnceBeforeTheFlushOnEveryEnding) {
  struct Case {
    const char* name;
    int status;
    std::function<void()> end;
    bool racing = false;  // two threads end the process: whichever _exits first wins
  };
  const Case cases[] = {
      {"exit_process", 4, [] { exit_process(4); }},
      {"fatal_now", kFatalExitStatus, [] { fatal_now("gone"); }},
      {"run_main", kFatalExitStatus, [] { run_main([]() -> int { fatal("gone"); }); }},
      {"thread_wrapper", kFatalExitStatus,
       [] {
         auto t = thread::spawn("w", thread::kRuntimeStackSize, [] { fatal("gone"); });
         if (t) t->join();
       }},
      {"two_threads_at_once", kFatalExitStatus,
       [] {
         auto t = thread::spawn("w", thread::kRuntimeStackSize, [] { fatal_now("gone"); });
         fatal_now("gone");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_in_child([&] {
      set_exit_hook(counting_hook);
      std::setvbuf(stdout, nullptr, _IOFBF, 4096);
      std::fputs("buffered", stdout);
      c.end();
      return 0;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, c.status);
    if (c.racing) {
      std::size_t runs = 0;
      for (auto at = result.out.find("hook|"); at != std::string::npos;
           at = result.out.find("hook|", at + 1)) {
        ++runs;
      }
      EXPECT_LE(runs, 1u) << result.out;
    } else {
      EXPECT_EQ(result.out, "hook|buffered");
    }
  }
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
