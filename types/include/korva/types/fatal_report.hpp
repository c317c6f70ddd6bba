// The non-throwing fatal path as the value model reaches it. korva_types sits below
// korva_core, so it cannot name core's fatal module at link time: in a program that contains
// it (the executable `main`) this forwards to korva::fatal_now; elsewhere (the bridge, a
// plug-in, the value model's own tests) it writes the same one-line report and ends the
// process with the same status.
#pragma once

#include <string_view>

namespace korva::fatal_report {

inline constexpr int kExitStatus = 101;

// "fatal error in thread '<name>': <message>" on standard error, flush, _exit(101).
[[noreturn]] void fatal_now(std::string_view message) noexcept;

}  // namespace korva::fatal_report
