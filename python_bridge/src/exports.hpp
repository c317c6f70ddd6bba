// The seven symbols the bridge library exports, all with plain C names: the module entry
// point, the two interface words, and the four node functions graph nodes bind by name.
// The executable reaches them with dlopen/dlsym; this header gives their exact types.
//
// The node functions take the runtime's calling form: a run of `count` values owned by the
// caller, one value returned to it. A failure throws a std::runtime_error carrying the
// failure text, after every Python reference and the interpreter lock the call took have
// been given back. An export entered from Python code that another export runs on the same
// thread (a Python node calling back through ctypes) throws nothing: it sets a Python
// RuntimeError with the failure text and returns None.
#pragma once

#include <cstdint>

#include "korva/plugin.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define KORVA_BRIDGE_EXPORT __attribute__((visibility("default")))

extern "C" {

KORVA_BRIDGE_EXPORT PyObject* PyInit_korva_python_bridge(void);
KORVA_BRIDGE_EXPORT std::uint32_t korva_python_bridge_abi(void);
KORVA_BRIDGE_EXPORT std::uint32_t korva_abi_version(void);

// args[0] module name (String), args[1] attribute name (String): a handle holding the
// attribute. The first call of the process writes the start-up lines first.
KORVA_BRIDGE_EXPORT KorvaValue py_load_callable_cm(const KorvaValue* args, std::uint64_t count);
// args[0] callable handle, then its arguments (None values left out): a handle holding the
// result.
KORVA_BRIDGE_EXPORT KorvaValue py_call_any_cm(const KorvaValue* args, std::uint64_t count);
// args[0] callable handle, args[1] first argument (None passes Python None), then further
// values as one list (None values left out): calls callable(first, [rest...]), returns None.
KORVA_BRIDGE_EXPORT KorvaValue py_call_void_cm(const KorvaValue* args, std::uint64_t count);
// args[0] callable handle, args[1] Bytes, args[2] String: calls callable(bytes, str) and
// returns a copy of the bytes it returns.
KORVA_BRIDGE_EXPORT KorvaValue py_call_bytes_cm(const KorvaValue* args, std::uint64_t count);

}  // extern "C"
