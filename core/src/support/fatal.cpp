#include "support/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "korva/types/fatal_report.hpp"
#include "support/thread.hpp"

namespace korva {

void fatal(std::string message) { throw FatalError(std::move(message)); }

void report_fatal(std::string_view message) noexcept {
  fatal_report::write_report(thread::current_name(), message);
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
