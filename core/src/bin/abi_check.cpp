/*
 * Packs a Python version into a 32-bit word, reads a word of the same layout out of a shared
 * library, and ends the process when the two differ. check_python_bridge_abi drives this:
 * executable_abi_word starts the interpreter and packs its version, check_library reports what the
 * library holds, and the switch on its kind either returns or exits with status 1. The two stream
 * functions at the end stand apart from the check and leave Python alone while no interpreter
 * runs. Work on Python objects happens between PyGILState_Ensure and PyGILState_Release.
 */
#include "bin/abi_check.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>

#include <charconv>
#include <cstdio>
#include <mutex>

#include "korva/types/utf8.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::abi_check {
namespace {

constexpr std::string_view kTarget = "main";

std::optional<std::uint32_t> small_number(std::string_view digits) noexcept {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars reports success even when it stops early, so "12a1" gives 12 and only the
  // comparison of `end` rejects it. The 255 limit keeps a part inside its field of the word: a
  // minor of 256 shifted by 16 would land in bit 24, the lowest bit of the major.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 255) {
    return std::nullopt;
  }
  return value;
}

// The loader's text as UTF-8, an invalid sequence shown as U+FFFD.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  // The loop has no step of its own; decode moves `i` past what it has read, also for an invalid
  // sequence.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::decode(text, i);
    utf8::append(out, c == utf8::kInvalid ? U'\uFFFD' : c);
  }
  return out;
}

