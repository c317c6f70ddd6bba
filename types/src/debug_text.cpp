/*
 * Turns floats, strings and characters into readable debug text, appended to a string the caller
 * owns. A finite float is first split into sign, shortest digits and decimal exponent, and
 * append_digits then lays those out in positional or scientific form. NaN and the infinities are
 * written as words and never reach that split. Quoted strings and characters share one escaping
 * routine, told which quote mark delimits the text, so that only this mark is escaped.
 */
#include "korva/types/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "korva/types/unicode.hpp"
#include "korva/types/utf8.hpp"

namespace korva::debug_text {
namespace {

// Without a precision argument, to_chars writes the fewest digits that read back to the same F, so
// the result depends on the width of F. The text is then taken apart: 1250.0 gives 1.25e+03, hence
// digits 125, count 3, exponent 3. The value must be finite, because the letters of inf or nan
// would be copied as digits.
template <class F>
Shortest shortest_of(F value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  Shortest s;
  const char* p = buf;
  if (ec != std::errc()) return s;  // cannot happen: 64 bytes hold every double
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') s.digits[s.count++] = *p;
  }
  if (p < end) ++p;  // 'e'
  bool negative_exponent = false;
  // The exponent carries an explicit sign, which has to be stepped over before the digits are
  // summed.
  if (p < end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  s.exponent = negative_exponent ? -e : e;
  return s;
}

template <class F>
void append_float(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  const Shortest s = shortest_of(value);
  // The sign comes from the converted text, not from a comparison with zero, so -0.0 keeps its
  // minus.
  if (s.negative) out += '-';
  const F magnitude = std::fabs(value);
  // Thresholds in the float's own width: for F32, 1e-4f is the float nearest to 1e-4.
  const bool scientific =
      magnitude != F(0) && (magnitude < static_cast<F>(1e-4) || magnitude >= static_cast<F>(1e16));
  append_digits(out, s, scientific);
}

void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

enum class Quote { Single, Double };

// The quote mark that does not delimit the text passes through unescaped.
void append_escaped(std::string& out, char32_t c, Quote quote) {
  switch (c) {
    case U'\0':
      out += "\\0";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'"':
      out += quote == Quote::Double ? "\\\"" : "\"";
      return;
    case U'\'':
      out += quote == Quote::Single ? "\\'" : "'";
      return;
    default:
      break;
  }
  // Tested before the Unicode lookups, so utf8::append below receives neither a surrogate nor a
  // value above 0x10FFFF.
  if (c == utf8::kInvalid || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    out += "\\u{fffd}";
  } else if (unicode::is_grapheme_extend(c) || !unicode::is_printable(c)) {
    append_hex_escape(out, c);
  } else {
    utf8::append(out, c);
  }
}

// The single quote counts as plain because this test serves double-quoted strings only.
bool plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

}  // namespace

// Writes no sign; that is up to the caller. The scientific branch reads digits[0], so count must
// be at least 1.
void append_digits(std::string& out, const Shortest& s, bool scientific) {
  if (scientific) {
    out += s.digits[0];
    if (s.count > 1) {
      out += '.';
      out.append(s.digits + 1, static_cast<std::size_t>(s.count - 1));
    }
    out += 'e';
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, s.exponent);
    out.append(buf, r.ptr);
    return;
  }
  if (s.exponent >= 0) {
    const int integer_digits = s.exponent + 1;
    // 1250.0 has exponent 3, so 4 integer digits: 125, one padding zero, then .0.
    if (s.count <= integer_digits) {
      out.append(s.digits, static_cast<std::size_t>(s.count));
      out.append(static_cast<std::size_t>(integer_digits - s.count), '0');
      out += ".0";
    } else {
      out.append(s.digits, static_cast<std::size_t>(integer_digits));
      out += '.';
      out.append(s.digits + integer_digits, static_cast<std::size_t>(s.count - integer_digits));
    }
  } else {
    out += "0.";
    // 0.00012 has exponent -4, so three zeros go between the point and the digits 12.
    out.append(static_cast<std::size_t>(-s.exponent - 1), '0');
    out.append(s.digits, static_cast<std::size_t>(s.count));
  }
}

Shortest shortest(double value) { return std::isfinite(value) ? shortest_of(value) : Shortest{}; }
Shortest shortest(float value) { return std::isfinite(value) ? shortest_of(value) : Shortest{}; }

void append_f32(std::string& out, float value) { append_float(out, value); }
void append_f64(std::string& out, double value) { append_float(out, value); }

void append_quoted_str(std::string& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < utf8.size()) {
    // Runs of printable ASCII, the common case, are copied in one append.
    std::size_t run = i;
    while (run < utf8.size() && plain_ascii(static_cast<unsigned char>(utf8[run]))) ++run;
    if (run != i) {
      out.append(utf8.data() + i, run - i);
      i = run;
      continue;
    }
    // Decoding must move i forward, as nothing else in this branch does.
    append_escaped(out, utf8::decode(utf8, i), Quote::Double);
  }
  out += '"';
}

void append_quoted_char(std::string& out, char32_t c) {
  out += '\'';
  append_escaped(out, c, Quote::Single);
  out += '\'';
}

}  // namespace korva::debug_text
