// `cm_to_py`: the Python object a value stands for when it is passed to a Python callable.
// Numbers keep their exact value (never through text), String and Bytes are copied into a
// new str/bytes, None is Python's None, and a handle passes its own object on unchanged, so
// a result of one call can be handed to the next. Kinds Python has no counterpart for
// (Char, 128-bit integers, complex numbers, vectors, graph references...) are refused.
#pragma once

#include "korva/plugin.h"
#include "py_ref.hpp"

namespace korva::python_bridge {

// A new reference; throws BridgeError for a kind that cannot be converted, or "Python API
// call failed" when the interpreter cannot build the object (text that is not UTF-8, out of
// memory). Needs an InterpreterGuard.
PyRef cm_to_py(const KorvaValue& value);

}  // namespace korva::python_bridge
