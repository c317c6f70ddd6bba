/*
 * Runs json::Parser over short fixed texts and checks what comes back: values, byte offsets, and
 * the message, line and column of faults. The number and syntax cases are parameterized tables
 * with one test body each, while several other tests loop over a local table. A failure carries
 * only a byte offset, and locate turns it into the line and column that the tables state. The last
 * two tests cover the text forms of an error and the wording that names a value found in the
 * input.
 */
#include "korva/types/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

namespace korva::json {
namespace {

// One number text with its expected reading. Only the field that kind selects is compared; the
// other two are filled with zero, and a wrong value there would go unnoticed.
struct NumberCase {
  const char* text;
  Number::Kind kind;
  std::uint64_t u;
  std::int64_t i;
  double f;

  // The case is named by its text: gtest's default dumps the struct's bytes, pointers
  // included.
  friend void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << testing::PrintToString(std::string(c.text));
  }
};

class NumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, ReadsTheValueOfItsKind) {
  const NumberCase& c = GetParam();
  Parser parser(c.text);
  ASSERT_NE(parser.peek(), Parser::kEnd);
  auto number = parser.parse_number();
  ASSERT_TRUE(number.has_value()) << number.error().message;
  EXPECT_EQ(parser.offset(), std::string_view(c.text).size()) << "the whole token is consumed";
  ASSERT_EQ(number->kind, c.kind);
  switch (c.kind) {
    case Number::Kind::kUnsigned:
      EXPECT_EQ(number->u, c.u);
      break;
    case Number::Kind::kSigned:
      EXPECT_EQ(number->i, c.i);
      break;
    case Number::Kind::kFloat:
      // Equality alone would accept 0.0 for -0.0, so the sign bit is compared as well; the "-0.0"
      // and "-1e-400" cases depend on it.
      EXPECT_EQ(number->f, c.f);
      EXPECT_EQ(std::signbit(number->f), std::signbit(c.f));
      break;
  }
}

using K = Number::Kind;
// The integer cases sit on both sides of a change of kind: 18446744073709551615 is 2^64 - 1 and
// still kUnsigned, one more becomes kFloat, and -2^63 is the last kSigned before
// -9223372036854775809 turns into kFloat. "-0" reads as the unsigned 0, while "-0.0" is a float
// that keeps its sign. Underflow such as 1e-400 gives a zero and no error.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, NumberTest,
    testing::Values(NumberCase{"0", K::kUnsigned, 0, 0, 0}, NumberCase{"-0", K::kUnsigned, 0, 0, 0},
                    NumberCase{"18446744073709551615", K::kUnsigned, UINT64_MAX, 0, 0},
                    NumberCase{"18446744073709551616", K::kFloat, 0, 0, 18446744073709551616.0},
                    NumberCase{"-9223372036854775808", K::kSigned, 0, INT64_MIN, 0},
                    NumberCase{"-9223372036854775809", K::kFloat, 0, 0, -9223372036854775809.0},
                    NumberCase{"-1", K::kSigned, 0, -1, 0}, NumberCase{"1.5", K::kFloat, 0, 0, 1.5},
                    NumberCase{"-0.0", K::kFloat, 0, 0, -0.0},
                    NumberCase{"2E+2", K::kFloat, 0, 0, 200.0},
                    NumberCase{"1e-400", K::kFloat, 0, 0, 0.0},
                    NumberCase{"-1e-400", K::kFloat, 0, 0, -0.0},
                    NumberCase{"4.9406564584124654e-324", K::kFloat, 0, 0, 4.9406564584124654e-324},
                    NumberCase{"1.7976931348623157e308", K::kFloat, 0, 0, 1.7976931348623157e308},
                    NumberCase{"0e999999999999999999", K::kFloat, 0, 0, 0.0}));

// A faulty text and the exact error expected for it. Lines start at 1 and columns count bytes;
// column 0 appears when the text ends before its last line has any byte, as in "[1,\n".
struct FaultCase {
  const char* text;
  const char* message;
  std::size_t line;
  std::size_t column;

  friend void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << testing::PrintToString(std::string(c.text));
  }
};

class SkipValueFaultTest : public testing::TestWithParam<FaultCase> {};

