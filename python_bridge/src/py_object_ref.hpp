// `PyObjectRef`: the boxed value inside a `CustomType` handle that holds a Python object.
// Exports return such handles (a loaded callable, a call's result) and take them back as
// callables or arguments; in between the runtime copies and drops them like any other value,
// on any thread and without the interpreter lock. The box's destroy entry therefore goes
// through `release_reference`, which defers the decrement when the lock is not held.
//
// Reading a handle: `CustomType` payloads are checked under their shared lock word,
// `AnyHeld` through the direct pointer without it. A box of another type is refused with
// the slot text; a refused `CustomType` also prints the downcast line on standard output.
#pragma once

#include <string_view>

#include "korva/plugin.h"
#include "py_ref.hpp"

namespace korva::python_bridge {

// The box's value pointer is the object itself and the table's size is 0: the box owns one
// strong reference and no memory of its own, which saves a second allocation per handle
// (a handle is made for every call result).
struct PyObjectRef {
  static PyObject* object_of(const KorvaBoxed& boxed) noexcept {
    return static_cast<PyObject*>(boxed.value);
  }
};

inline constexpr std::string_view kPyObjectRefTypeName = "korva::python_bridge::PyObjectRef";
// Name of the type-erased slot every handle payload stores (the same for every handle).
inline constexpr std::string_view kBoxedSlotTypeName = "KorvaBoxed";

// Which reader asks: the texts of a refused handle name it.
enum class SlotRole { kCallable, kArgument };

// A new CustomType handle (one holder, unlocked) that takes over `object`'s reference.
KorvaValue make_handle(PyRef object);

// A new reference to the object a handle holds. Needs an InterpreterGuard.
PyRef held_object(const KorvaValue& value, SlotRole role);

// Whether the value's variant can carry a callable (CustomType or AnyHeld).
inline bool is_handle(const KorvaValue& value) noexcept {
  return value.tag == KORVA_TAG_CUSTOM_TYPE || value.tag == KORVA_TAG_ANY_HELD;
}

}  // namespace korva::python_bridge
