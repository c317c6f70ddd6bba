// Developer traces ("DEPCOUNT: ...", "DB: BARRIER GROUPING: ..."): DEBUG events of target
// `korva_core::debug` with the one field `message`. The enabled check comes first, so a
// disabled trace formats nothing and costs a load and a compare.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "support/log.hpp"

namespace korva::debug {

inline constexpr std::string_view kTarget = "korva_core::debug";

template <class... Args>
void print_debug(fmt::format_string<Args...> format, Args&&... args) {
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  log::write_event(log::Level::Debug, kTarget, text, {});
}

}  // namespace korva::debug
