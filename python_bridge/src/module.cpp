#include "module.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>

#include "bridge_error.hpp"
#include "exports.hpp"
#include "interpreter_guard.hpp"
#include "korva/types/utf8.hpp"
#include "py_ref.hpp"

namespace korva::python_bridge {

namespace {

// Interpreter API version the module definition is created for.
constexpr int kPythonApiVersion = 1013;

constexpr char kModuleDoc[] =
    "Python import entry point of the korva Python bridge.\n"
    "\n"
    "The runtime executable normally opens this library directly with the dynamic loader and "
    "calls its node functions; the packaging also installs it as this importable extension "
    "module. The module declares that it does not need the interpreter lock, so importing it "
    "into a free-threaded interpreter does not switch the lock back on: the bridge's only "
    "shared state is its set-once start-up flag and the per-value handles the runtime owns.";

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "korva_python_bridge",
    kModuleDoc,
    0,        // no per-module state
    nullptr,  // no methods
    nullptr,  // no slots: single-phase initialisation
    nullptr,
    nullptr,
    nullptr,
};

// Both are touched only by the module initialisation, which runs under the interpreter lock.
PyObject* g_module = nullptr;
std::int64_t g_interpreter_id = -1;

// The set-once start-up flag of the process: the first caller writes the lines, concurrent
// callers wait until they are written, later ones pass straight through.
std::once_flag g_startup_once;

void write_startup_lines() {
  if (const char* value = std::getenv("KORVA_PY_SUBINTERPRETERS");
      value != nullptr && utf8::is_valid(value)) {
    std::fputs(
        "korva-python-bridge: KORVA_PY_SUBINTERPRETERS requested but not yet implemented; "
        "falling back to tier 1\n",
        stderr);
  }
  std::fputs(
      "korva-python-bridge: tier 1 \u2014 standard GIL (NumPy/BLAS ops release GIL; use "
      "python3.13t for tier 3)\n",
      stderr);
  std::fflush(stderr);
}

// Returns a new reference to the module, or null with a Python exception set.
PyObject* init_module() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (g_interpreter_id != -1 && g_interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "korva_python_bridge does not support sub-interpreters: it was first "
                    "imported by another interpreter of this process");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);
  // Only a successful initialisation binds the module to its interpreter.

  PyObject* module = PyModule_Create2(&g_module_def, kPythonApiVersion);
  if (module == nullptr) return nullptr;
#ifdef Py_GIL_DISABLED
  if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
#endif
  g_module = Py_NewRef(module);  // the cache keeps its own reference for the process
  g_interpreter_id = id;
  return module;
}

}  // namespace

void run_startup_once() { std::call_once(g_startup_once, write_startup_lines); }

}  // namespace korva::python_bridge

extern "C" {

KORVA_BRIDGE_EXPORT PyObject* PyInit_korva_python_bridge(void) {
  using namespace korva::python_bridge;
  AttachedScope scope;
  try {
    PyObject* module = init_module();
    if (module != nullptr) scope.drain();
    return module;
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "korva_python_bridge: module initialisation failed");
  }
  return nullptr;
}

KORVA_BRIDGE_EXPORT std::uint32_t korva_python_bridge_abi(void) {
  return korva::python_bridge::kAbiWord;
}

KORVA_BRIDGE_EXPORT std::uint32_t korva_abi_version(void) {
  return korva::python_bridge::kInterfaceVersion;
}

}  // extern "C"
