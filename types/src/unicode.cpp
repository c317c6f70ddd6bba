// Provisional predicates (ASCII and C1 only) until the generated tables land.
#include "korva/types/unicode.hpp"

namespace korva::unicode {

bool is_printable(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return false;
  return c <= 0x10FFFF;
}

bool is_grapheme_extend(char32_t c) noexcept { return c >= 0x300 && c <= 0x36F; }

}  // namespace korva::unicode
