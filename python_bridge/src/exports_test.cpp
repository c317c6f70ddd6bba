// The four node-function exports called as the runtime calls them: argument checks with
// their exact texts, the argument lists Python callables receive, handle results, error
// texts built from Python exceptions, the release of handles dropped without the lock, and
// nested entry from Python code that has given the interpreter lock away, failures of such
// nested entries, and the lock test after a sub-interpreter was created.
#include "exports.hpp"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "support/process_test_util.hpp"
#include "support/test_support.hpp"
#include "support/thread.hpp"
#include "testing/embedded_python.hpp"

namespace korva::python_bridge {
namespace {

using testing::bytes_value;
using testing::call;
using testing::CallOutcome;
using testing::embedded_bridge;
using testing::eval_python;
using testing::load;
using testing::NodeFn;
using testing::run_python;
using testing::str_value;
using testing::Value;

constexpr char kProbe[] = R"(
import weakref
last = None
def seen(*args):
    global last
    last = args
    return 'seen'
def returns_none():
    return None
def returns(value):
    return value
made = None
def make():
    global made
    made = object()
    return made
def is_made(x):
    return x is made
class Outer:
    class Inner(Exception):
        pass
def raise_nested():
    raise Outer.Inner('boom')
class BadStr(Exception):
    def __str__(self):
        raise RuntimeError('no text')
def raise_bad_str():
    raise BadStr()
def raise_surrogate(*args):
    raise ValueError('a\udcffb')
not_callable = 42
class Token:
    pass
token_ref = None
def make_token():
    global token_ref
    t = Token()
    token_ref = weakref.ref(t)
    return t
class MyBytes(bytes):
    pass
def echo_bytes(data, meta):
    global last
    last = (data, meta)
    return MyBytes(data + b'!')
def empty_bytes(data, meta):
    return b''
def bytearray_result(data, meta):
    return bytearray(data)
def str_result(data, meta):
    return 'text'
)";

class ExportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    embedded_bridge();
    testing::define_module("korva_probe", kProbe);
  }
  static const testing::Bridge& bridge() { return embedded_bridge(); }
  static std::string last() { return eval_python("repr(__import__('korva_probe').last)"); }
};

// A box of a plug-in's own type: the bridge must refuse it, not read it as a Python object.
struct ForeignBox {
  int payload;
};
KorvaTypeId foreign_type_id() { return korva_type_id_from_name("plugin::ForeignBox"); }
const KorvaBoxVTable kForeignVTable = {nullptr, sizeof(ForeignBox), alignof(ForeignBox),
                                       &foreign_type_id};
Value foreign_custom_type() {
  auto* box = static_cast<ForeignBox*>(korva_alloc(sizeof(ForeignBox)));
  box->payload = 7;
  return Value(korva_value_custom_type(box, &kForeignVTable));
}
Value any_held_of(const Value& custom_type) {
  return Value(korva_value_any_held(&custom_type.get()));
}

struct ArgumentError {
  const char* name;
  NodeFn testing::Bridge::*fn;
  std::vector<int> kinds;  // what each argument is, see make_argument
  const char* text;
};

enum Kind { kStr, kI64, kNone, kBytes, kHandle, kForeign, kForeignHeld };

Value make_argument(int kind) {
  switch (kind) {
    case kStr:
      return str_value("korva_probe");
    case kI64:
      return Value(korva_value_i64(1));
    case kNone:
      return Value(korva_value_none());
    case kBytes:
      return bytes_value("ab");
    case kHandle:
      return load("korva_probe", "seen");
    case kForeign:
      return foreign_custom_type();
    default:
      return any_held_of(foreign_custom_type());
  }
}

