// Test support: embeds the interpreter the way the executable does (initialise it, give the
// lock away) and opens the built bridge library with dlopen, so tests call the exports
// exactly as the runtime does. Also small helpers to own values, hold the interpreter lock
// and run Python snippets. Used by the bridge's tests and benchmark only.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korva/plugin.h"

#if defined(__SANITIZE_ADDRESS__)
// The embedded interpreter is never finalised (the executable ends with _exit as well), and
// objects it keeps in its own mmap'ed arenas hold the only pointers to much of its malloc'ed
// memory, which LeakSanitizer cannot see. Allocations made by the interpreter itself are
// therefore not leaks of ours; those of the bridge and the value model are still reported.
extern "C" inline __attribute__((used, visibility("default"))) const char*
__lsan_default_suppressions() {
  return "leak:libpython3.\n";
}
// Keeps standard error exactly what the process wrote (the start-up lines are compared).
extern "C" inline __attribute__((used, visibility("default"))) const char*
__lsan_default_options() {
  return "print_suppressions=0";
}
#endif

namespace korva::python_bridge::testing {

using NodeFn = KorvaValue (*)(const KorvaValue*, std::uint64_t);
using WordFn = std::uint32_t (*)();
using InitFn = PyObject* (*)();

struct Bridge {
  void* library = nullptr;
  InitFn py_init = nullptr;
  WordFn abi = nullptr;
  WordFn abi_version = nullptr;
  NodeFn load_callable = nullptr;
  NodeFn call_any = nullptr;
  NodeFn call_void = nullptr;
  NodeFn call_bytes = nullptr;
};

template <class Fn>
Fn resolve(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "bridge export %s missing: %s\n", name, dlerror());
    std::abort();
  }
  return reinterpret_cast<Fn>(symbol);
}

// Opens the bridge without touching the interpreter (the interface words need none).
inline const Bridge& bridge_library() {
  static const Bridge bridge = [] {
    Bridge b;
    b.library = dlopen(KORVA_BRIDGE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (b.library == nullptr) {
      std::fprintf(stderr, "cannot open %s: %s\n", KORVA_BRIDGE_PATH, dlerror());
      std::abort();
    }
    b.py_init = resolve<InitFn>(b.library, "PyInit_korva_python_bridge");
    b.abi = resolve<WordFn>(b.library, "korva_python_bridge_abi");
    b.abi_version = resolve<WordFn>(b.library, "korva_abi_version");
    b.load_callable = resolve<NodeFn>(b.library, "py_load_callable_cm");
    b.call_any = resolve<NodeFn>(b.library, "py_call_any_cm");
    b.call_void = resolve<NodeFn>(b.library, "py_call_void_cm");
    b.call_bytes = resolve<NodeFn>(b.library, "py_call_bytes_cm");
    return b;
  }();
  return bridge;
}

// Starts the interpreter once for the process, releases its lock as `main` does before the
// runtime's workers start, and returns the opened bridge.
inline const Bridge& embedded_bridge() {
  static const bool started = [] {
    Py_InitializeEx(0);
    PyEval_SaveThread();
    return true;
  }();
  (void)started;
  return bridge_library();
}

// Holds the interpreter lock for test code that inspects Python state directly.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Runs Python statements in __main__; a failure is reported as a test failure.
inline void run_python(const std::string& code) {
  Gil gil;
  if (PyRun_SimpleString(code.c_str()) != 0) ADD_FAILURE() << "Python code failed:\n" << code;
}

// str() of a Python expression evaluated in __main__ ("<error: ...>" when it raises).
inline std::string eval_python(const std::string& expression) {
  Gil gil;
  PyObject* main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* result = PyRun_String(expression.c_str(), Py_eval_input, main_dict, main_dict);
  if (result == nullptr) {
    PyErr_Clear();
    return "<error: " + expression + ">";
  }
  PyObject* text = PyObject_Str(result);
  Py_DECREF(result);
  if (text == nullptr) {
    PyErr_Clear();
    return "<error: str>";
  }
  std::string out = PyUnicode_AsUTF8(text);
  Py_DECREF(text);
  return out;
}

// One owned value, released when it goes (as the runtime releases node results).
class Value {
 public:
  Value() : value_(korva_value_none()) {}
  explicit Value(KorvaValue value) : value_(value) {}
  Value(const Value& other) : value_(korva_value_copy(&other.value_)) {}
  Value(Value&& other) noexcept : value_(std::exchange(other.value_, korva_value_none())) {}
  Value& operator=(Value other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~Value() { korva_value_release(&value_); }

  const KorvaValue& get() const { return value_; }
  std::uint8_t tag() const { return value_.tag; }

 private:
  KorvaValue value_;
};

inline Value str_value(std::string_view text) {
  return Value(korva_value_string(text.data(), text.size()));
}

inline Value bytes_value(std::string_view bytes) {
  return Value(korva_value_bytes_copy(bytes.data(), bytes.size()));
}

// Argument runs are laid out as the runtime passes them: contiguous 24-byte values.
inline std::vector<KorvaValue> run_of(const std::vector<Value>& values) {
  std::vector<KorvaValue> run;
  run.reserve(values.size());
  for (const Value& v : values) run.push_back(v.get());  // borrowed, as the caller's args
  return run;
}

struct CallOutcome {
  Value result;
  std::string error;  // empty on success
  bool threw_runtime_error = false;
};

// Calls an export the way the runtime's worker does: catching std::exception.
inline CallOutcome call(NodeFn fn, const std::vector<Value>& args) {
  std::vector<KorvaValue> run = run_of(args);
  CallOutcome outcome;
  try {
    outcome.result = Value(fn(run.data(), run.size()));
  } catch (const std::runtime_error& error) {
    outcome.error = error.what();
    outcome.threw_runtime_error = true;
  } catch (const std::exception& error) {
    outcome.error = error.what();
  }
  return outcome;
}

// A handle to `module.attribute` through the bridge; fails the test when it cannot load.
inline Value load(std::string_view module, std::string_view attribute) {
  CallOutcome loaded =
      call(embedded_bridge().load_callable, {str_value(module), str_value(attribute)});
  EXPECT_EQ(loaded.error, "");
  return loaded.result;
}

}  // namespace korva::python_bridge::testing

namespace korva::python_bridge::testing {

// Registers a module named `name` whose body is `source`, so py_load_callable_cm can import
// it (the import is served from sys.modules).
inline void define_module(const std::string& name, const std::string& source) {
  run_python(
      "import sys, types\n"
      "_m = types.ModuleType('" +
      name +
      "')\n"
      "exec(compile(" +
      std::string("r'''") + source + "''', '" + name +
      "', 'exec'), _m.__dict__)\n"
      "sys.modules['" +
      name +
      "'] = _m\n"
      "del _m\n");
}

}  // namespace korva::python_bridge::testing
