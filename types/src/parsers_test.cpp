/*
 * Runs string_to_cmtype over tables of type names and texts, and compares each outcome with an
 * exact value, error message or bit pattern. The tables cover values of every kind, refusals,
 * float rounding and complex numbers. A loop names the row in a trace, parses it, asserts that the
 * result holds what the next lines read, and then compares. Failures print through describe, which
 * handles both outcomes. The tests share only constants and helpers, so they can run in any order.
 */
#include "korva/types/parsers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace korva {
namespace {

// Inverting a 128-bit zero sets every bit, which gives 2^128 - 1. C++ has no integer literals this
// wide, so the limits are computed.
constexpr UInt128 kU128Max = ~UInt128{0};
constexpr Int128 kI128Max = static_cast<Int128>(kU128Max >> 1);
// Subtracting 1 comes last because +2^127 does not fit Int128: the minimum can only be reached
// from -(2^127 - 1).
constexpr Int128 kI128Min = -kI128Max - 1;

// Text for a failed assertion, whichever way the parse went. The branch matters: error() may only
// be read when the result holds no value.
std::string describe(const std::expected<CmTypes, CustomError>& result) {
  return result ? result->debug_text() : "error: " + result.error().details();
}

// --- Values of every kind ---------------------------------------------------------------------

struct ValueCase {
  std::string type;
  std::string text;
  CmTypes expected;
};

// Outside a Vec the text is taken as it stands, so String and $barrier keep their outer spaces and
// char reads " x" as a space. Inside a Vec the text is split at commas and each piece is trimmed
// before it is parsed. Splitting an empty text still leaves one piece, so Vec<String> with ""
// holds one empty string, not zero elements.
TEST(StringToCmtype, ParsesEveryNamedTypeAndTheVecForm) {
  // Integer rows sit on the limits of their types, such as 127 and -128 for i8. Leading zeros
  // never count as overflow: the long i64 row is still -1. A char is the first code point, not the
  // first byte, and what follows is ignored: the bytes c3 a9 and "!" give U+00E9.
  const std::vector<ValueCase> cases = {
      {"bool", "true", CmTypes::make_bool(true)},
      {"bool", "false", CmTypes::make_bool(false)},
      {"i8", "127", CmTypes::make_i8(127)},
      {"i8", "-128", CmTypes::make_i8(-128)},
      {"i8", "+5", CmTypes::make_i8(5)},
      {"i8", "-0", CmTypes::make_i8(0)},
      {"i16", "32767", CmTypes::make_i16(32767)},
      {"i16", "-32768", CmTypes::make_i16(-32768)},
      {"i32", "2147483647", CmTypes::make_i32(2147483647)},
      {"i32", "-2147483648", CmTypes::make_i32(-2147483647 - 1)},
      {"i64", "007", CmTypes::make_i64(7)},
      {"i64", "9223372036854775807", CmTypes::make_i64(INT64_MAX)},
      {"i64", "-9223372036854775808", CmTypes::make_i64(INT64_MIN)},
      {"i64", "-00000000000000000000000000000000000000000001", CmTypes::make_i64(-1)},
      {"i128", "170141183460469231731687303715884105727", CmTypes::make_i128(kI128Max)},
      {"i128", "-170141183460469231731687303715884105728", CmTypes::make_i128(kI128Min)},
      {"i128", "+0", CmTypes::make_i128(0)},
      {"u8", "+7", CmTypes::make_u8(7)},
      {"u8", "255", CmTypes::make_u8(255)},
      {"u16", "65535", CmTypes::make_u16(65535)},
      {"u32", "4294967295", CmTypes::make_u32(4294967295u)},
      {"u64", "18446744073709551615", CmTypes::make_u64(UINT64_MAX)},
      {"u128", "340282366920938463463374607431768211455", CmTypes::make_u128(kU128Max)},
      {"u128", "18446744073709551619", CmTypes::make_u128((UInt128{1} << 64) + 3)},
      {"usize", "18446744073709551615", CmTypes::make_usize(UINT64_MAX)},
      {"isize", "-9223372036854775808", CmTypes::make_isize(INT64_MIN)},
      {"char", "abc", CmTypes::make_char(U'a')},
      {"char", "\xc3\xa9!", CmTypes::make_char(U'\u00e9')},
      {"char", "\xf0\x9f\x98\x80", CmTypes::make_char(U'\U0001F600')},
      {"char", " x", CmTypes::make_char(U' ')},
      {"String", "", CmTypes::make_string("")},
      {"String", "  a b  ", CmTypes::make_string("  a b  ")},
      {"$ref", "12", CmTypes::make_ref(12)},
      {"$res", "+3", CmTypes::make_res(3)},
      {"$dep", "18446744073709551615", CmTypes::make_dep(UINT64_MAX)},
      {"$factor", "", CmTypes::make_ref(0)},
      {"$factor", "anything at all", CmTypes::make_ref(0)},
      {"$worker", "-1", CmTypes::make_ref(1)},
      {"$barrier", " sync ", CmTypes::make_barrier(" sync ")},
      {"None", "whatever", CmTypes::make_none()},
      {"Init", "", CmTypes::make_init()},
      {"Vec<i32>", "1, 2 ,3",
       CmTypes::make_vec_cmt({CmTypes::make_i32(1), CmTypes::make_i32(2), CmTypes::make_i32(3)})},
      {"Vec<u8>", "\t1\n", CmTypes::make_vec_cmt({CmTypes::make_u8(1)})},
      {"Vec<String>", "a,b",
       CmTypes::make_vec_cmt({CmTypes::make_string("a"), CmTypes::make_string("b")})},
      {"Vec<String>", "a, b",
       CmTypes::make_vec_cmt({CmTypes::make_string("a"), CmTypes::make_string("b")})},
      {"Vec<String>", "", CmTypes::make_vec_cmt({CmTypes::make_string("")})},
      // U+00A0, U+3000, U+2003 and U+0085 are white space; U+200B (zero width space) is not.
      {"Vec<String>", "\xc2\xa0x\xe3\x80\x80,\xe2\x80\x83y\xc2\x85,\xe2\x80\x8bz",
       CmTypes::make_vec_cmt({CmTypes::make_string("x"), CmTypes::make_string("y"),
                              CmTypes::make_string("\xe2\x80\x8bz")})},
      {"Vec<$factor>", ",,",
       CmTypes::make_vec_cmt({CmTypes::make_ref(0), CmTypes::make_ref(0), CmTypes::make_ref(0)})},
      {"Vec<bool>", "true , false",
       CmTypes::make_vec_cmt({CmTypes::make_bool(true), CmTypes::make_bool(false)})},
      {"Vec<Complex32>", "1+2i, 3+4i",
       CmTypes::make_vec_cmt(
           {CmTypes::make_complex32(C32{{1, 2}}), CmTypes::make_complex32(C32{{3, 4}})})},
  };
  for (const ValueCase& c : cases) {
    // The assertions below are the same lines for every row, so the trace is what tells which row
    // failed.
    SCOPED_TRACE(c.type + " with '" + c.text + "'");
    const auto result = string_to_cmtype(c.type, c.text);
    // Must be an ASSERT: the lines below dereference the result, which is undefined when it holds
    // an error. It also leaves the test, so later rows are not run after such a failure.
    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_EQ(result->kind(), c.expected.kind());
    EXPECT_TRUE(*result == c.expected) << describe(result) << " != " << c.expected.debug_text();
  }
}

// --- Messages ---------------------------------------------------------------------------------

struct ErrorCase {
  std::string type;
  std::string text;
  // The whole expected message, except in the complex refusal table, where the test puts the type
  // and the quoted text in front of it.
  std::string message;
};

// The wording shows how far parsing got. A name starting with "Vec" but lacking the full Vec<...>
// form is an invalid Vec format, while "Ve" is just an unknown type. An unknown element type is
// reported without the value, and even for an empty text, as Vec<I32> shows. Vec does not nest, so
// Vec<Vec<i32>> is refused by its element type.
TEST(StringToCmtype, RefusesWithTheMessageQuotingTheText) {
  // A sign is optional for signed types, but unsigned ones take only "+", so u8 refuses "-0"
  // although its value would fit. Vec errors quote the trimmed piece, not the whole text: "1, x "
  // reports 'x'. Because commas split first, a JSON complex number cannot be a Vec element: the
  // first piece is already cut to {"re":1.
  const std::vector<ErrorCase> cases = {
      {"bool", "True", "invalid bool: 'True'"},
      {"bool", "TRUE", "invalid bool: 'TRUE'"},
      {"bool", "1", "invalid bool: '1'"},
      {"bool", "true ", "invalid bool: 'true '"},
      {"i8", "128", "invalid i8: '128'"},
      {"i8", "-129", "invalid i8: '-129'"},
      {"i16", "32768", "invalid i16: '32768'"},
      {"i32", " 1", "invalid i32: ' 1'"},
      {"i32", "1 ", "invalid i32: '1 '"},
      {"i32", "", "invalid i32: ''"},
      {"i32", "+", "invalid i32: '+'"},
      {"i32", "-", "invalid i32: '-'"},
      {"i32", "1_000", "invalid i32: '1_000'"},
      {"i32", "0x10", "invalid i32: '0x10'"},
      {"i32", "1.0", "invalid i32: '1.0'"},
      {"i32", "1e3", "invalid i32: '1e3'"},
      {"i32", "+-1", "invalid i32: '+-1'"},
      {"i32", "--1", "invalid i32: '--1'"},
      {"i32", "2147483648", "invalid i32: '2147483648'"},
      {"i32", "\xef\xbc\x91", "invalid i32: '\xef\xbc\x91'"},  // a full-width digit one
      {"i64", "9223372036854775808", "invalid i64: '9223372036854775808'"},
      {"i64", "-9223372036854775809", "invalid i64: '-9223372036854775809'"},
      {"i128", "170141183460469231731687303715884105728",
       "invalid i128: '170141183460469231731687303715884105728'"},
      {"i128", "-170141183460469231731687303715884105729",
       "invalid i128: '-170141183460469231731687303715884105729'"},
      {"u8", "-0", "invalid u8: '-0'"},
      {"u8", "256", "invalid u8: '256'"},
      {"u16", "65536", "invalid u16: '65536'"},
      {"u32", "4294967296", "invalid u32: '4294967296'"},
      {"u64", "18446744073709551616", "invalid u64: '18446744073709551616'"},
      {"u128", "340282366920938463463374607431768211456",
       "invalid u128: '340282366920938463463374607431768211456'"},
      {"u128", "-1", "invalid u128: '-1'"},
      {"usize", "-1", "invalid usize: '-1'"},
      {"isize", "9223372036854775808", "invalid isize: '9223372036854775808'"},
      {"$ref", "-1", "invalid ref: '-1'"},
      {"$res", "x", "invalid res: 'x'"},
      {"$dep", "", "invalid dep: ''"},
      {"char", "", "invalid char: ''"},
      {"f64", "1_000", "invalid f64: '1_000'"},
      {"f64", "0x10", "invalid f64: '0x10'"},
      {"f64", "nan(1)", "invalid f64: 'nan(1)'"},
      {"f64", ".", "invalid f64: '.'"},
      {"f64", "", "invalid f64: ''"},
      {"f64", "-", "invalid f64: '-'"},
      {"f64", "1e", "invalid f64: '1e'"},
      {"f64", "1e+", "invalid f64: '1e+'"},
      {"f64", "e5", "invalid f64: 'e5'"},
      {"f64", ".e5", "invalid f64: '.e5'"},
      {"f64", "1.2.3", "invalid f64: '1.2.3'"},
      {"f64", "1,5", "invalid f64: '1,5'"},
      {"f64", " 1", "invalid f64: ' 1'"},
      {"f64", "1 ", "invalid f64: '1 '"},
      {"f64", "infin", "invalid f64: 'infin'"},
      {"f64", "+-inf", "invalid f64: '+-inf'"},
      {"f64", "1d", "invalid f64: '1d'"},
      {"f32", "nan(1)", "invalid f32: 'nan(1)'"},
      {"f32", "0x1p3", "invalid f32: '0x1p3'"},
      {"f32", "1f", "invalid f32: '1f'"},
      {"List<i32>", "1", "Unable to parse type 'List<i32>' with value '1'"},
      {"I32", "1", "Unable to parse type 'I32' with value '1'"},
      {" i32", "1", "Unable to parse type ' i32' with value '1'"},
      {"", "", "Unable to parse type '' with value ''"},
      {"Ve", "1", "Unable to parse type 'Ve' with value '1'"},
      {"vec<i32>", "1", "Unable to parse type 'vec<i32>' with value '1'"},
      {"Vec", "1", "Invalid Vec format: Vec"},
      {"Vec<i32", "1", "Invalid Vec format: Vec<i32"},
      {"Vector", "1", "Invalid Vec format: Vector"},
      {"Vec>", "1", "Invalid Vec format: Vec>"},
      {"Vec<>", "1", "Unable to parse type ''"},
      {"Vec<Vec<i32>>", "1", "Unable to parse type 'Vec<i32>'"},
      {"Vec<I32>", "", "Unable to parse type 'I32'"},
      {"Vec< i32>", "1", "Unable to parse type ' i32'"},
      {"Vec<i32>", "", "invalid i32: ''"},
      {"Vec<i32>", "1,2,", "invalid i32: ''"},
      {"Vec<i32>", "1,,2", "invalid i32: ''"},
      {"Vec<i32>", "1,x", "invalid i32: 'x'"},
      {"Vec<i32>", "1, x ", "invalid i32: 'x'"},
      {"Vec<i32>", "[1,2]", "invalid i32: '[1'"},
      // The earlier, already built elements are released (a leak shows under ASan).
      {"Vec<Complex32>", "1+2i, bad",
       "Complex32 parse error for 'bad': invalid Complex32 format. Use: '3.5+2.5i', '3.5,2.5', "
       "or '{\"re\":3.5,\"im\":2.5}'"},
      {"Vec<Complex32>", "{\"re\":1,\"im\":2}",
       "Complex32 parse error for '{\"re\":1': invalid Complex32 JSON format"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.type + " with '" + c.text + "'");
    const auto result = string_to_cmtype(c.type, c.text);
    // error() may only be called on a result without a value, so a row that parses by mistake has
    // to stop here.
    ASSERT_FALSE(result.has_value()) << describe(result);
    EXPECT_EQ(result.error().details(), c.message);
  }
}

// --- Floats, bit for bit ----------------------------------------------------------------------

struct FloatCase {
  std::string type;  // "f32" or "f64"
  std::string text;
  // Comparing bits tells -0 from 0 and shows an error of one unit in the last place. For f32 only
  // the low 32 bits are used.
  std::uint64_t bits;
};

// The conditions ask whether the value is of that kind, not whether it is nonzero, so 0.0 is
// handled too. An f32 pattern is zero-extended to 64 bits to match the table. The recorded failure
// is needed because the fallback 0 is also the right answer for rows such as "1e-50".
std::uint64_t float_bits(const CmTypes& v) {
  if (auto f = v.as_f32()) return std::bit_cast<std::uint32_t>(*f);
  if (auto d = v.as_f64()) return std::bit_cast<std::uint64_t>(*d);
  ADD_FAILURE() << "not a float: " << v.debug_text();
  return 0;
}

// Out-of-range texts are values, not errors: too large gives infinity, too small gives zero, and
// the sign is kept in both. This holds for exponents of twenty digits as well, where the digits
// decide: 1e... is infinite and 0e... is zero.
TEST(StringToCmtype, RoundsFloatsOnceToTheTargetWidth) {
  // The f32 row 16777217 is 2^24 + 1, halfway between two floats, and goes to the even 2^24. The
  // smallest f64 is about 4.94e-324 and half of it about 2.47e-324, so 2.5e-324 rounds up to that
  // smallest value and 2.4e-324 down to zero.
  const std::vector<FloatCase> cases = {
      {"f32", "0.1", 0x3DCCCCCD},
      {"f32", "+0.1", 0x3DCCCCCD},
      {"f32", "-0.1", 0xBDCCCCCD},
      {"f32", "1e-40", 0x000116C2},  // subnormal, correctly rounded although ERANGE is set
      {"f32", "1e-45", 0x00000001},
      {"f32", "1e-50", 0x00000000},
      {"f32", "-1e-400", 0x80000000},
      {"f32", "3.4028235e38", 0x7F7FFFFF},
      {"f32", "3.40282356e38", 0x7F7FFFFF},  // just below the midpoint to 2^128
      {"f32", "3.4028236e38", 0x7F800000},
      {"f32", "-3.4028236e38", 0xFF800000},
      {"f32", "1e39", 0x7F800000},
      // Just below the midpoint between 1 + 2^-23 and 1 + 2^-22: read through a double it
      // would become that midpoint and round to the even 1 + 2^-22.
      {"f32", "1.00000017881393432617187499", 0x3F800001},
      {"f32", "16777217", 0x4B800000},
      {"f32", "INF", 0x7F800000},
      {"f32", "-iNfInItY", 0xFF800000},
      {"f64", "0.1", 0x3FB999999999999A},
      {"f64", "0.1000000000000000055511151231257827021181583404541015625", 0x3FB999999999999A},
      {"f64", ".5", 0x3FE0000000000000},
      {"f64", "5.", 0x4014000000000000},
      {"f64", "+5", 0x4014000000000000},
      {"f64", "5.25", 0x4015000000000000},
      {"f64", "1E5", 0x40F86A0000000000},
      {"f64", "1e+5", 0x40F86A0000000000},
      {"f64", "-0", 0x8000000000000000},
      {"f64", "1e400", 0x7FF0000000000000},
      {"f64", "-1e400", 0xFFF0000000000000},
      {"f64", "1e-400", 0x0000000000000000},
      {"f64", "-1e-400", 0x8000000000000000},
      {"f64", "4.9e-324", 0x0000000000000001},
      {"f64", "2.5e-324", 0x0000000000000001},
      {"f64", "2.4e-324", 0x0000000000000000},
      {"f64", "2.2250738585072011e-308", 0x000FFFFFFFFFFFFF},
      {"f64", "1e99999999999999999999", 0x7FF0000000000000},
      {"f64", "0e99999999999999999999", 0x0000000000000000},
      {"f64", "inf", 0x7FF0000000000000},
      {"f64", "-Infinity", 0xFFF0000000000000},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.type + " with '" + c.text + "'");
    const auto result = string_to_cmtype(c.type, c.text);
    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_EQ(float_bits(*result), c.bits) << describe(result);
  }
}

