// `PyRef`: one owned strong reference to a Python object, released when the holder goes.
// Every object the bridge creates or looks up while it works is held in one, so that a
// failure unwinding out of an export gives back exactly what it took. Only code that holds
// the interpreter lock (an `InterpreterGuard`) may create, copy or drop a non-empty `PyRef`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace korva::python_bridge {

class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  // Takes over a reference the interpreter handed out (a "new reference"); may be null.
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference of our own to an object someone else keeps alive (a "borrowed" one).
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Gives the reference to the caller, e.g. to a tuple slot that steals it.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace korva::python_bridge
