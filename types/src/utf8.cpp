/*
 * Converts between UTF-8 bytes and code points. decode reads one sequence at an index and moves
 * the index past it, is_valid repeats that until the text ends or kInvalid comes back, and append
 * writes the bytes for one code point.
 */
#include "korva/types/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace korva::utf8 {

// Needs i < text.size(), since the first byte is read unchecked. The index moves at least one byte
// even on kInvalid, so a caller's loop ends.
char32_t decode(std::string_view text, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte fixes the length and the range of the second byte, which is where overlong
  // forms, surrogates and values above U+10FFFF show.
  int length;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kInvalid;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < length; ++k, ++j) {
    if (j >= text.size()) {
      i = j;
      return kInvalid;
    }
    const auto b = static_cast<unsigned char>(text[j]);
    // The offending byte is not consumed: in E2 82 78 the error spans two bytes and 'x' is decoded
    // next.
    if (b < lo || b > hi) {
      i = j;
      return kInvalid;
    }
    // Only the second byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
    // E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  i = j;
  return c;
}

bool is_valid(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Mostly ASCII: skip 8 bytes at a time while no high bit is set.
    while (text.size() - i >= 8) {
      std::uint64_t word;
      // memcpy avoids an unaligned read.
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The skip may have used up the text, and decode must not start at its end.
    if (i == text.size()) break;
    if (decode(text, i) == kInvalid) return false;
  }
  return true;
}

// Surrogates are not filtered here; decode rejects their bytes.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | (c >> 6)),
                           static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 2);
  } else if (c < 0x10000) {
    const char bytes[3] = {static_cast<char>(0xE0 | (c >> 12)),
                           static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[4] = {
        static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 4);
  }
}

}  // namespace korva::utf8
