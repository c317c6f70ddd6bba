#include "korva/types/text.hpp"

namespace korva::text {
namespace {

bool is_ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// The three-byte UTF-8 forms of U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000, the White_Space characters outside Latin-1.
bool is_space3(unsigned char a, unsigned char b, unsigned char c) noexcept {
  switch (a) {
    case 0xe1:
      return b == 0x9a && c == 0x80;
    case 0xe2:
      if (b == 0x80) return (c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf;
      return b == 0x81 && c == 0x9f;
    case 0xe3:
      return b == 0x80 && c == 0x80;
    default:
      return false;
  }
}

// Bytes of the White_Space character that begins `s` (0 if none).
std::size_t space_prefix(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (is_ascii_space(c0)) return 1;
  if (s.size() >= 2 && c0 == 0xc2) {
    const auto c1 = static_cast<unsigned char>(s[1]);
    return c1 == 0x85 || c1 == 0xa0 ? 2 : 0;  // U+0085, U+00A0
  }
  if (s.size() >= 3 &&
      is_space3(c0, static_cast<unsigned char>(s[1]), static_cast<unsigned char>(s[2]))) {
    return 3;
  }
  return 0;
}

// Bytes of the White_Space character that ends `s` (0 if none). Lead bytes are never
// continuation bytes, so a match here is a whole character.
std::size_t space_suffix(std::string_view s) noexcept {
  const std::size_t n = s.size();
  if (n == 0) return 0;
  const auto z = static_cast<unsigned char>(s[n - 1]);
  if (is_ascii_space(z)) return 1;
  if (n >= 2 && static_cast<unsigned char>(s[n - 2]) == 0xc2 && (z == 0x85 || z == 0xa0)) {
    return 2;
  }
  if (n >= 3 &&
      is_space3(static_cast<unsigned char>(s[n - 3]), static_cast<unsigned char>(s[n - 2]), z)) {
    return 3;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  while (std::size_t k = space_prefix(text)) text.remove_prefix(k);
  while (std::size_t k = space_suffix(text)) text.remove_suffix(k);
  return text;
}

}  // namespace korva::text