// skip_value is the one reader of values of any kind, so the syntax faults are shown on it.
TEST_P(SkipValueFaultTest, NamesTheFaultAndItsPlace) {
  const FaultCase& c = GetParam();
  Parser parser(c.text);
  auto r = parser.skip_value();
  // finish runs only when a whole value was read, so the first fault is kept and text after the
  // value is still reported: {"a":1 }x passes skip_value and fails here at column 9.
  if (r) r = parser.finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(parser.locate(r.error()), (Error{c.message, c.line, c.column}));
}

// Where the column points depends on the fault. A text that ends too early gives its last byte, as
// "[1" at column 2; a wrong byte gives its own place, as the x of "1.x" at 3; a number out of
// range gives its first byte, as 1e309 at 5. "fals" and "nulL" get different messages because the
// first runs out of text and the second meets a wrong letter.
INSTANTIATE_TEST_SUITE_P(
    Syntax, SkipValueFaultTest,
    testing::Values(
        FaultCase{"", "EOF while parsing a value", 1, 0},
        FaultCase{"[1,\n", "EOF while parsing a value", 2, 0},
        FaultCase{"[1", "EOF while parsing a list", 1, 2},
        FaultCase{"{\"a\":1", "EOF while parsing an object", 1, 6},
        FaultCase{"{\"a\":1,", "EOF while parsing an object", 1, 7},
        FaultCase{"\"ab", "EOF while parsing a string", 1, 3},
        FaultCase{"\"\\u12", "EOF while parsing a string", 1, 5},
        FaultCase{"\"\\uD800", "EOF while parsing a string", 1, 7},
        FaultCase{"{\"a\" 1}", "expected `:`", 1, 6},
        FaultCase{"[1 2]", "expected `,` or `]`", 1, 4},
        FaultCase{"{\"a\":1 }x", "trailing characters", 1, 9},
        FaultCase{"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        FaultCase{"fals", "EOF while parsing a value", 1, 4},
        FaultCase{"nulL", "expected ident", 1, 4}, FaultCase{"[+1]", "expected value", 1, 2},
        FaultCase{"]", "expected value", 1, 1}, FaultCase{"\"\\a\"", "invalid escape", 1, 3},
        FaultCase{"\"\\u00g0\"", "invalid escape", 1, 6},
        FaultCase{"-", "EOF while parsing a value", 1, 1}, FaultCase{"-x", "invalid number", 1, 2},
        FaultCase{"00", "invalid number", 1, 2}, FaultCase{"1.x", "invalid number", 1, 3},
        FaultCase{"1e-x", "invalid number", 1, 4},
        FaultCase{"[0, 1e309]", "number out of range", 1, 5},
        FaultCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string",
                  1, 3},
        FaultCase{"{1:2}", "key must be a string", 1, 2},
        FaultCase{"\"\\uDFFF\"", "lone leading surrogate in hex escape", 1, 7},
        FaultCase{"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape", 1, 13},
        FaultCase{"\"\\uD800a\"", "unexpected end of hex escape", 1, 8},
        FaultCase{"\"\\uD800\\t\"", "unexpected end of hex escape", 1, 9},
        FaultCase{"[1,]", "trailing comma", 1, 4}, FaultCase{"{\"a\":1,}", "trailing comma", 1, 8},
        FaultCase{"[]\r\n ]", "trailing characters", 2, 2}));

TEST(ParserTest, StringsUnescapeToUtf8AndBorrowTheTextWithoutEscapes) {
  struct Case {
    std::string_view text;
    std::string_view value;
    bool borrowed;
  };
  // The surrogates D83D and DE00 join to U+1F600, which takes four UTF-8 bytes. The value with a
  // NUL gives its length, 8, because a view made from the bare literal would end at the NUL.
  const Case cases[] = {
      {R"("plain")", "plain", true},
      {R"("")", "", true},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t", false},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac", false},
      {R"("\uD83D\uDE00!")", "\xf0\x9f\x98\x80!", false},
      {"\"nul\\u0000byte\"", std::string_view("nul\0byte", 8), false},
      {"\"\xc3\xa9 raw utf-8\"", "\xc3\xa9 raw utf-8", true},
  };
  for (const Case& c : cases) {
    Parser parser(c.text);
    ASSERT_EQ(parser.peek(), '"');
    auto s = parser.parse_string();
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().message;
    EXPECT_EQ(*s, c.value) << c.text;
    // Tells a borrowed string from a rebuilt one by its address. The empty string is expected to
    // be borrowed too, so its view must point into the text although it has no bytes.
    const bool inside_text =
        s->data() >= c.text.data() && s->data() < c.text.data() + c.text.size();
    EXPECT_EQ(inside_text, c.borrowed) << c.text;
    EXPECT_EQ(parser.offset(), c.text.size());
  }
}

