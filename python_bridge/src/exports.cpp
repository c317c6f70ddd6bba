#include "exports.hpp"

#include <string>
#include <string_view>

#include "bridge_error.hpp"
#include "convert.hpp"
#include "interpreter_guard.hpp"
#include "module.hpp"
#include "py_object_ref.hpp"
#include "py_ref.hpp"

namespace korva::python_bridge {

namespace {

std::string_view text_of(const KorvaValue& value) {
  std::size_t length = 0;
  const char* text = korva_value_text(&value, &length);
  return {text, length};
}

PyRef new_str(std::string_view text) {
  PyObject* created =
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (created == nullptr) fail_api_call();
  return PyRef::steal(created);
}

PyRef new_tuple(Py_ssize_t size) {
  PyObject* created = PyTuple_New(size);
  if (created == nullptr) fail_api_call();
  return PyRef::steal(created);
}

void require_callable(const KorvaValue* args, std::uint64_t count, std::string_view export_name) {
  if (count == 0) fail_out_of_bounds(0, 0);
  if (!is_handle(args[0])) {
    fail(std::string(export_name) + ": args[0] must be CmTypes::Any (callable handle)");
  }
}

// Converted values of args[first..count), None values left out, as a new tuple or list.
template <bool kList>
PyRef convert_rest(const KorvaValue* args, std::uint64_t first, std::uint64_t count) {
  Py_ssize_t kept = 0;
  for (std::uint64_t i = first; i < count; ++i) kept += args[i].tag != KORVA_TAG_NONE;
  PyObject* created = kList ? PyList_New(kept) : PyTuple_New(kept);
  if (created == nullptr) fail_api_call();
  // Both start with null items, which their deallocation skips, so a conversion that fails
  // half-way releases exactly the objects converted before it.
  PyRef sequence = PyRef::steal(created);
  Py_ssize_t position = 0;
  for (std::uint64_t i = first; i < count; ++i) {
    if (args[i].tag == KORVA_TAG_NONE) continue;
    PyObject* item = cm_to_py(args[i]).release();
    if constexpr (kList) {
      PyList_SET_ITEM(sequence.get(), position++, item);
    } else {
      PyTuple_SET_ITEM(sequence.get(), position++, item);
    }
  }
  return sequence;
}

PyRef call(const PyRef& callable, const PyRef& arguments, std::string_view export_name) {
  PyObject* result = PyObject_Call(callable.get(), arguments.get(), nullptr);
  if (result == nullptr) {
    fail(std::string(export_name) + ": call failed: " + take_exception_text());
  }
  return PyRef::steal(result);
}

// Runs one export. Entered from the runtime (attach depth 0), a failure leaves as the C++
// exception the runtime's worker catches. Entered from Python code that an export runs
// (through ctypes), the exception would unwind through libffi, _ctypes and the eval loop,
// which are not built for it: their clean-up is skipped and the thread's frame state points
// into the unwound stack, so the next bridge call on the thread crashed. There the failure
// becomes a Python RuntimeError with the same text and the export returns None: a PyDLL
// caller sees the RuntimeError, a CDLL caller the SystemError CPython raises for a result
// returned with an exception set, caused by it.
template <KorvaValue (*kExport)(const KorvaValue*, std::uint64_t)>
KorvaValue at_boundary(const KorvaValue* args, std::uint64_t count) {
  if (attach_depth() == 0) return kExport(args, count);
  const auto raise = [](const char* text) noexcept {
    // The export's own guard is gone; the caller may have given the lock away (CDLL).
    const PyGILState_STATE state = PyGILState_Ensure();
    PyErr_SetString(PyExc_RuntimeError, text);
    PyGILState_Release(state);
  };
  try {
    return kExport(args, count);
  } catch (const std::exception& error) {
    raise(error.what());
  } catch (...) {
    raise("unknown C++ exception");
  }
  return korva_value_none();
}

KorvaValue load_callable(const KorvaValue* args, std::uint64_t count) {
  run_startup_once();
  if (count == 0) fail_out_of_bounds(0, 0);
  if (args[0].tag != KORVA_TAG_STRING) {
    fail("py_load_callable: args[0] must be String (module name)");
  }
  if (count == 1) fail_out_of_bounds(1, 1);
  if (args[1].tag != KORVA_TAG_STRING) {
    fail("py_load_callable: args[1] must be String (function name)");
  }
  const std::string_view module_name = text_of(args[0]);
  const std::string_view attribute_name = text_of(args[1]);

  InterpreterGuard guard;
  PyRef module;
  {
    PyRef name = new_str(module_name);
    module = PyRef::steal(PyImport_Import(name.get()));
  }
  if (!module) {
    fail("py_load_callable: cannot import module '" + std::string(module_name) +
         "': " + take_exception_text());
  }
  PyRef attribute;
  {
    PyRef name = new_str(attribute_name);
    attribute = PyRef::steal(PyObject_GetAttr(module.get(), name.get()));
  }
  if (!attribute) {
    fail("py_load_callable: '" + std::string(attribute_name) + "' not found in module '" +
         std::string(module_name) + "': " + take_exception_text());
  }
  return make_handle(std::move(attribute));
}

KorvaValue call_any(const KorvaValue* args, std::uint64_t count) {
  require_callable(args, count, "py_call_any");
  InterpreterGuard guard;
  PyRef callable = held_object(args[0], SlotRole::kCallable);
  PyRef result;
  {
    PyRef arguments = convert_rest<false>(args, 1, count);
    result = call(callable, arguments, "py_call_any");
  }
  return make_handle(std::move(result));
}

KorvaValue call_void(const KorvaValue* args, std::uint64_t count) {
  if (count < 2) fail("py_call_void: need at least 2 args (callable, first_arg)");
  require_callable(args, count, "py_call_void");
  InterpreterGuard guard;
  PyRef callable = held_object(args[0], SlotRole::kCallable);
  PyRef first = cm_to_py(args[1]);
  PyRef rest = convert_rest<true>(args, 2, count);
  {
    PyRef arguments = new_tuple(2);
    PyTuple_SET_ITEM(arguments.get(), 0, first.release());
    PyTuple_SET_ITEM(arguments.get(), 1, rest.release());
    call(callable, arguments, "py_call_void");  // the result is released at once
  }
  return korva_value_none();
}

KorvaValue call_bytes(const KorvaValue* args, std::uint64_t count) {
  require_callable(args, count, "py_call_bytes");
  if (count == 1) fail_out_of_bounds(1, 1);
  if (args[1].tag != KORVA_TAG_BYTES) fail("py_call_bytes: args[1] must be CmTypes::Bytes");
  if (count == 2) fail_out_of_bounds(2, 2);
  if (args[2].tag != KORVA_TAG_STRING) {
    fail("py_call_bytes: args[2] must be CmTypes::String (metadata)");
  }
  InterpreterGuard guard;
  PyRef callable = held_object(args[0], SlotRole::kCallable);
  PyRef result;
  {
    const KorvaBytesBlock* payload = korva_value_bytes_block(&args[1]);
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload->data),
                                                static_cast<Py_ssize_t>(payload->length));
    if (bytes == nullptr) fail_api_call();
    PyRef data = PyRef::steal(bytes);
    PyRef metadata = new_str(text_of(args[2]));
    PyRef arguments = new_tuple(2);
    PyTuple_SET_ITEM(arguments.get(), 0, data.release());
    PyTuple_SET_ITEM(arguments.get(), 1, metadata.release());
    result = call(callable, arguments, "py_call_bytes");
  }
  if (!PyBytes_Check(result.get())) fail("py_call_bytes: function must return bytes");
  return korva_value_bytes_copy(PyBytes_AS_STRING(result.get()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(result.get())));
}

}  // namespace

}  // namespace korva::python_bridge

using namespace korva::python_bridge;

extern "C" {

KorvaValue py_load_callable_cm(const KorvaValue* args, std::uint64_t count) {
  return at_boundary<load_callable>(args, count);
}

KorvaValue py_call_any_cm(const KorvaValue* args, std::uint64_t count) {
  return at_boundary<call_any>(args, count);
}

KorvaValue py_call_void_cm(const KorvaValue* args, std::uint64_t count) {
  return at_boundary<call_void>(args, count);
}

KorvaValue py_call_bytes_cm(const KorvaValue* args, std::uint64_t count) {
  return at_boundary<call_bytes>(args, count);
}

}  // extern "C"