// NaN equals nothing, itself included, and its sign and payload bits are not fixed here, so the
// check is isnan and not a row in the bit table.
TEST(StringToCmtype, ReadsNanInAnyCase) {
  for (const char* text : {"NaN", "nan", "NAN", "-nan", "+nAn"}) {
    SCOPED_TRACE(text);
    const auto f64 = string_to_cmtype("f64", text);
    ASSERT_TRUE(f64.has_value()) << describe(f64);
    EXPECT_TRUE(std::isnan(*f64->as_f64()));
    const auto f32 = string_to_cmtype("f32", text);
    ASSERT_TRUE(f32.has_value()) << describe(f32);
    EXPECT_TRUE(std::isnan(*f32->as_f32()));
  }
}

// --- Complex numbers --------------------------------------------------------------------------

struct ComplexCase {
  std::string text;
  double re;
  double im;
};

// F gives the width to check and must agree with the type name: float with "Complex32", double
// with "Complex64". A mismatch fails the assertion on the kind. ASSERT returns only from this
// helper, so the caller's loop goes on with its next case.
template <class F>
void expect_complex(const std::string& type, const ComplexCase& c) {
  SCOPED_TRACE(type + " with '" + c.text + "'");
  const auto result = string_to_cmtype(type, c.text);
  ASSERT_TRUE(result.has_value()) << describe(result);
  F re{};
  F im{};
  if constexpr (sizeof(F) == 4) {
    ASSERT_TRUE(result->as_complex32().has_value()) << describe(result);
    re = result->as_complex32()->value.re;
    im = result->as_complex32()->value.im;
  } else {
    ASSERT_TRUE(result->as_complex64().has_value()) << describe(result);
    re = result->as_complex64()->value.re;
    im = result->as_complex64()->value.im;
  }
  // The expectations are exact in the target width (or infinities).
  EXPECT_EQ(re, static_cast<F>(c.re));
  EXPECT_EQ(im, static_cast<F>(c.im));
  // EXPECT_EQ treats 0 and -0.0 as equal, so the signs are compared apart. The row with "im" of
  // -1e-50 depends on this: it must underflow to -0.0.
  EXPECT_EQ(std::signbit(re), std::signbit(c.re));
  EXPECT_EQ(std::signbit(im), std::signbit(c.im));
}

