// Developer traces ("DEPCOUNT: ...", "DB: BARRIER GROUPING: ..."): DEBUG events of target
// `korva_core::debug` with the one field `message`, used by graph loading, compilation and
// the runtime. The enabled check comes first, so a disabled trace formats nothing and costs a
// call, two atomic loads and a level compare (about 1-2 ns, bench/debug_trace).
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "support/log.hpp"

namespace korva::debug {

inline constexpr std::string_view kTarget = "korva_core::debug";

// Never fails: a trace whose formatting throws (out of memory, a formatter of the caller's)
// is dropped.
template <class... Args>
void print_debug(fmt::format_string<Args...> format, Args&&... args) noexcept {
  if (!log::enabled(log::Level::Debug, kTarget)) [[likely]]
    return;
  try {
    log::write_formatted(log::Level::Debug, kTarget, {}, fmt::string_view(format),
                         fmt::make_format_args(args...));
  } catch (...) {
  }
}

}  // namespace korva::debug