void write_stderr(const std::string& text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::optional<PythonVersion> parse_python_version(std::string_view text) noexcept {
  // Without a blank, find gives npos and substr keeps the whole text. For "3.11.2 (main" the
  // number is "3.11.2", the rest after the first dot "11.2", and the minor "11".
  const std::string_view number = text.substr(0, text.find(' '));
  const auto first_dot = number.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = number.substr(first_dot + 1);
  const auto major = small_number(number.substr(0, first_dot));
  const auto minor = small_number(rest.substr(0, rest.find('.')));
  if (!major || !minor) return std::nullopt;
  return PythonVersion{*major, *minor};
}

std::uint32_t abi_word(PythonVersion version, bool free_threaded) noexcept {
  // The fields don't overlap as long as both parts fit 8 bits, which parse_python_version ensures.
  // Free-threaded 3.13 gives 0x03000000 | 0x000D0000 | 0x8000 = 0x030D8000.
  return (version.major << 24) | (version.minor << 16) | (free_threaded ? kFreeThreadedBit : 0u);
}

std::string abi_text(std::uint32_t word) { return fmt::format("0x{:08X}", word); }

std::string mismatch_text(std::uint32_t expected, std::uint32_t found) {
  const auto fields = [](std::uint32_t w) {
    // Undoes abi_word for whatever number a library returned, so the text may name no real Python:
    // 311 has no bit set from 15 upwards and prints as Python 0.0 (GIL_DISABLED=0).
    return fmt::format("Python {}.{} (GIL_DISABLED={})", w >> 24, (w >> 16) & 0xFF, (w >> 15) & 1);
  };
  return fmt::format(
      "korva: Python bridge ABI mismatch!\n"
      "  Binary expects: {}\n"
      "  Bridge reports: {}\n"
      "Rebuild the bridge with the same Python interpreter used to build this binary,\n"
      "or pass python_interpreter= matching the bridge's Python version to app.build().\n",
      fields(expected), fields(found));
}

void ensure_interpreter_started() noexcept {
  static std::once_flag started;
  std::call_once(started, [] {
    // An interpreter that was started elsewhere is left as it is, including who holds its lock.
    if (Py_IsInitialized()) return;
    Py_InitializeEx(0);
    // Initialising leaves this thread holding the interpreter lock. Without the release, a
    // PyGILState_Ensure on another thread would block.
    PyEval_SaveThread();
  });
}

std::uint32_t executable_abi_word() {
  ensure_interpreter_started();
  const PyGILState_STATE state = PyGILState_Ensure();
  const std::string version = Py_GetVersion();
  PyGILState_Release(state);
  const auto parsed = parse_python_version(version);
  if (!parsed) fatal("cannot read the embedded Python version from \"{}\"", version);
  return abi_word(*parsed, false);
}

LibraryCheck check_library(const std::string& path, std::uint32_t expected) {
  LibraryCheck result;
  if (path.empty()) {  // dlopen would hand back the executable's own symbol scope
    result.kind = LibraryCheck::Kind::kOpenFailed;
    result.error = "empty library path";
    return result;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    result.kind = LibraryCheck::Kind::kOpenFailed;
    // The loader's text is copied at once, because a later dl call may overwrite or free it.
    result.error = error != nullptr ? lossy_utf8(error)
                                    : std::string(
                                          "dlopen failed, but system did not report "
                                          "the error");
    return result;
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, kAbiSymbol);
  if (symbol == nullptr) {
    result.kind = LibraryCheck::Kind::kNoWord;
  } else {
    using AbiFn = std::uint32_t (*)();
    // dlsym carries no type, so the call is right only if the library defines the symbol with the
    // signature given beside kAbiSymbol.
    result.word = reinterpret_cast<AbiFn>(symbol)();
    result.kind =
        result.word == expected ? LibraryCheck::Kind::kVerified : LibraryCheck::Kind::kMismatch;
  }
  if (result.kind != LibraryCheck::Kind::kMismatch) ::dlclose(handle);
  return result;
}

void check_python_bridge_abi(const std::string& path) {
  const std::uint32_t expected = executable_abi_word();
  const LibraryCheck check = check_library(path, expected);
  switch (check.kind) {
    case LibraryCheck::Kind::kVerified:
      log::debug(kTarget, {{"abi", abi_text(check.word)}}, "Python bridge ABI verified");
      return;
    case LibraryCheck::Kind::kNoWord:
      return;
    case LibraryCheck::Kind::kOpenFailed:
      write_stderr(
          fmt::format("korva: failed to pre-load bridge dylib for ABI check: {}\n", check.error));
      // No break follows, so this case relies on exit_process not returning; otherwise control
      // would run on into the mismatch text.
      exit_process(1);
    case LibraryCheck::Kind::kMismatch:
      write_stderr(mismatch_text(expected, check.word));
      exit_process(1);
  }
}

void line_buffer_python_stdout() noexcept {
  if (!Py_IsInitialized()) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out != nullptr && out != Py_None) {
    PyObject* kwargs = Py_BuildValue("{s:O}", "line_buffering", Py_True);
    PyObject* reconfigure = PyObject_GetAttrString(out, "reconfigure");
    PyObject* done = nullptr;
    // Either pointer is null if its step failed, for instance when sys.stdout was replaced by an
    // object without `reconfigure`. Py_XDECREF accepts null, and the PyErr_Clear at the end drops
    // the pending exception before the lock is given back.
    if (kwargs != nullptr && reconfigure != nullptr) {
      PyObject* no_args = PyTuple_New(0);
      if (no_args != nullptr) done = PyObject_Call(reconfigure, no_args, kwargs);
      Py_XDECREF(no_args);
    }
    Py_XDECREF(done);
    Py_XDECREF(reconfigure);
    Py_XDECREF(kwargs);
  }
  PyErr_Clear();
  PyGILState_Release(state);
}

void flush_python_streams() noexcept {
  if (!Py_IsInitialized()) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    // A failed flush returns null and leaves an exception pending, which is cleared within the
    // loop so that it does not reach the pass for stderr.
    PyObject* done = PyObject_CallMethod(stream, "flush", nullptr);
    Py_XDECREF(done);
    PyErr_Clear();  // BrokenPipeError on a closed pipe changes nothing about the ending
  }
  PyGILState_Release(state);
}

}  // namespace korva::abi_check
