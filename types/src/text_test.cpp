/*
 * Checks white-space trimming and decimal reading against tables of expected results. One trim
 * test sweeps code points, encodes them with utf8::append and judges the result by a separate code
 * point list; the other feeds handwritten bytes, including malformed UTF-8. The decimal tests read
 * one text as four integer types, then call scan_decimal directly at the 128-bit limit. The tests
 * share only constant data, so their order does not matter.
 */
#include "korva/types/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korva/types/utf8.hpp"

namespace korva::text {
namespace {

// The characters with the Unicode White_Space property.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// Looks the code point up in the list, independently of the byte patterns that trim_white_space
// matches, so a mistake in those patterns is not repeated here.
bool is_white_space(char32_t c) {
  return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), c) != kWhiteSpace.end();
}

// Every character of the first planes, put before and after a word twice: trimmed away
// exactly when it has the property, and never a byte of the word.
TEST(TrimWhiteSpace, RemovesExactlyTheWhiteSpaceCharactersAtBothEnds) {
  // The bound covers the Basic Multilingual Plane, which holds all 25 listed characters.
  for (char32_t c = 0; c < 0x10000; ++c) {
    // Surrogates have no valid UTF-8 form, so there is no character to pad with.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    utf8::append(one, c);
    // Doubling the character shows that trimming repeats: a single pass would leave one copy on
    // each side.
    const std::string padded = one + one + "x" + one + one;
    // Both branches become a string_view; the second one points into padded, which outlives the
    // comparison.
    const std::string_view expected = is_white_space(c) ? std::string_view("x") : padded;
    // ASSERT stops at the first mismatch instead of reporting thousands of code points.
    ASSERT_EQ(trim_white_space(padded), expected) << "U+" << std::hex << static_cast<int>(c);
  }
}

TEST(TrimWhiteSpace, KeepsInteriorSpaceAndStopsAtBytesThatAreNoWholeCharacter) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view expected;
  };
  // Literals such as "\x80\x80" "a" are split because a hex escape takes in every following hex
  // digit, and 'a' is one. In "mixed ends", trimming takes 3 and 1 bytes off the front, then 3 and
  // 2 off the back, leaving "1.5".
  const Case cases[] = {
      {"empty", "", ""},
      {"only white space", " \t\xE3\x80\x80\xC2\xA0\n", ""},
      {"interior kept", " a \xE2\x80\x83 b ", "a \xE2\x80\x83 b"},
      {"mixed ends", "\xE2\x80\xA8\r1.5\xC2\x85\xE1\x9A\x80", "1.5"},
      {"cut-off three-byte space at the end", "a\xE2\x80", "a\xE2\x80"},
      {"cut-off two-byte space at the start", "\xC2", "\xC2"},
      {"continuation bytes of a space alone",
       "\x80\x80"
       "a",
       "\x80\x80"
       "a"},
      {"zero width space is no white space",
       "\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},
      {"invalid byte after space", " \xFF ", "\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.expected) << c.name;
}

// One text with the result expected from each integer type; nullopt means the text must be refused
// for that type.
struct DecimalCase {
  std::string_view text;
  std::optional<std::int64_t> as_i64;
  std::optional<std::uint64_t> as_u64;
  std::optional<std::uint8_t> as_u8;
  std::optional<std::int8_t> as_i8;
};

TEST(ParseDecimal, ReadsASignAndDigitsWithinTheExactRangeOfTheType) {
  constexpr auto kNo = std::nullopt;
  // The rows sit on both sides of each limit: "128" fits uint8_t but not int8_t, and "-128" the
  // reverse. "-0" is 0 for signed types yet refused for unsigned ones, so the minus sign itself is
  // refused there, not just negative values.
  const DecimalCase cases[] = {
      {"0", 0, 0u, 0, 0},
      {"+7", 7, 7u, 7, 7},
      {"-7", -7, kNo, kNo, -7},
      {"-0", 0, kNo, kNo, 0},
      {"007", 7, 7u, 7, 7},
      {"", kNo, kNo, kNo, kNo},
      {"+", kNo, kNo, kNo, kNo},
      {"-", kNo, kNo, kNo, kNo},
      {"+-1", kNo, kNo, kNo, kNo},
      {" 1", kNo, kNo, kNo, kNo},
      {"1 ", kNo, kNo, kNo, kNo},
      {"1x", kNo, kNo, kNo, kNo},
      {"1.0", kNo, kNo, kNo, kNo},
      {"\xD9\xA1", kNo, kNo, kNo, kNo},  // ARABIC-INDIC DIGIT ONE
      {"127", 127, 127u, 127, 127},
      {"128", 128, 128u, 128, kNo},
      {"-128", -128, kNo, kNo, -128},
      {"-129", -129, kNo, kNo, kNo},
      {"255", 255, 255u, 255, kNo},
      {"256", 256, 256u, kNo, kNo},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u, kNo, kNo},
      {"9223372036854775808", kNo, 9223372036854775808u, kNo, kNo},
      {"-9223372036854775808", INT64_MIN, kNo, kNo, kNo},
      {"-9223372036854775809", kNo, kNo, kNo, kNo},
      {"18446744073709551615", kNo, UINT64_MAX, kNo, kNo},
      {"18446744073709551616", kNo, kNo, kNo, kNo},
      {"99999999999999999999999", kNo, kNo, kNo, kNo},
  };
  for (const DecimalCase& c : cases) {
    // The four checks below are the same lines for every row, so the trace tells which text
    // failed.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_decimal<std::int64_t>(c.text), c.as_i64);
    EXPECT_EQ(parse_decimal<std::uint64_t>(c.text), c.as_u64);
    EXPECT_EQ(parse_decimal<std::uint8_t>(c.text), c.as_u8);
    EXPECT_EQ(parse_decimal<std::int8_t>(c.text), c.as_i8);
  }
}

// 128-bit limits are folded the same way; a failed reading leaves the output alone.
TEST(ScanDecimal, HandlesOneHundredTwentyEightBitLimitsAndLeavesOutputOnFailure) {
  using U = unsigned __int128;
  // All bits set gives 2^128 - 1, the number spelled out in the first call below.
  constexpr U kMax = ~U{0};
  U out = 42;
  // The extra parentheses keep the macro from splitting its argument at the template commas.
  EXPECT_TRUE((scan_decimal<U, false, kMax, 0>("340282366920938463463374607431768211455", out)));
  EXPECT_TRUE(out == kMax);
  // Resetting to 42 lets the last check tell an untouched output from the kMax just stored.
  out = 42;
  // One above the limit; arithmetic that wrapped would produce 0 and report success.
  EXPECT_FALSE((scan_decimal<U, false, kMax, 0>("340282366920938463463374607431768211456", out)));
  EXPECT_FALSE((scan_decimal<U, false, kMax, 0>("-1", out)));
  EXPECT_TRUE(out == 42);
}

}  // namespace
}  // namespace korva::text
