// Text helpers shared by every reader of operator-written texts: the typed value parsers
// (types/parsers), the worker range reader (graph/worker_range) and the graph loader's
// predecessor lists (graph/graph_gen). One definition each, so "trimmed" and "a decimal
// integer" mean the same in every message that quotes a text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace korva::text {

// `text` without the characters of the Unicode White_Space property at either end (ASCII
// tab to carriage return and space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), matched on their UTF-8 bytes. Bytes that are not such a
// character, valid UTF-8 or not, end the trimming.
std::string_view trim_white_space(std::string_view text) noexcept;

// Reads a decimal integer: an optional "+" (or "-" when `kSigned`) and one or more ASCII
// digits, nothing else, whose magnitude is at most `kMaxPositive` (`kMaxNegative` after a
// minus sign). Stores it in `out` as two's-complement bits of `U` and returns true; returns
// false, leaving `out` alone, for any other text. Digits are read left to right and the
// first fault ends the reading. The limits' quotient and remainder by 10 are folded at
// compile time, so the loop has no division (128-bit division is a library call).
template <class U, bool kSigned, U kMaxPositive, U kMaxNegative>
constexpr bool scan_decimal(std::string_view s, U& out) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (kSigned && s[0] == '-'))) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  const U limit_tens = negative ? kMaxNegative / 10 : kMaxPositive / 10;
  const auto limit_units = static_cast<unsigned>(negative ? kMaxNegative % 10 : kMaxPositive % 10);
  U magnitude = 0;
  for (; i < s.size(); ++i) {
    const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(s[i])) - '0';
    if (digit > 9) return false;
    if (magnitude > limit_tens || (magnitude == limit_tens && digit > limit_units)) return false;
    magnitude = static_cast<U>(magnitude * 10 + digit);
  }
  out = negative ? static_cast<U>(U{0} - magnitude) : magnitude;
  return true;
}

// The value of type `T` that `text` spells as `scan_decimal` reads it, in `T`'s exact range.
template <std::integral T>
constexpr std::optional<T> parse_decimal(std::string_view text) noexcept {
  using U = std::conditional_t<(sizeof(T) <= sizeof(std::uint64_t)), std::uint64_t,
                               std::make_unsigned_t<T>>;
  constexpr U kMaxPositive = static_cast<U>(std::numeric_limits<T>::max());
  constexpr U kMaxNegative = std::is_signed_v<T> ? static_cast<U>(kMaxPositive + 1) : U{0};
  U bits = 0;
  if (!scan_decimal<U, std::is_signed_v<T>, kMaxPositive, kMaxNegative>(text, bits)) {
    return std::nullopt;
  }
  return static_cast<T>(bits);  // modular: the range was checked on the magnitude
}

}  // namespace korva::text