// The limit applies to containers open at the same time, not to their total: [[], [], {"a": 1}]
// has four but never more than two open, so 2 is enough. The fault lies on the bracket that opens
// one too many, the third byte of [[[]]]. A scalar opens nothing and passes with a limit of 0.
TEST(ParserTest, SkipValueCountsOnlyOpenContainersAgainstItsLimit) {
  struct Case {
    std::string_view text;
    std::size_t max_depth;
    bool ok;
    std::size_t fault_column;
  };
  const Case cases[] = {
      {"[[]]", 2, true, 0},    {"[[], [], {\"a\": 1}]", 2, true, 0},
      {"[[[]]]", 2, false, 3}, {"{\"a\": {\"b\": {}}}", 2, false, 13},
      {"7", 0, true, 0},       {"[]", 0, false, 1},
  };
  for (const Case& c : cases) {
    Parser parser(c.text);
    auto r = parser.skip_value(c.max_depth);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(parser.locate(r.error()), (Error{"recursion limit exceeded", 1, c.fault_column}))
          << c.text;
    }
  }
}

// A reader that took a stack frame for every bracket would risk overflowing the stack at this
// depth. It also shows that the default limit lets a million levels through.
TEST(ParserTest, SkipValueSurvivesAMillionOpenArrays) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string text(kDepth, '[');
  {
    Parser parser(text);
    auto r = parser.skip_value();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(parser.locate(r.error()), (Error{"EOF while parsing a list", 1, kDepth}));
  }
  // Growing the string may move its bytes, so the first parser was confined to its own block and a
  // new one is built on the final text.
  text.append(kDepth, ']');
  Parser parser(text);
  EXPECT_TRUE(parser.skip_value().has_value());
  EXPECT_TRUE(parser.finish().has_value());
}

TEST(ParserTest, LocateCountsLinesAndBytes) {
  struct Case {
    std::string_view text;
    std::size_t offset;
    std::size_t line;
    std::size_t column;
  };
  const Case cases[] = {
      {"", 0, 1, 0},          {"   ", 3, 1, 3},    {"ab\n", 3, 2, 0},
      {"ab\ncd", 4, 2, 2},    {"ab\ncd", 5, 2, 2}, {"ab\ncd", 2, 1, 3},
      {"\xc3\xa9x", 2, 1, 3}, {"a\r\nb", 3, 2, 1}, {"x", 99, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parser::locate(c.text, Failure{"m", c.offset}), (Error{"m", c.line, c.column}))
        << testing::PrintToString(std::string(c.text)) << " offset " << c.offset;
  }
}

TEST(ErrorTest, DisplayAndDebugForms) {
  const Error error{"duplicate field `nodes`", 3, 14};
  EXPECT_EQ(error.display(), "duplicate field `nodes` at line 3 column 14");
  EXPECT_EQ(fmt::format("{}", error), error.display());
  EXPECT_EQ(error.debug(), "Error(\"duplicate field `nodes`\", line: 3, column: 14)");
  // The message holds both quotes and a backslash, so the expected text shows each of them escaped
  // once more by debug.
  const Error quoted{"invalid type: string \"a\\b\", expected usize", 1, 0};
  EXPECT_EQ(quoted.debug(),
            R"(Error("invalid type: string \"a\\b\", expected usize", line: 1, column: 0))");
}

TEST(FoundTextTest, NamesEachKindOfValue) {
  struct Case {
    std::string_view text;
    std::string_view found;
  };
  // Numbers are named by value and not by spelling, so 1E2 comes out as 100.0. Strings are
  // unescaped by the parser and escaped again for the message, and containers are named by kind
  // alone.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"42", "integer `42`"},
      {"-42", "integer `-42`"},
      {"0.1", "floating point `0.1`"},
      {"1E2", "floating point `100.0`"},
      {"-2.5e-7", "floating point `-2.5e-7`"},
      {R"("tab\there")", R"(string "tab\there")"},
      {R"("it's \"q\"")", R"(string "it's \"q\"")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) {
    Parser parser(c.text);
    auto scalar = parser.parse_scalar();
    ASSERT_TRUE(scalar.has_value()) << c.text;
    EXPECT_EQ(found_text(*scalar), c.found) << c.text;
  }
}

}  // namespace
}  // namespace korva::json