// Casting this to float in expect_complex gives the float infinity, so one constant serves both
// widths.
constexpr double kInf = HUGE_VAL;

TEST(StringToCmtype, ReadsComplexNumbersInTheirThreeForms) {
  // Parts in this table must be exact in float as well as double, since each row is run at both
  // widths.
  const std::vector<ComplexCase> both = {
      {"3.5+2.5i", 3.5, 2.5},
      {"3.5-2.5i", 3.5, -2.5},
      {"3.5,2.5", 3.5, 2.5},
      {"{\"re\":3.5,\"im\":2.5}", 3.5, 2.5},
      {" 3.5+2.5i\t", 3.5, 2.5},
      {" 3.5 , 2.5 ", 3.5, 2.5},
      {"\xc2\xa0{\"re\":3.5,\"im\":2.5}\n", 3.5, 2.5},
      {"{ \"im\" : 2.5 , \"re\" : 3.5 }", 3.5, 2.5},
      {"-1-2i", -1, -2},
      {"inf-infi", kInf, -kInf},
      {"1 +2i", 1, 2},
      {"{\"re\":1,\"im\":-2}", 1, -2},
      {"{\"im\":2,\"re\":1,\"x\":[1,{\"y\":null}],\"x\":\"again\"}", 1, 2},
      {"{\"r\\u0065\":1,\"im\":2}", 1, 2},
  };
  for (const ComplexCase& c : both) {
    expect_complex<float>("Complex32", c);
    expect_complex<double>("Complex64", c);
  }
  // 0.001 is not exact in either width: each part is its correctly rounded value.
  expect_complex<float>("Complex32", {"1e-3+2i", 0.001f, 2});
  // The sum form splits at the last sign, here the "+", which leaves "1e-3" and "2". The "-" of
  // the exponent does no harm because it comes earlier.
  expect_complex<double>("Complex64", {"1e-3+2i", 0.001, 2});
}

