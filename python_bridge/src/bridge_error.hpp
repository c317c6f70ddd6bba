// Failures of the bridge's exports. An export that cannot produce its result throws
// `BridgeError`, a `std::runtime_error` whose text is the failure message; the runtime's
// worker catches `std::exception` around every node function and reports that text. The
// helpers here also turn a pending Python exception into the one-line text the messages
// embed ("<type qualname>: <str(exception)>"), without a traceback.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace korva::python_bridge {

class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(std::string text);

// "index out of bounds: the len is <len> but the index is <index>".
[[noreturn]] void fail_out_of_bounds(std::size_t len, std::size_t index);

// An object constructor of the interpreter returned null: the pending exception is printed
// with PyErr_Print (the interpreter's own report) and the call fails "Python API call failed".
// Needs the interpreter lock.
[[noreturn]] void fail_api_call();

// Takes (and so clears) the pending Python exception and formats it as
// "<qualname of its type>: <str() of it>". With nothing pending it reports the SystemError
// "attempted to fetch exception but none was set"; a str() that raises reads
// "<exception str() failed>". Needs the interpreter lock.
std::string take_exception_text();

// UTF-8 form of a Python str. Characters UTF-8 cannot carry (lone surrogates) become
// U+FFFD instead of failing, so any exception message can be shown. Needs the lock.
std::string utf8_lossy(PyObject* text);

}  // namespace korva::python_bridge