TEST_F(ExportsTest, ArgumentErrorsCarryTheirExactTexts) {
  using B = testing::Bridge;
  const ArgumentError cases[] = {
      {"load: nothing",
       &B::load_callable,
       {},
       "index out of bounds: the len is 0 but the index is 0"},
      {"load: module not text",
       &B::load_callable,
       {kI64},
       "py_load_callable: args[0] must be String (module name)"},
      {"load: no attribute",
       &B::load_callable,
       {kStr},
       "index out of bounds: the len is 1 but the index is 1"},
      {"load: attribute not text",
       &B::load_callable,
       {kStr, kBytes},
       "py_load_callable: args[1] must be String (function name)"},
      {"any: nothing", &B::call_any, {}, "index out of bounds: the len is 0 but the index is 0"},
      {"any: not a handle",
       &B::call_any,
       {kStr},
       "py_call_any: args[0] must be CmTypes::Any (callable handle)"},
      {"void: nothing",
       &B::call_void,
       {},
       "py_call_void: need at least 2 args (callable, first_arg)"},
      {"void: handle alone",
       &B::call_void,
       {kHandle},
       "py_call_void: need at least 2 args (callable, first_arg)"},
      {"void: not a handle",
       &B::call_void,
       {kI64, kNone},
       "py_call_void: args[0] must be CmTypes::Any (callable handle)"},
      {"bytes: nothing",
       &B::call_bytes,
       {},
       "index out of bounds: the len is 0 but the index is 0"},
      {"bytes: not a handle",
       &B::call_bytes,
       {kNone},
       "py_call_bytes: args[0] must be CmTypes::Any (callable handle)"},
      {"bytes: no payload",
       &B::call_bytes,
       {kHandle},
       "index out of bounds: the len is 1 but the index is 1"},
      {"bytes: payload not bytes",
       &B::call_bytes,
       {kHandle, kStr},
       "py_call_bytes: args[1] must be CmTypes::Bytes"},
      {"bytes: no metadata",
       &B::call_bytes,
       {kHandle, kBytes},
       "index out of bounds: the len is 2 but the index is 2"},
      {"bytes: metadata not text",
       &B::call_bytes,
       {kHandle, kBytes, kBytes},
       "py_call_bytes: args[2] must be CmTypes::String (metadata)"},
      {"any: foreign held box as callable",
       &B::call_any,
       {kForeignHeld},
       "py bridge: callable slot does not contain korva::python_bridge::PyObjectRef"},
      {"any: foreign held box as argument",
       &B::call_any,
       {kHandle, kForeignHeld},
       "py bridge: Any slot does not contain korva::python_bridge::PyObjectRef"},
      {"void: foreign held box as first argument",
       &B::call_void,
       {kHandle, kForeignHeld},
       "py bridge: Any slot does not contain korva::python_bridge::PyObjectRef"},
  };
  for (const ArgumentError& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> args;
    for (int kind : c.kinds) args.push_back(make_argument(kind));
    CallOutcome outcome = call(bridge().*c.fn, args);
    EXPECT_TRUE(outcome.threw_runtime_error);
    EXPECT_EQ(outcome.error, c.text);
    EXPECT_FALSE(PyGILState_Check()) << "the lock must be given back after a failure";
  }
}

TEST_F(ExportsTest, ForeignCustomTypeIsRefusedWithTheDowncastLine) {
  const std::string line =
      "Downcast failed: Expected type 'korva::python_bridge::PyObjectRef', but got type "
      "'\"KorvaBoxed\"'\n";
  struct Case {
    const char* name;
    bool as_callable;
    const char* text;
  };
  const Case cases[] = {
      {"callable", true,
       "py bridge: callable slot does not contain korva::python_bridge::PyObjectRef"},
      {"argument", false, "py bridge: Any slot does not contain korva::python_bridge::PyObjectRef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value foreign = foreign_custom_type();
    std::vector<Value> args = c.as_callable
                                  ? std::vector<Value>{foreign}
                                  : std::vector<Value>{load("korva_probe", "seen"), foreign};
    ::testing::internal::CaptureStdout();
    CallOutcome outcome = call(bridge().call_any, args);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), line);
    EXPECT_EQ(outcome.error, c.text);
    // The refused handle's lock word is free again: a writer can take it at once.
    auto* block = korva_value_custom_type_block(&foreign.get());
    EXPECT_TRUE(korva_lock_try_exclusive(&block->lock));
    korva_unlock_exclusive(&block->lock);
  }
}

