/*
 * Pins down decoding, validation and encoding of UTF-8 at byte level. decode_all turns a text into
 * pairs of code point and length, so the tests see where an invalid sequence is cut as well as
 * that it is invalid. Other tests cover the view's end, the 8-byte skip in is_valid, and append,
 * whose output is decoded again as a round trip.
 */
#include "korva/types/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korva::utf8 {
namespace {

// Decodes the whole text into its code points and the byte count each one took.
std::vector<std::pair<char32_t, std::size_t>> decode_all(std::string_view text) {
  std::vector<std::pair<char32_t, std::size_t>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = decode(text, i);
    out.emplace_back(c, i - start);
    // The pair is recorded first, so a stuck decoder shows up as a wrong result with length 0
    // instead of a hang.
    if (i <= start) break;  // no progress: the loop would never end
  }
  return out;
}

// The expected lengths add up to the size of the text, because no byte may be skipped or counted
// twice.
struct Case {
  const char* name;
  std::string text;
  std::vector<std::pair<char32_t, std::size_t>> expected;
};

TEST(Utf8, DecodesValidFormsAndSplitsInvalidOnesAtTheirMaximalSubpart) {
  // In E0 80 AF the lead byte refuses 80 as its second byte, so three errors of one byte follow.
  // F0 9F 98 is a correct start that merely ends early, so it is one error of three bytes.
  const Case cases[] = {
      {"ascii", "a", {{U'a', 1}}},
      {"two bytes", "\xc3\xa9", {{0xE9, 2}}},
      {"three bytes", "\xe2\x82\xac", {{0x20AC, 3}}},
      {"four bytes", "\xf0\x9f\x98\x80", {{0x1F600, 4}}},
      {"highest scalar", "\xf4\x8f\xbf\xbf", {{0x10FFFF, 4}}},
      {"last before surrogates", "\xed\x9f\xbf", {{0xD7FF, 3}}},
      {"continuation alone", "\x80", {{kInvalid, 1}}},
      {"byte never used", "\xff", {{kInvalid, 1}}},
      {"overlong two-byte lead", "\xc0\xaf", {{kInvalid, 1}, {kInvalid, 1}}},
      {"overlong three bytes", "\xe0\x80\xaf", {{kInvalid, 1}, {kInvalid, 1}, {kInvalid, 1}}},
      {"surrogate", "\xed\xa0\x80", {{kInvalid, 1}, {kInvalid, 1}, {kInvalid, 1}}},
      {"above U+10FFFF",
       "\xf4\x90\x80\x80",
       {{kInvalid, 1}, {kInvalid, 1}, {kInvalid, 1}, {kInvalid, 1}}},
      {"truncated at the end", "\xe2\x82", {{kInvalid, 2}}},
      {"truncated four bytes", "\xf0\x9f\x98", {{kInvalid, 3}}},
      {"truncated before ascii", "\xe2\x82x", {{kInvalid, 2}, {U'x', 1}}},
      {"lead before lead", "\xc3\xc3\xa9", {{kInvalid, 1}, {0xE9, 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_all(c.text), c.expected) << c.name;
  }
}

TEST(Utf8, NeverReadsPastTheGivenLength) {
  // The bytes after the view are a valid continuation; a decoder that looked at them would
  // return U+00E9 instead of an invalid sequence.
  const std::string backing = "\xc3\xa9";
  std::size_t i = 0;
  // The view covers only the lead byte C3, while A9 still lies behind it in memory.
  EXPECT_EQ(decode(std::string_view(backing.data(), 1), i), kInvalid);
  EXPECT_EQ(i, 1u);
}

TEST(Utf8, IsValidOnlyWhenEverySequenceDecodes) {
  struct ValidCase {
    const char* name;
    std::string text;
    bool valid;
  };
  // Text lengths are chosen around the 8-byte skip: "0123456789ab\x80" has 13 bytes, so one word
  // is skipped and the bad byte is found among the remaining five. The NUL row passes its length,
  // as the string would otherwise end after "a".
  const ValidCase cases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "0123456789abcdefghij", true},
      {"every length", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"non-ascii after a full word", "01234567\xc3\xa9", true},
      {"invalid byte after a full word", "01234567\xff", false},
      {"invalid byte after a word and a half", "0123456789ab\x80", false},
      {"cut at the end", "abc\xe2\x82", false},
      {"overlong", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"NUL is valid", std::string("a\0b", 3), true},
  };
  for (const ValidCase& c : cases) {
    EXPECT_EQ(is_valid(c.text), c.valid) << c.name;
  }
}

TEST(Utf8, AppendWritesTheShortestFormAtEveryLengthBoundary) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, so "\0"sv is one byte and not empty. The rows
  // pair the last value of one length with the first of the next, such as 0x7F and 0x80.
  const struct {
    char32_t c;
    std::string_view bytes;
  } cases[] = {
      {0x0, "\0"sv},
      {0x7F, "\x7f"sv},
      {0x80, "\xc2\x80"sv},
      {0x7FF, "\xdf\xbf"sv},
      {0x800, "\xe0\xa0\x80"sv},
      {0xFFFF, "\xef\xbf\xbf"sv},
      {0x10000, "\xf0\x90\x80\x80"sv},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"sv},
  };
  for (const auto& c : cases) {
    // The leading "x" shows that append adds to the string rather than replacing it.
    std::string out = "x";
    append(out, c.c);
    EXPECT_EQ(out, "x" + std::string(c.bytes)) << std::hex << static_cast<std::uint32_t>(c.c);
    // Decoding starts behind the "x" and must end exactly at the end of the string.
    std::size_t i = 1;
    EXPECT_EQ(decode(out, i), c.c);
    EXPECT_EQ(i, out.size());
  }
}

}  // namespace
}  // namespace korva::utf8
