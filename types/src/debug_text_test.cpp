/*
 * Checks float and quoted text against fixed tables, and float text also against a million random
 * bit patterns of each width. The random test does not compare with stored strings: it reads the
 * text back, compares bits, and compares the digit count and the choice of layout with values
 * worked out here. NaN is handled apart, since its sign and payload are not kept in the text.
 */
#include "korva/types/debug_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace korva::debug_text {
namespace {

struct F64Case {
  double value;
  const char* text;
};

// The rows sit on both sides of the two layout thresholds: 1e-4 is still positional and 1.5e-5 is
// not, while 1e15 is positional and 1e16 is not. The extremes of the double range and both zeros
// are included.
TEST(FloatText, F64) {
  const F64Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {123456.0, "123456.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},  // largest double below 1e16: positional
      {-2.5e20, "-2.5e20"},
      {1.5e-5, "1.5e-5"},
      {1e-4, "0.0001"},
      {0.00012, "0.00012"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},                 // sign bit set
      {std::bit_cast<double>(std::uint64_t{0xFFF0000000000001}), "NaN"},  // signalling
  };
  for (const auto& c : cases) {
    // The bit pattern is printed on failure because it identifies the value exactly, including the
    // sign of a zero or NaN.
    EXPECT_EQ(f64_text(c.value), c.text) << std::bit_cast<std::uint64_t>(c.value);
  }
}

struct F32Case {
  float value;
  const char* text;
};

// The neighbours just below 1e-4f and 1e16f show that the thresholds are compared as floats.
// Widened to double, 1e-4f need not equal the double 1e-4, and the layout could change.
TEST(FloatText, F32UsesItsOwnWidth) {
  const F32Case cases[] = {
      {1e-5f, "1e-5"},
      {0.1f, "0.1"},
      {123456790.0f, "123456790.0"},  // shortest digits, not the exact 123456792
      {1e-4f, "0.0001"},              // the F32 nearest 1e-4 is not below the F32 threshold
      {std::nextafter(1e-4f, 0.0f), "9.999999e-5"},
      {1e16f, "1e16"},
      {std::nextafter(1e16f, 0.0f), "9999999000000000.0"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},
      {-0.0f, "-0.0"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {-std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32_text(c.value), c.text) << std::bit_cast<std::uint32_t>(c.value);
  }
}

// Significant digits of the text: mantissa digits without leading zeros, and without the
// trailing zeros the positional form adds.
int significant_digits(const std::string& text) {
  // The exponent is left out, so positional and scientific text of one value give the same count.
  // 123456790.0 collects 1234567900 and is cut to 12345679, which is 8 digits.
  std::string digits;
  for (char ch : text) {
    if (ch == 'e') break;
    if (ch >= '0' && ch <= '9') digits += ch;
  }
  const auto first = digits.find_first_not_of('0');
  // Zero has no non-zero digit to find; its single 0 counts as one, both in 0.0 and in 0e+00.
  if (first == std::string::npos) return 1;
  const auto last = digits.find_last_not_of('0');
  return static_cast<int>(last - first + 1);
}

// Takes the count straight from to_chars in the width of F, as the reference for the text under
// test.
template <class F>
int shortest_digit_count(F value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return significant_digits(std::string(buf, r.ptr));
}

// Bits must have the same size as F, as bit_cast requires. Assertions here end only this helper,
// so the calling loop has to test for a fatal failure itself.
template <class F, class Bits>
void check_round_trip(Bits bits) {
  const F value = std::bit_cast<F>(bits);
  // Both arms are compiled for either F, which is why each needs its cast; only the one matching
  // the width runs.
  const std::string text =
      sizeof(F) == 4 ? f32_text(static_cast<float>(value)) : f64_text(static_cast<double>(value));
  if (std::isnan(value)) {
    ASSERT_EQ(text, "NaN") << bits;
    return;
  }
  // Infinities have no digits to count, and their text is covered by the tables.
  if (std::isinf(value)) return;
  F back{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_EQ(r.ec, std::errc()) << text;
  // The whole text must be consumed: a parse that stopped early could still give the right value.
  ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
  // Comparing bits rather than values tells -0.0 from 0.0, which compare equal as floats.
  ASSERT_EQ(std::bit_cast<Bits>(back), bits) << text;
  ASSERT_EQ(significant_digits(text), shortest_digit_count(value)) << text;
  const F magnitude = std::fabs(value);
  const bool scientific =
      magnitude != 0 && (magnitude < static_cast<F>(1e-4) || magnitude >= static_cast<F>(1e16));
  ASSERT_EQ(text.find('e') != std::string::npos, scientific) << text;
  if (!scientific) {
    ASSERT_NE(text.find('.'), std::string::npos) << text;
  }
}

TEST(FloatText, RandomBitPatternsReadBackWithShortestDigits) {
  // The fixed seed gives the same patterns on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240613);
  for (int i = 0; i < 1'000'000; ++i) {
    const std::uint64_t r = rng();
    // The float takes the low 32 bits of the same draw that the double uses whole.
    check_round_trip<float>(static_cast<std::uint32_t>(r));
    check_round_trip<double>(r);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Tests the split form directly. The exponent belongs to the first digit, so 1250.0 is 125 with
// exponent 3, meaning 1.25 times 10 to the 3rd, and trailing zeros are not among the digits.
TEST(FloatText, ShortestDigitsOfDoublesAndFloats) {
  struct Case {
    double value;
    bool negative;
    const char* digits;
    int exponent;
  };
  const Case cases[] = {
      {0.0, false, "0", 0},       {-0.0, true, "0", 0},
      {0.1, false, "1", -1},      {1250.0, false, "125", 3},
      {-1.5e-7, true, "15", -7},  {1e16, false, "1", 16},
      {0.3, false, "3", -1},      {123.456, false, "123456", 2},
      {5e-324, false, "5", -324}, {1.7976931348623157e308, false, "17976931348623157", 308},
  };
  for (const Case& c : cases) {
    const Shortest s = shortest(c.value);
    EXPECT_EQ(s.negative, c.negative) << c.value;
    EXPECT_EQ(std::string(s.digits, static_cast<std::size_t>(s.count)), c.digits) << c.value;
    EXPECT_EQ(s.exponent, c.exponent) << c.value;
  }
  // In the float's own width: the float nearest 0.1 has one digit, as a double it has many.
  const Shortest f = shortest(0.1f);
  EXPECT_EQ(std::string(f.digits, static_cast<std::size_t>(f.count)), "1");
  EXPECT_EQ(shortest(static_cast<double>(0.1f)).count, 17);  // 0.10000000149011612
  // Non-finite input yields a count of 0, which no finite value has, since even zero has one
  // digit.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(shortest(v).count, 0) << v;
  }
}

TEST(FloatText, EveryNaNPatternPrintsNaN) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1'000'000; ++i) {
    const std::uint64_t r = rng();
    // Exponent all ones, any sign, any non-zero mantissa.
    const std::uint32_t f = 0x7F800000u | (static_cast<std::uint32_t>(r) & 0x807FFFFFu) | 1u;
    // The mask keeps the sign and the 52 mantissa bits of the draw. Setting the lowest bit keeps
    // the mantissa from being zero, which would make the value an infinity.
    const std::uint64_t d = 0x7FF0000000000000ull | (r & 0x800FFFFFFFFFFFFFull) | 1u;
    ASSERT_EQ(f32_text(std::bit_cast<float>(f)), "NaN") << f;
    ASSERT_EQ(f64_text(std::bit_cast<double>(d)), "NaN") << d;
  }
  // The loop above always sets the lowest mantissa bit, so patterns with that bit clear, such as
  // 0x400000, are tried here with both signs.
  for (std::uint32_t mantissa : {1u, 0x400000u, 0x7FFFFFu}) {
    EXPECT_EQ(f32_text(std::bit_cast<float>(0x7F800000u | mantissa)), "NaN");
    EXPECT_EQ(f32_text(std::bit_cast<float>(0xFF800000u | mantissa)), "NaN");
  }
}

// The text is a std::string, not a char pointer, so that a row can hold an embedded NUL.
struct QuoteCase {
  std::string text;
  const char* quoted;
};

// Malformed UTF-8 becomes replacement escapes, and their number matters: a sequence cut short,
// such as E2 82, gives one, while an encoded surrogate such as ED A0 80 gives one for each of its
// three bytes.
TEST(QuotedText, EscapesOfStrings) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\nb", R"("a\nb")"},
      {"tab\tcr\r", R"("tab\tcr\r")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {"back\\slash", R"("back\\slash")"},
      {"e\u0301", R"("e\u{301}")"},  // combining acute accent
      {"\u0301", R"("\u{301}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\u00e9t\u00e9", "\"\u00e9t\u00e9\""},  // printable non-ASCII as it is
      {"\U0001F600", "\"\U0001F600\""},        // four-byte sequence
      {"\xff", R"("\u{fffd}")"},               // invalid byte
      {"a\xc3", R"("a\u{fffd}")"},             // truncated at the end: never read past it
      {"\xe2\x82", R"("\u{fffd}")"},           // one truncated sequence, one replacement
      {"\xe2\x82x", R"("\u{fffd}x")"},
      {"\xed\xa0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},              // encoded surrogate
      {"\xc0\xaf", R"("\u{fffd}\u{fffd}")"},                          // overlong
      {"\xf4\x90\x80\x80", R"("\u{fffd}\u{fffd}\u{fffd}\u{fffd}")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_str(c.text), c.quoted) << c.text;
}

struct CharCase {
  char32_t c;
  const char* quoted;
};

// Mirrors the string cases with the quote rules swapped: here the single quote is escaped and the
// double quote is not. Code points are passed in directly, so values that UTF-8 decoding would
// reject can be tried as well.
TEST(QuotedText, EscapesOfChars) {
  const CharCase cases[] = {
      {U'a', "'a'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {U'\0', R"('\0')"},
      {U'\t', R"('\t')"},
      {U'\r', R"('\r')"},
      {U' ', "' '"},
      {0x7F, R"('\u{7f}')"},
      {0x301, R"('\u{301}')"},
      {0x00E9, "'\u00e9'"},
      {0xD800, R"('\u{fffd}')"},    // surrogate
      {0x110000, R"('\u{fffd}')"},  // beyond Unicode
  };
  for (const auto& c : cases) {
    // The cast prints the code point as a number, as standard streams do not accept a char32_t in
    // C++20.
    EXPECT_EQ(quoted_char(c.c), c.quoted) << static_cast<std::uint32_t>(c.c);
  }
}

}  // namespace
}  // namespace korva::debug_text