TEST_F(ExportsTest, CallAnyPassesItsValuesAndReturnsAHandle) {
  struct Case {
    const char* name;
    std::vector<int> extra;  // arguments after the callable
    const char* received;
  };
  const Case cases[] = {
      {"callable alone", {}, "()"},
      {"none left out", {kI64, kNone, kStr}, "(1, 'korva_probe')"},
      {"only none", {kNone, kNone}, "()"},
      {"bytes", {kBytes}, "(b'ab',)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> args{load("korva_probe", "seen")};
    for (int kind : c.extra) args.push_back(make_argument(kind));
    CallOutcome outcome = call(bridge().call_any, args);
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(last(), c.received);
    EXPECT_EQ(outcome.result.tag(), KORVA_TAG_CUSTOM_TYPE);
  }
}

TEST_F(ExportsTest, HandleResultsPassTheirObjectOnUnchanged) {
  // Python None comes back as a handle, never as the None kind.
  CallOutcome none = call(bridge().call_any, {load("korva_probe", "returns_none")});
  ASSERT_EQ(none.error, "");
  EXPECT_EQ(none.result.tag(), KORVA_TAG_CUSTOM_TYPE);

  CallOutcome made = call(bridge().call_any, {load("korva_probe", "make")});
  ASSERT_EQ(made.error, "");
  const std::vector<Value> forms = {made.result, any_held_of(made.result)};
  for (const Value& form : forms) {
    SCOPED_TRACE(form.tag() == KORVA_TAG_ANY_HELD ? "any held" : "custom type");
    CallOutcome same = call(bridge().call_any, {load("korva_probe", "seen"), form});
    ASSERT_EQ(same.error, "");
    EXPECT_EQ(eval_python("__import__('korva_probe').last[0] is __import__('korva_probe').made"),
              "True");
  }
  // A handle holding None passes Python None itself (unlike the None kind, which is dropped).
  ASSERT_EQ(call(bridge().call_any, {load("korva_probe", "seen"), none.result}).error, "");
  EXPECT_EQ(last(), "(None,)");

  // A handle result can itself be the callable, in either form.
  CallOutcome function =
      call(bridge().call_any, {load("korva_probe", "returns"), load("korva_probe", "seen")});
  ASSERT_EQ(function.error, "");
  ASSERT_EQ(
      call(bridge().call_any, {any_held_of(function.result), Value(korva_value_i32(9))}).error, "");
  EXPECT_EQ(last(), "(9,)");
}

TEST_F(ExportsTest, CallVoidPassesTheFirstValueAndAListOfTheRest) {
  struct Case {
    const char* name;
    std::vector<int> extra;
    const char* received;
  };
  const Case cases[] = {
      {"none first", {kNone}, "(None, [])"},
      {"integer and text", {kI64, kStr}, "(1, ['korva_probe'])"},
      {"none among the rest is left out", {kI64, kNone, kStr, kNone}, "(1, ['korva_probe'])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> args{load("korva_probe", "seen")};
    for (int kind : c.extra) args.push_back(make_argument(kind));
    CallOutcome outcome = call(bridge().call_void, args);
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(last(), c.received);
    EXPECT_EQ(outcome.result.tag(), KORVA_TAG_NONE);
  }
}

TEST_F(ExportsTest, CallBytesReturnsACopyOfTheBytesResult) {
  struct Case {
    const char* function;
    const char* error;
    const char* bytes;  // the result's content when it succeeds
  };
  const Case cases[] = {
      {"echo_bytes", "", "ab!"},
      {"empty_bytes", "", ""},
      {"bytearray_result", "py_call_bytes: function must return bytes", nullptr},
      {"str_result", "py_call_bytes: function must return bytes", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // A fourth value is ignored.
    CallOutcome outcome =
        call(bridge().call_bytes, {load("korva_probe", c.function), bytes_value("ab"),
                                   str_value("meta"), Value(korva_value_char('x'))});
    EXPECT_EQ(outcome.error, c.error);
    if (c.bytes == nullptr) continue;
    ASSERT_EQ(outcome.result.tag(), KORVA_TAG_BYTES);
    const KorvaBytesBlock* block = korva_value_bytes_block(&outcome.result.get());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->data), block->length), c.bytes);
    EXPECT_EQ(block->capacity, block->length);
  }
  EXPECT_EQ(last(), "(b'ab', 'meta')");
}

