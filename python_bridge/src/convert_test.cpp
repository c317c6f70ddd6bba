// Values passed to a Python callable through py_call_any_cm arrive as the Python objects the
// conversion table promises: exact integers at every width's limits, floats widened exactly,
// copied texts and bytes, None left out; kinds with no Python counterpart are refused.
#include "convert.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "testing/embedded_python.hpp"

namespace korva::python_bridge {
namespace {

using testing::call;
using testing::embedded_bridge;
using testing::eval_python;
using testing::Value;

// Tests the conversion from the Python side: a probe function records the type name and value of
// each argument it gets, and the tests compare the repr of that record.
class ConvertTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the module and its `last` variable are shared by all tests.
  static void SetUpTestSuite() {
    embedded_bridge();
    testing::define_module("korva_probe_convert", R"(
last = None
def seen(*args):
    global last
    last = tuple((type(a).__name__, a) for a in args)
)");
  }

  // What the callable received, as repr of (type name, value) pairs.
  static std::string received(const std::vector<Value>& values, std::string* error = nullptr) {
    // The callable travels as the first argument of the call, with the values under test behind
    // it.
    Value seen = testing::load("korva_probe_convert", "seen");
    std::vector<Value> args{seen};
    args.insert(args.end(), values.begin(), values.end());
    // Resets the record left by an earlier call. If the conversion fails before the callable is
    // entered, this marker survives, and its repr, quotes included, is what the refusal tests
    // expect.
    testing::run_python("import korva_probe_convert; korva_probe_convert.last = 'not called'");
    testing::CallOutcome outcome = call(embedded_bridge().call_any, args);
    if (error != nullptr) *error = outcome.error;
    // An empty error means success; any failure must have arrived as a std::runtime_error, which
    // BridgeError derives from.
    EXPECT_TRUE(outcome.error.empty() || outcome.threw_runtime_error);
    return eval_python("repr(__import__('korva_probe_convert').last)");
  }
};

// One row of the conversion table; the loop wraps `value` in a Value before use.
struct Converted {
  const char* name;
  KorvaValue value;
  const char* python;  // repr of the (type name, value) pair the callable sees
};

// Comparing repr text is stricter than comparing numbers: it tells -0.0 from 0.0 and True from 1,
// and shows a float with enough digits to identify it exactly.
TEST_F(ConvertTest, EveryConvertibleKindKeepsItsExactValue) {
  const Converted cases[] = {
      {"bool true", korva_value_bool(1), "('bool', True)"},
      {"bool any non-zero byte", korva_value_u8_tagged(KORVA_TAG_BOOL, 7), "('bool', True)"},
      {"bool false", korva_value_bool(0), "('bool', False)"},
      {"i8 min", korva_value_i8(INT8_MIN), "('int', -128)"},
      {"i16 min", korva_value_i16(INT16_MIN), "('int', -32768)"},
      {"i32 min", korva_value_i32(INT32_MIN), "('int', -2147483648)"},
      {"i64 min", korva_value_i64(INT64_MIN), "('int', -9223372036854775808)"},
      {"i64 max", korva_value_i64(INT64_MAX), "('int', 9223372036854775807)"},
      {"isize -1", korva_value_isize(-1), "('int', -1)"},
      {"u8 max", korva_value_u8(UINT8_MAX), "('int', 255)"},
      {"u16 max", korva_value_u16(UINT16_MAX), "('int', 65535)"},
      {"u32 max is never negative", korva_value_u32(UINT32_MAX), "('int', 4294967295)"},
      {"u64 max", korva_value_u64(UINT64_MAX), "('int', 18446744073709551615)"},
      {"usize max", korva_value_usize(UINT64_MAX), "('int', 18446744073709551615)"},
      {"f32 one tenth widens exactly", korva_value_f32(0.1F), "('float', 0.10000000149011612)"},
      {"f64 one tenth", korva_value_f64(0.1), "('float', 0.1)"},
      {"f64 negative zero", korva_value_f64(-0.0), "('float', -0.0)"},
      {"f64 infinity", korva_value_f64(std::numeric_limits<double>::infinity()), "('float', inf)"},
      {"empty string", korva_value_string("", 0), "('str', '')"},
      {"utf-8 string", korva_value_string("h\xc3\xa9llo", 6), "('str', 'h\xc3\xa9llo')"},
      {"empty bytes", korva_value_bytes_copy("", 0), "('bytes', b'')"},
      {"bytes with nul", korva_value_bytes_copy("\x00\xff", 2), "('bytes', b'\\x00\\xff')"},
  };
  for (const Converted& c : cases) {
    SCOPED_TRACE(c.name);
    Value value(c.value);
    // The record is a tuple with one pair, so its repr has a trailing comma: an I8 of -128 reads
    // "(('int', -128),)".
    EXPECT_EQ(received({value}), std::string("(") + c.python + ",)");
  }
}

// A None value is dropped from the argument list and does not reach the callable as Python's None.
// A None between two integers leaves no gap: 1, None, 2 arrives as two arguments.
TEST_F(ConvertTest, NoneValuesAreLeftOutOfTheCall) {
  EXPECT_EQ(received({}), "()");
  EXPECT_EQ(received({Value(korva_value_none())}), "()");
  EXPECT_EQ(
      received({Value(korva_value_i32(1)), Value(korva_value_none()), Value(korva_value_i32(2))}),
      "(('int', 1), ('int', 2))");
}

// One row of the refusal table; `tag` is the number that the error text must show.
struct Refused {
  const char* name;
  KorvaValue value;
  int tag;
};

// Puts a convertible integer in front of each refused value, so the failure comes after one
// argument has already been converted. The callable must not run at all, not even with the
// arguments before the refused one.
TEST_F(ConvertTest, KindsWithoutAPythonCounterpartAreRefusedWithTheirTag) {
  KorvaValue element = korva_value_i32(1);
  // The I128 and U128 rows hold just 5, which shows that the kind decides and not whether the
  // number would fit a smaller integer.
  const Refused cases[] = {
      {"char", korva_value_char('a'), KORVA_TAG_CHAR},
      {"small i128", korva_value_i128(5, 0), KORVA_TAG_I128},
      {"u128", korva_value_u128(5, 0), KORVA_TAG_U128},
      {"complex32", korva_value_complex32(1, 2), KORVA_TAG_COMPLEX32},
      {"complex64", korva_value_complex64(1, 2), KORVA_TAG_COMPLEX64},
      {"vec", korva_value_vec_cmt_take(&element, 1), KORVA_TAG_VEC_CMT},
      {"ref", korva_value_ref(0), KORVA_TAG_REF},
      {"res", korva_value_res(1), KORVA_TAG_RES},
      {"dep", korva_value_dep(1), KORVA_TAG_DEP},
      {"barrier", korva_value_barrier("b", 1), KORVA_TAG_BARRIER},
      {"init", korva_value_init(), KORVA_TAG_INIT},
      {"tag beyond the kinds", korva_value_empty(KORVA_TAG_NO_VALUE), KORVA_TAG_NO_VALUE},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    Value value(c.value);
    std::string error;
    // Convertible values before the refused one are released with the call.
    EXPECT_EQ(received({Value(korva_value_i32(1)), value}, &error), "'not called'");
    // The number in the message is the value's tag in decimal, so a change of wording or of a tag
    // constant shows up here.
    EXPECT_EQ(error,
              "korva-python-bridge: cannot convert CmTypes variant to Python (discriminant "
              "Discriminant(" +
                  std::to_string(c.tag) + "))");
  }
}

// Covers a kind that is convertible but whose content is not: the byte 0xFF can never occur in
// UTF-8, so the interpreter fails to build the str.
TEST_F(ConvertTest, TextThatIsNotUtf8FailsAsAnApiCall) {
  std::string error;
  Value broken(korva_value_string("\xff\xfe", 2));
  ::testing::internal::CaptureStderr();
  // stderr is captured around this call because the Python exception is printed there and is not
  // part of the thrown text.
  EXPECT_EQ(received({broken}, &error), "'not called'");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "Python API call failed");
  // The cause appears only in the printed report, since the error itself carries the general
  // message.
  EXPECT_NE(printed.find("UnicodeDecodeError"), std::string::npos) << printed;
  // The thread is left without a pending exception: the next call works.
  EXPECT_EQ(received({Value(korva_value_i32(3))}), "(('int', 3),)");
}

}  // namespace
}  // namespace korva::python_bridge
