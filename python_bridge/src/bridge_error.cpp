/*
 * Turns failures into BridgeError exceptions and Python exceptions into plain text. The fail
 * functions all end in one throw, and the one for API calls has the interpreter print its pending
 * exception first. The text path takes the exception out of the interpreter, then joins its type
 * name and message; lookups that fail on the way clear their own error, so they leave no new
 * exception behind.
 */
#include "bridge_error.hpp"

#include <string_view>
#include <utility>

#include "py_ref.hpp"

namespace korva::python_bridge {

namespace {

// Encodes one code point in one to four bytes. U+20AC takes the three-byte branch and becomes E2
// 82 AC; a lone surrogate becomes U+FFFD, that is EF BF BD.
void append_utf8(std::string& out, Py_UCS4 c) {
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // a lone surrogate has no UTF-8 form
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Falls back to the C-level tp_name when `__qualname__` is missing or is not a str.
std::string type_qualname(PyObject* type) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  if (name && PyUnicode_Check(name.get())) return utf8_lossy(name.get());
  PyErr_Clear();
  return PyType_Check(type) ? std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name)
                            : std::string("<unknown>");
}

}  // namespace

void fail(std::string text) { throw BridgeError(std::move(text)); }

void fail_out_of_bounds(std::size_t len, std::size_t index) {
  fail("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
       std::to_string(index));
}

void fail_api_call() {
  PyErr_Print();
  fail("Python API call failed");
}

std::string utf8_lossy(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
    return std::string(utf8, static_cast<std::size_t>(size));
  }
  // The strict encoder has left its exception pending; it is cleared before the text is re-encoded
  // one code point at a time.
  PyErr_Clear();
  std::string out;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  out.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) append_utf8(out, PyUnicode_READ(kind, data, i));
  return out;
}

std::string take_exception_text() {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  if (raw_type == nullptr) {
    Py_XDECREF(raw_value);
    Py_XDECREF(raw_traceback);
    raw_type = Py_NewRef(PyExc_SystemError);
    raw_value = PyUnicode_FromString("attempted to fetch exception but none was set");
    raw_traceback = nullptr;
  }
  // A fetched value may still be null or a bare argument instead of an exception instance.
  // Normalizing can replace all three pointers, so the PyRefs take ownership only afterwards.
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  PyRef type = PyRef::steal(raw_type);
  PyRef value = PyRef::steal(raw_value);
  PyRef traceback = PyRef::steal(raw_traceback);

  std::string text = type_qualname(type.get());
  text += ": ";
  PyRef str = PyRef::steal(value ? PyObject_Str(value.get()) : nullptr);
  if (str) {
    text += utf8_lossy(str.get());
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

}  // namespace korva::python_bridge