TEST_F(ExportsTest, PythonFailuresBecomeOneLineTexts) {
  using B = testing::Bridge;
  struct Case {
    const char* name;
    NodeFn B::*fn;
    const char* module;
    const char* attribute;
    std::vector<int> extra;
    std::string text;
  };
  const Case cases[] = {
      {"nested class qualname",
       &B::call_any,
       "korva_probe",
       "raise_nested",
       {},
       "py_call_any: call failed: Outer.Inner: boom"},
      {"str() that raises",
       &B::call_any,
       "korva_probe",
       "raise_bad_str",
       {},
       "py_call_any: call failed: BadStr: <exception str() failed>"},
      {"lone surrogate",
       &B::call_any,
       "korva_probe",
       "raise_surrogate",
       {},
       "py_call_any: call failed: ValueError: a\xef\xbf\xbd"
       "b"},
      {"not callable",
       &B::call_any,
       "korva_probe",
       "not_callable",
       {},
       "py_call_any: call failed: TypeError: 'int' object is not callable"},
      {"void call raises",
       &B::call_void,
       "korva_probe",
       "raise_surrogate",
       {kNone},
       "py_call_void: call failed: ValueError: a\xef\xbf\xbd"
       "b"},
      {"bytes call raises",
       &B::call_bytes,
       "korva_probe",
       "raise_surrogate",
       {kBytes, kStr},
       "py_call_bytes: call failed: ValueError: a\xef\xbf\xbd"
       "b"},
      {"wrong arity",
       &B::call_any,
       "korva_probe",
       "returns",
       {},
       "py_call_any: call failed: TypeError: returns() missing 1 required positional argument: "
       "'value'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> args{load(c.module, c.attribute)};
    for (int kind : c.extra) args.push_back(make_argument(kind));
    CallOutcome outcome = call(bridge().*c.fn, args);
    EXPECT_TRUE(outcome.threw_runtime_error);
    EXPECT_EQ(outcome.error, c.text);
    EXPECT_FALSE(PyGILState_Check());
    EXPECT_EQ(eval_python("__import__('sys').exc_info()[0]"), "None");
  }
}

TEST_F(ExportsTest, LoadFailuresNameTheModuleAndAttribute) {
  struct Case {
    const char* module;
    const char* attribute;
    const char* text;
  };
  const Case cases[] = {
      {"korva_no_such_module", "f",
       "py_load_callable: cannot import module 'korva_no_such_module': ModuleNotFoundError: No "
       "module named 'korva_no_such_module'"},
      {"korva_probe", "missing",
       "py_load_callable: 'missing' not found in module 'korva_probe': AttributeError: module "
       "'korva_probe' has no attribute 'missing'"},
      {"os", "path.join",
       "py_load_callable: 'path.join' not found in module 'os': AttributeError: module 'os' has "
       "no attribute 'path.join'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CallOutcome outcome =
        call(bridge().load_callable, {str_value(c.module), str_value(c.attribute)});
    EXPECT_TRUE(outcome.threw_runtime_error);
    EXPECT_EQ(outcome.error, c.text);
  }
  // A dotted module name imports the package chain and yields the innermost module; a
  // non-callable attribute loads (it fails only when called).
  CallOutcome joined = call(bridge().load_callable, {str_value("os.path"), str_value("join")});
  ASSERT_EQ(joined.error, "");
  ASSERT_EQ(call(bridge().call_any, {load("korva_probe", "seen"), joined.result}).error, "");
  EXPECT_EQ(eval_python("__import__('korva_probe').last[0] is __import__('os').path.join"), "True");
  EXPECT_EQ(load("korva_probe", "not_callable").tag(), KORVA_TAG_CUSTOM_TYPE);
}

TEST_F(ExportsTest, HandleDroppedWithoutTheLockIsFreedAtTheNextEntry) {
  CallOutcome token = call(bridge().call_any, {load("korva_probe", "make_token")});
  ASSERT_EQ(token.error, "");
  const std::string alive = "__import__('korva_probe').token_ref() is None";
  ASSERT_EQ(eval_python(alive), "False");

  // A runtime thread that never entered the bridge drops the last copy.
  Value last_copy = std::move(token.result);
  auto dropper = korva::thread::spawn(
      "dropper", korva::thread::kRuntimeStackSize,
      [held = std::move(last_copy)]() mutable { Value gone = std::move(held); });
  ASSERT_TRUE(dropper.has_value());
  dropper->join();
  // Holding the lock outside the bridge does not free it ...
  EXPECT_EQ(eval_python(alive), "False");
  // ... the next entry into the bridge, on any thread, does.
  ASSERT_EQ(call(bridge().call_any, {load("korva_probe", "returns_none")}).error, "");
  EXPECT_EQ(eval_python(alive), "True");
}

// Python code that reaches the exports through ctypes, as a Python node calling back into a
// plug-in does: `nested_cdll` and `nested_pydll` (run through py_call_bytes_cm) load
// math.sqrt and call it on 9.0, the two handles coming back as the bytes of their values;
// `attempt(kind, case)` makes a call that fails and keeps what Python saw in
// `outcome`: the exception's type, its cause's type, and the text. `kind` is "cdll" (ctypes
// gives the lock away around the call) or "pydll" (it keeps it).
std::string ctypes_probe() {
  return std::string(R"(
import ctypes
class KV(ctypes.Structure):
    _fields_ = [('tag', ctypes.c_uint8), ('byte1', ctypes.c_uint8), ('bytes2', ctypes.c_uint16),
                ('bytes4', ctypes.c_uint32), ('bytes8', ctypes.c_uint64), ('bytes16', ctypes.c_uint64)]
keep = []
def text_value(s):
    data = s.encode()
    block = ctypes.create_string_buffer(16 + len(data))
    ctypes.memmove(block, bytes((ctypes.c_uint64 * 2)(1, 1)), 16)
    ctypes.memmove(ctypes.addressof(block) + 16, data, len(data))
    keep.append(block)
    return KV(16, 0, 0, 0, ctypes.addressof(block), len(data))
libs = {}
for kind, opener in (('pydll', ctypes.PyDLL), ('cdll', ctypes.CDLL)):
    lib = opener(')") +
         KORVA_BRIDGE_PATH + R"(')
    for name in ('py_load_callable_cm', 'py_call_any_cm'):
        getattr(lib, name).restype = KV
        getattr(lib, name).argtypes = [ctypes.POINTER(KV), ctypes.c_uint64]
    libs[kind] = lib
def nested(kind, data, meta):
    lib = libs[kind]
    handle = lib.py_load_callable_cm((KV * 2)(text_value('math'), text_value('sqrt')), 2)
    nine = KV(10, 0, 0, 0, int.from_bytes(ctypes.c_double(9.0), 'little'), 0)
    result = lib.py_call_any_cm((KV * 2)(handle, nine), 2)
    return bytes(handle) + bytes(result)
def nested_cdll(data, meta):
    return nested('cdll', data, meta)
def nested_pydll(data, meta):
    return nested('pydll', data, meta)
outcome = None
def attempt(kind, case):
    global outcome
    lib = libs[kind]
    try:
        if case == 'import':
            lib.py_load_callable_cm((KV * 2)(text_value('korva_no_such_module'), text_value('f')), 2)
        else:
            lib.py_call_any_cm((KV * 1)(KV(24, 0, 0, 0, 0, 0)), 1)
        outcome = 'returned'
    except Exception as e:
        c = e.__cause__
        outcome = '%s|%s|%s' % (type(e).__name__, type(c).__name__ if c is not None else '',
                                c if c is not None else e)
    del keep[:]
)";
}

// The handles two nested calls returned as bytes; they now belong to the caller. The
// second holds sqrt(9.0).
void expect_nested_result(const CallOutcome& outcome) {
  ASSERT_EQ(outcome.error, "");
  const KorvaBytesBlock* block = korva_value_bytes_block(&outcome.result.get());
  ASSERT_EQ(block->length, 2 * sizeof(KorvaValue));
  KorvaValue raw[2];
  std::memcpy(raw, block->data, sizeof raw);
  Value handle(raw[0]);
  Value root(raw[1]);
  ASSERT_EQ(call(embedded_bridge().call_any, {load("korva_probe", "seen"), root}).error, "");
  EXPECT_EQ(eval_python("repr(__import__('korva_probe').last)"), "(3.0,)");
}

// Python code reached from an export calls the bridge again through ctypes. Through CDLL
// ctypes gives the interpreter lock away for the call, so the nested entry runs on a thread
// that is inside the bridge but does not hold the lock; through PyDLL it keeps the lock.
TEST_F(ExportsTest, NestedEntryTakesTheLockOnlyWhenTheThreadGaveItAway) {
  testing::define_module("korva_probe_ctypes", ctypes_probe());
  for (const char* kind : {"cdll", "pydll"}) {
    SCOPED_TRACE(kind);
    expect_nested_result(
        call(bridge().call_bytes, {load("korva_probe_ctypes", std::string("nested_") + kind),
                                   bytes_value(""), str_value("")}));
    EXPECT_FALSE(PyGILState_Check());
  }
}

// A failing export entered from Python code must not unwind its C++ exception through
// ctypes and the interpreter: the caller gets a Python exception with the failure text,
// and the thread goes on calling the bridge. At the top level the exception stays C++.
TEST_F(ExportsTest, FailuresOfNestedEntriesBecomePythonExceptions) {
#if defined(__SANITIZE_ADDRESS__)
  // Once ctypes' foreign-call machinery has run in this process, LeakSanitizer's tracer
  // crashes when it stops the threads for its check (seen under ctest, at every run). The
  // check runs here instead, before ctypes is loaded; the one at exit is then skipped, so
  // this process reports the leaks made up to here only. AddressSanitizer still checks every
  // access of the test.
  __lsan_do_leak_check();
#endif
  testing::define_module("korva_probe_ctypes", ctypes_probe());
  const struct {
    const char* kind;
    const char* raised;  // exception type, cause type
  } kinds[] = {{"pydll", "RuntimeError|"}, {"cdll", "SystemError|RuntimeError"}};
  const struct {
    const char* name;
    std::vector<Value> top_level_args;
    std::string text;
  } cases[] = {
      {"import",
       {str_value("korva_no_such_module"), str_value("f")},
       "py_load_callable: cannot import module 'korva_no_such_module': ModuleNotFoundError: No "
       "module named 'korva_no_such_module'"},
      {"args",
       {Value(korva_value_none())},
       "py_call_any: args[0] must be CmTypes::Any (callable handle)"},
  };
  const Value attempt = load("korva_probe_ctypes", "attempt");
  constexpr int kRepeats = 100;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    for (const auto& k : kinds) {
      for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << k.kind << " " << c.name << " repeat " << repeat);
        CallOutcome outcome =
            call(bridge().call_any, {attempt, str_value(k.kind), str_value(c.name)});
        ASSERT_EQ(outcome.error, "");
        ASSERT_EQ(eval_python("__import__('korva_probe_ctypes').outcome"),
                  std::string(k.raised) + "|" + c.text);
        // The next ordinary calls on this thread work.
        const Value sqrt = load("math", "sqrt");
        ASSERT_EQ(call(bridge().call_any, {sqrt, Value(korva_value_f64(16.0))}).error, "");
        ASSERT_EQ(call(bridge().call_any, {load("korva_probe", "seen"), sqrt}).error, "");
        ASSERT_EQ(last(), "(<built-in function sqrt>,)");
        EXPECT_FALSE(PyGILState_Check());
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeFn fn = std::string(c.name) == "import" ? bridge().load_callable : bridge().call_any;
    CallOutcome top = call(fn, c.top_level_args);
    EXPECT_TRUE(top.threw_runtime_error);
    EXPECT_EQ(top.error, c.text);
  }
}

constexpr char kSubinterpreterProbeVariable[] = "KORVA_BRIDGE_TEST_SUBINTERPRETER_PROBE";

// Runs only inside a child started by LockTestAfterASubinterpreter: once a sub-interpreter
// has existed, PyGILState_Check answers 1 on every thread for the rest of the process.
[[maybe_unused]] const bool kSubinterpreterProbe = test_support::register_child_test(
    "SubinterpreterProbe", "ChildProcessOnly", kSubinterpreterProbeVariable, [] {
      embedded_bridge();
      run_python("import _xxsubinterpreters as s\ns.destroy(s.create())\n");
      ASSERT_TRUE(PyGILState_Check()) << "the lock-state check is still on";
      testing::define_module("korva_probe", kProbe);
      testing::define_module("korva_probe_ctypes", ctypes_probe());
      // The nested entry runs with the lock given away by ctypes.CDLL.
      for (int i = 0; i < 3; ++i) {
        expect_nested_result(
            call(embedded_bridge().call_bytes,
                 {load("korva_probe_ctypes", "nested_cdll"), bytes_value(""), str_value("")}));
      }
    });

TEST(LockTestAfterASubinterpreter, NestedEntryStillTakesTheLock) {
  const auto child = test_util::run_process(
      {"/proc/self/exe", "--gtest_filter=SubinterpreterProbe.ChildProcessOnly"},
      {{kSubinterpreterProbeVariable, "1"}});
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_status(), 0) << child.out << child.err;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

}  // namespace
}  // namespace korva::python_bridge
