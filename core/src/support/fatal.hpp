// Fatal errors: the one way the system reports a broken invariant or a set-up step that
// cannot go on. `fatal` throws `FatalError`; the main thread's `main` catches it and the
// thread wrapper (support/thread) catches it on every other thread. Where throwing is not
// possible, `fatal_now` prints the same report and ends the process at once.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korva {

// Exit status of every fatal end of the process.
inline constexpr int kFatalExitStatus = 101;

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fatal(std::string message);

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Writes "fatal error in thread '<name>': <message>" and a line end to standard error in one
// write. Never throws.
void report_fatal(std::string_view message) noexcept;

// Reports, flushes standard output and error and ends the process with status 101.
[[noreturn]] void fatal_now(std::string_view message) noexcept;

// Runs the exit hook (once per process, see `set_exit_hook`), flushes standard output and
// error and ends the process with `_exit(status)`: no static destructor runs while other
// threads may still be running.
[[noreturn]] void exit_process(int status) noexcept;

// What an ending process still has to write out beyond the C streams: the executable sets
// one hook that flushes the embedded interpreter's own buffered `sys.stdout`/`sys.stderr`,
// which `_exit` would otherwise drop. `exit_process` (and so `run_main` and the thread
// wrapper) runs it before the C streams are flushed, `fatal_now` before its report; at most
// once however many threads end the process at the same time: the first takes it with an
// acquire-release exchange, the others find it gone (and do not wait for it). Set once at
// start-up; nullptr removes it.
using ExitHook = void (*)() noexcept;
void set_exit_hook(ExitHook hook) noexcept;

// The main thread's fatal-error boundary, for `main`: runs `body` and ends the process with
// the status it returns. An exception that leaves `body` (a `FatalError`, or any other) has
// unwound `body`'s stack by the time it is caught here, so what start-up holds is released
// in reverse order of creation (standard output restored, the output file closed); then the
// report "fatal error in thread 'main': <message>" goes to standard error and the process
// ends with status 101.
[[noreturn]] void run_main(std::move_only_function<int()> body) noexcept;

}  // namespace korva
