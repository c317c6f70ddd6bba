#include "support/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "korva/types/fatal_report.hpp"
#include "support/thread.hpp"

namespace korva {

namespace {
std::atomic<ExitHook> exit_hook{nullptr};

// The first caller takes the hook; every later one finds nullptr.
void run_exit_hook() noexcept {
  if (ExitHook hook = exit_hook.exchange(nullptr, std::memory_order_acq_rel)) hook();
}
}  // namespace

void set_exit_hook(ExitHook hook) noexcept { exit_hook.store(hook, std::memory_order_release); }

void fatal(std::string message) { throw FatalError(std::move(message)); }

void report_fatal(std::string_view message) noexcept {
  fatal_report::write_report(thread::current_name(), message);
}

void fatal_now(std::string_view message) noexcept {
  // What was printed before the failure goes out before its report, as stdout's buffer does.
  run_exit_hook();
  report_fatal(message);
  exit_process(kFatalExitStatus);
}

void exit_process(int status) noexcept {
  run_exit_hook();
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
