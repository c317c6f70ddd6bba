#include "support/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "support/thread.hpp"

namespace korva {

void fatal(std::string message) { throw FatalError(std::move(message)); }

void report_fatal(std::string_view message) noexcept {
  try {
    std::string line =
        fmt::format("fatal error in thread '{}': {}\n", thread::current_name(), message);
    std::fflush(stdout);
    // One write keeps the report whole when several threads fail at once.
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  } catch (...) {
    static constexpr char kFallback[] = "fatal error\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kFallback, sizeof kFallback - 1);
  }
}

void fatal_now(std::string_view message) noexcept {
  report_fatal(message);
  exit_process(kFatalExitStatus);
}

void exit_process(int status) noexcept {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void run_main(std::move_only_function<int()> body) noexcept {
  int status;
  try {
    status = body();
  } catch (const std::exception& error) {
    fatal_now(error.what());
  } catch (...) {
    fatal_now("unknown exception");
  }
  exit_process(status);
}

}  // namespace korva