TEST(StringToCmtype, ConvertsJsonComplexPartsToTheTargetWidth) {
  // Between 2^127 and 2^128 doubles lie 2^75 apart, and the two long "re" values are such
  // neighbours: the lower one still rounds to FLT_MAX, the upper one is the midpoint itself.
  // Likewise 18446745173221179392 is 2^64 + 2^40, halfway between the floats 2^64 and 2^64 + 2^41,
  // so the row with 1 more must round up.
  const std::vector<ComplexCase> complex32 = {
      {"{\"re\":1e39,\"im\":-1e39}", kInf, -kInf},
      // Doubles past FLT_MAX round to FLT_MAX up to the midpoint 2^128 - 2^103, which ties
      // to infinity; integers too large for 64 bits arrive as doubles.
      {"{\"re\":3.4028235e38,\"im\":-3.4028235e38}", 3.4028234663852886e38, -3.4028234663852886e38},
      {"{\"re\":340282356779733623858607532500980858880,\"im\":0}", 3.4028234663852886e38, 0},
      {"{\"re\":340282356779733661637539395458142568448,\"im\":0}", kInf, 0},
      {"{\"re\":-340282356779733661637539395458142568448,\"im\":0}", -kInf, 0},
      // An integer converts straight to 32 bits (2^24 + 1 ties to the even 2^24).
      {"{\"re\":16777217,\"im\":-16777217}", 16777216, -16777216},
      // Also past 64 bits: rounded once from the digits, not through a double, where the
      // last bit is lost and the tie then goes to the even 2^64 (or -2^63).
      {"{\"re\":18446745173221179393,\"im\":-9223372586610589697}", 1.8446746272732807e19,
       -9.223373136366404e18},
      {"{\"re\":18446745173221179392,\"im\":-9223372586610589696}", 1.8446744073709552e19,
       -9.223372036854776e18},
      {"{\"re\":1e-50,\"im\":-1e-50}", 0, -0.0},
  };
  for (const ComplexCase& c : complex32) expect_complex<float>("Complex32", c);
  const auto past_64_bits =
      string_to_cmtype("Complex32", "{\"re\":18446745173221179393,\"im\":-9223372586610589697}");
  ASSERT_TRUE(past_64_bits.has_value());
  // The parts print at float width: the same value widened to double would read
  // 1.8446746272732807e19.
  EXPECT_EQ(past_64_bits->debug_text(),
            "Complex32(C32(Complex { re: 1.8446746e19, im: -9.223373e18 }))");
  // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold, and ties to the even
  // 2^53.
  expect_complex<double>("Complex64",
                         {"{\"re\":9007199254740993,\"im\":1e308}", 9007199254740992.0, 1e308});
}

