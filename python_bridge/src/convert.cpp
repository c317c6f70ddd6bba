/*
 * Chooses a Python constructor by the value's tag and returns the object as an owning PyRef. New
 * objects pass through one null check that reports the interpreter's error, singletons are
 * borrowed, and held objects are delegated to held_object. A tag without a case is refused with
 * its number.
 */
#include "convert.hpp"

#include <cstdint>
#include <string>

#include "bridge_error.hpp"
#include "py_object_ref.hpp"

namespace korva::python_bridge {

namespace {

// Takes over the new reference of a constructor; null means that a Python exception is pending,
// which fail_api_call prints before it throws.
PyRef checked(PyObject* created) {
  if (created == nullptr) fail_api_call();
  return PyRef::steal(created);
}

}  // namespace

PyRef cm_to_py(const KorvaValue& value) {
  switch (value.tag) {
    case KORVA_TAG_BOOL:
      // True and False are shared singletons that were not created here, so they are borrowed, not
      // stolen.
      return PyRef::borrow(value.byte1 != 0 ? Py_True : Py_False);
    case KORVA_TAG_I8:
      // The signed cast restores the sign of the raw byte: 0x80 becomes -128, where the plain byte
      // would give 128.
      return checked(PyLong_FromLong(static_cast<std::int8_t>(value.byte1)));
    case KORVA_TAG_I16:
      return checked(PyLong_FromLong(static_cast<std::int16_t>(value.bytes2)));
    case KORVA_TAG_I32:
      return checked(PyLong_FromLong(static_cast<std::int32_t>(value.bytes4)));
    case KORVA_TAG_I64:
    case KORVA_TAG_ISIZE:
      static_assert(sizeof(long) == 8, "PyLong_FromLong must take every 64-bit value");
      return checked(PyLong_FromLong(static_cast<std::int64_t>(value.bytes8)));
    case KORVA_TAG_U8:
      return checked(PyLong_FromLong(value.byte1));
    case KORVA_TAG_U16:
      return checked(PyLong_FromLong(value.bytes2));
    case KORVA_TAG_U32:
      // A 64-bit long holds every U32, so 4294967295 stays positive.
      return checked(PyLong_FromLong(static_cast<long>(value.bytes4)));
    case KORVA_TAG_U64:
    case KORVA_TAG_USIZE:
      // Values from 2^63 up do not fit a signed long and need the unsigned constructor.
      return checked(PyLong_FromUnsignedLongLong(value.bytes8));
    case KORVA_TAG_F32:
      return checked(PyFloat_FromDouble(static_cast<double>(korva_value_get_f32(&value))));
    case KORVA_TAG_F64:
      return checked(PyFloat_FromDouble(korva_value_get_f64(&value)));
    case KORVA_TAG_STRING: {
      std::size_t length = 0;
      const char* text = korva_value_text(&value, &length);
      // The explicit length keeps embedded NUL characters. Decoding is strict, so invalid UTF-8
      // gives null and ends in `checked`.
      return checked(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length)));
    }
    case KORVA_TAG_BYTES: {
      const KorvaBytesBlock* block = korva_value_bytes_block(&value);
      return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(block->data),
                                               static_cast<Py_ssize_t>(block->length)));
    }
    case KORVA_TAG_NONE:
      return PyRef::borrow(Py_None);
    case KORVA_TAG_CUSTOM_TYPE:
    case KORVA_TAG_ANY_HELD:
      return held_object(value, SlotRole::kArgument);
    default:
      fail(
          "korva-python-bridge: cannot convert CmTypes variant to Python (discriminant "
          "Discriminant(" +
          std::to_string(static_cast<unsigned>(value.tag)) + "))");
  }
}

}  // namespace korva::python_bridge
