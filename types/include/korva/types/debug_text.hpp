// Text forms shared by the value model's debug text, the typed value texts and the graph
// file reader's messages: the shortest float texts and the quoted, escaped forms of text and
// characters.
//
// Floats: NaN, inf, -inf; scientific (1e16, 1.5e-5) when the magnitude is below 1e-4 (and
// not zero) or at least 1e16, both thresholds taken in the float's own width; positional with
// at least one digit after the point otherwise (1.0, 0.0001, -0.0). Digits are always the
// shortest that read back to the same value in the float's own width.
//
// Quoting: \0 \t \r \n \\ and the active quote are backslash escapes; characters that are not
// printable and grapheme-extending characters are \u{h} (lowercase hex, no leading zeros).
// Bytes that are not valid UTF-8, and char values that are not Unicode scalar values, are
// written as \u{fffd}, one per invalid sequence; nothing past the given length is read.
#pragma once

#include <string>
#include <string_view>

namespace korva::debug_text {

// The shortest round-trip digits of a finite float, taken from to_chars' shortest scientific
// form: value = (negative ? -1 : 1) x d.ddd x 10^exponent with `count` significant digits.
// Every positional or scientific layout of a float (the debug text here, the reports' JSON
// numbers) is built from these digits: to_chars' fixed form would print the exact binary
// value (123456792 for the F32 nearest to 123456790) instead. Zero gives the one digit "0"
// and exponent 0; a NaN or infinite value gives no digits.
struct Shortest {
  bool negative = false;
  char digits[24] = {};  // at most 17 significant digits for a double
  int count = 0;
  int exponent = 0;
};

Shortest shortest(double value);
Shortest shortest(float value);

// Appends the digits of `s` without the sign: with `scientific` as d.ddde<exponent> (no "+",
// no leading zeros in the exponent, no point for one digit), else positional with ".0" on a
// whole value. Which values take the scientific form is the caller's rule.
void append_digits(std::string& out, const Shortest& s, bool scientific);

void append_f32(std::string& out, float value);
void append_f64(std::string& out, double value);

// "text" with a double quote escaped and a single quote not.
void append_quoted_str(std::string& out, std::string_view utf8);
// 'c' with a single quote escaped and a double quote not.
void append_quoted_char(std::string& out, char32_t c);

inline std::string f32_text(float value) {
  std::string s;
  append_f32(s, value);
  return s;
}
inline std::string f64_text(double value) {
  std::string s;
  append_f64(s, value);
  return s;
}
inline std::string quoted_str(std::string_view utf8) {
  std::string s;
  append_quoted_str(s, utf8);
  return s;
}
inline std::string quoted_char(char32_t c) {
  std::string s;
  append_quoted_char(s, c);
  return s;
}

}  // namespace korva::debug_text
