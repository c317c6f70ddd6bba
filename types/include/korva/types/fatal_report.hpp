// The fatal report line, and the non-throwing fatal path as the value model reaches it.
// korva_types sits below korva_core, so it cannot name core's fatal module at link time: in
// a program that contains it (the executable `main`) `fatal_now` forwards to
// korva::fatal_now; elsewhere (the bridge, a plug-in, the value model's own tests) it writes
// the same one-line report and ends the process with the same status. Core's fatal module
// writes its reports with `write_report` too, so the line has one layout.
#pragma once

#include <string_view>

namespace korva::fatal_report {

inline constexpr int kExitStatus = 101;

// Flushes standard output, then writes "fatal error in thread '<thread>': <message>" and a
// line end to standard error in one write, so the report stays whole when several threads
// fail at once. Never throws.
void write_report(std::string_view thread, std::string_view message) noexcept;

// "fatal error in thread '<name>': <message>" on standard error, flush, _exit(101).
[[noreturn]] void fatal_now(std::string_view message) noexcept;

}  // namespace korva::fatal_report
