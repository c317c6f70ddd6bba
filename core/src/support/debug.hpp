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
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    log::write_event(log::Level::Debug, kTarget, text, {});
  } catch (...) {
  }
}

}  // namespace korva::debug
