/*
 * Runs is_printable and is_grapheme_extend over one table of code points and compares both answers
 * with those in the row. The rows gather at range edges, with further ones for surrogates, private
 * use, noncharacters and values beyond Unicode. The predicates take a plain number and keep no
 * state, so row order is free and a new edge needs only a new row.
 */
#include "korva/types/unicode.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace korva::unicode {
namespace {

// The two flags are independent, and the table holds all four combinations: U+0041 is only
// printable, U+200C only extends, U+0300 does both and U+0378 neither. A char32_t can also hold
// values above U+10FFFF, such as 0x110000, for which both answers must be false. The text in why
// serves only the failure message.
struct Case {
  char32_t c;
  bool printable;
  bool grapheme_extend;
  const char* why;
};

// Range edges are chosen so that an off-by-one in the table lookup shows: the first and last
// code point of a range and the code point just outside it.
constexpr Case kCases[] = {
    {0x0000, false, false, "NUL (Cc)"},
    {0x001F, false, false, "last C0 control"},
    {0x0020, true, false, "the one printable space separator"},
    {0x0041, true, false, "A"},
    {0x007E, true, false, "last printable ASCII"},
    {0x007F, false, false, "DEL (Cc)"},
    {0x0080, false, false, "first C1 control"},
    {0x009B, false, false, "CSI (Cc)"},
    {0x009F, false, false, "last C1 control"},
    {0x00A0, false, false, "no-break space (Zs)"},
    {0x00A1, true, false, "first printable after the C1 block"},
    {0x00AD, false, false, "soft hyphen (Cf)"},
    {0x00E9, true, false, "e acute"},
    {0x0300, true, true, "combining grave accent (Mn)"},
    {0x036F, true, true, "last of the combining diacriticals"},
    {0x0378, false, false, "unassigned (Cn)"},
    {0x0600, false, false, "Arabic number sign (Cf)"},
    {0x1680, false, false, "Ogham space mark (Zs)"},
    {0x200B, false, false, "zero width space (Cf)"},
    {0x200C, false, true, "zero width non-joiner (Cf, Grapheme_Extend)"},
    {0x2028, false, false, "line separator (Zl)"},
    {0x2029, false, false, "paragraph separator (Zp)"},
    {0x3000, false, false, "ideographic space (Zs)"},
    {0x4E00, true, false, "first CJK ideograph (a First/Last range)"},
    {0x9FFF, true, false, "last CJK ideograph of the range"},
    {0xD800, false, false, "first surrogate (Cs)"},
    {0xDFFF, false, false, "last surrogate (Cs)"},
    {0xE000, false, false, "private use (Co)"},
    {0xFE0F, true, true, "variation selector 16"},
    {0xFEFF, false, false, "byte order mark (Cf)"},
    {0xFFFD, true, false, "replacement character"},
    {0xFFFF, false, false, "noncharacter (Cn)"},
    {0x1F600, true, false, "emoji"},
    {0x20000, true, false, "first of CJK extension B"},
    {0x2A6DF, true, false, "last of CJK extension B"},
    {0x2A6E0, false, false, "just past CJK extension B"},
    {0xE0001, false, false, "language tag (Cf)"},
    {0xE0020, false, true, "tag space (Cf, Grapheme_Extend)"},
    {0xE0100, true, true, "variation selector 17"},
    {0xE01EF, true, true, "last variation selector"},
    {0xE01F0, false, false, "just past the variation selectors"},
    {0xF0000, false, false, "supplementary private use (Co)"},
    {0x10FFFF, false, false, "last code point (Cn)"},
    {0x110000, false, false, "beyond Unicode"},
    {0xFFFFFFFF, false, false, "far beyond Unicode"},
};

TEST(Unicode, PredicatesFollowTheCharacterDatabase) {
  for (const Case& c : kCases) {
    // The cast hands fmt an ordinary integer, which the X format needs. Four is a minimum width:
    // 0x41 prints as U+0041 and 0x1F600 as U+1F600.
    SCOPED_TRACE(fmt::format("U+{:04X} {}", static_cast<std::uint32_t>(c.c), c.why));
    // EXPECT lets the loop go on after a mismatch, so one run lists all failing rows.
    EXPECT_EQ(is_printable(c.c), c.printable);
    EXPECT_EQ(is_grapheme_extend(c.c), c.grapheme_extend);
  }
}

}  // namespace
}  // namespace korva::unicode
