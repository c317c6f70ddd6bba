// The Python bridge pre-check of start-up: before the graph is loaded, the executable starts
// its embedded interpreter, opens the `--dylib` library once and, when the library exports
// the bridge's interface word, refuses to run with a bridge built for another Python. A
// plain plug-in library (no word) passes without a message. Used by `main` alone; it calls
// CPython, so it is built into `main` and its own tests, never into korva_core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korva::abi_check {

// The symbol the bridge exports: `uint32_t korva_python_bridge_abi(void)`.
inline constexpr const char* kAbiSymbol = "korva_python_bridge_abi";
inline constexpr std::uint32_t kFreeThreadedBit = std::uint32_t{1} << 15;

struct PythonVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool operator==(const PythonVersion&) const = default;
};

// Major and minor of a `Py_GetVersion` text ("3.11.2 (main, ...) [GCC 12.2.0]"): the text up
// to the first blank, its first two dot-separated parts as decimal numbers that fit 8 bits
// (the word's fields). nullopt when they cannot be read.
std::optional<PythonVersion> parse_python_version(std::string_view text) noexcept;

// Major in bits 31-24, minor in 23-16, the free-threaded flag in bit 15.
std::uint32_t abi_word(PythonVersion version, bool free_threaded) noexcept;

// "0x" and the eight upper-case hex digits of `word`.
std::string abi_text(std::uint32_t word);

// The five-line refusal, each line ending with a line end.
std::string mismatch_text(std::uint32_t expected, std::uint32_t found);

// Starts the embedded interpreter once per process (no signal handlers, the lock released at
// once so any thread can take it later). Does nothing when it runs already.
void ensure_interpreter_started() noexcept;

// The executable's word: the running interpreter's major and minor, flag 0 (the embedded
// build keeps the interpreter lock). Starts the interpreter first. A version text that cannot
// be read is a fatal error.
std::uint32_t executable_abi_word();

// What opening the library told.
struct LibraryCheck {
  enum class Kind { kVerified, kNoWord, kOpenFailed, kMismatch };
  Kind kind = Kind::kNoWord;
  std::uint32_t word = 0;  // the library's word (kVerified, kMismatch)
  std::string error;       // the loader's text (kOpenFailed)
};

// Opens `path` (RTLD_LAZY | RTLD_LOCAL, so only the word is bound), reads the word when the
// library has one and compares it with `expected`. The library is closed again except on a
// mismatch, where the process is about to end anyway.
LibraryCheck check_library(const std::string& path, std::uint32_t expected);

// Start-up's step: passes (DEBUG "Python bridge ABI verified" with `abi` when the words
// agree) or ends the process with status 1 after the loader's or the mismatch text on
// standard error.
void check_python_bridge_abi(const std::string& path);

// Makes Python's `sys.stdout` line-buffered, so `print()` in node functions lands in order
// with the log lines that share the descriptor. Errors are ignored.
void line_buffer_python_stdout() noexcept;

// The exit hook of the executable: flushes `sys.stdout` and `sys.stderr` under the
// interpreter lock, ignoring flush errors (a closed pipe); nothing before the interpreter
// has started.
void flush_python_streams() noexcept;

}  // namespace korva::abi_check