// The message depends on the form the text was taken for. A leading "{" means JSON and a comma
// means a pair, so "1,2i" fails in its imaginary part "2i". A sum needs a final "i" and a sign
// that is not the first character, so "+2.5i" matches no form.
TEST(StringToCmtype, RefusesComplexTextsWithTheirDetail) {
  const std::string format32 =
      "invalid Complex32 format. Use: '3.5+2.5i', '3.5,2.5', or '{\"re\":3.5,\"im\":2.5}'";
  // A pair splits at the first comma: "1,2,3" leaves "2,3" as the imaginary part. A sum splits at
  // the last sign, so "1+2e-3i" leaves the real part "1+2e" and is refused, although 2e-3 alone
  // would be a number. JSON numbers past the double range, such as 1e400, are refused, unlike
  // 1e39, which becomes a float infinity.
  const std::vector<ErrorCase> cases = {
      {"Complex32", "2.5i", format32},
      {"Complex32", "+2.5i", format32},
      {"Complex32", "i", format32},
      {"Complex32", "", format32},
      {"Complex32", "abc", format32},
      {"Complex32", "3.5+2.5j", format32},
      {"Complex32", "  2.5i ", format32},
      {"Complex32", "1,2i", "invalid Complex32 imaginary part"},
      {"Complex32", "1,2,3", "invalid Complex32 imaginary part"},
      {"Complex32", "1 + 2i", "invalid Complex32 imaginary part"},
      {"Complex32", "1+xi", "invalid Complex32 imaginary part"},
      {"Complex32", "1+2e-3i", "invalid Complex32 real part"},
      {"Complex32", "-1+-2i", "invalid Complex32 real part"},  // the last sign separates
      {"Complex32", "x,1", "invalid Complex32 real part"},
      {"Complex32", ",1", "invalid Complex32 real part"},
      {"Complex32", "{\"re\":1}", "invalid Complex32 JSON format"},
      {"Complex32", "{\"re\":1,\"re\":2,\"im\":3}", "invalid Complex32 JSON format"},
      {"Complex32", "{\"re\":\"1\",\"im\":2}", "invalid Complex32 JSON format"},
      {"Complex32", "{\"re\":null,\"im\":2}", "invalid Complex32 JSON format"},
      {"Complex32", "{\"re\":1,\"im\":2} x", "invalid Complex32 JSON format"},
      {"Complex32", "{\"re\":1,\"im\":2},", "invalid Complex32 JSON format"},
      {"Complex32", "{\"re\":1,\"im\":2,}", "invalid Complex32 JSON format"},
      {"Complex32", "{\"re\":1e400,\"im\":2}", "invalid Complex32 JSON format"},
      {"Complex32", "{\"re\":1,\"im\":2", "invalid Complex32 JSON format"},
      {"Complex32", "{re:1,im:2}", "invalid Complex32 JSON format"},
      {"Complex64", "2.5i",
       "invalid Complex64 format. Use: '3.5+2.5i', '3.5,2.5', or '{\"re\":3.5,\"im\":2.5}'"},
      {"Complex64", "{}", "invalid Complex64 JSON format"},
      {"Complex64", "1,x", "invalid Complex64 imaginary part"},
      {"Complex64", "y,1", "invalid Complex64 real part"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.type + " with '" + c.text + "'");
    const auto result = string_to_cmtype(c.type, c.text);
    ASSERT_FALSE(result.has_value()) << describe(result);
    // The prefix quotes the text before trimming, so the row "  2.5i " expects its spaces back.
    EXPECT_EQ(result.error().details(), c.type + " parse error for '" + c.text + "': " + c.message);
  }
}

}  // namespace
}  // namespace korva
