#include "bin/abi_check.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/process_test_util.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The embedded interpreter is never finalised (the executable ends with _exit too), and much
// of what it allocates is reachable only through its own mmap'ed arenas, which LeakSanitizer
// does not scan: the interpreter's allocations are not leaks of ours.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libpython3.\n";
}
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif

namespace korva::abi_check {
namespace {

using test_util::run_in_child;
using ::testing::HasSubstr;

// First in the file: every later test starts the interpreter in this process.
TEST(AbiCheck, ExitHookDoesNothingBeforeTheInterpreterStarted) {
  const auto result = run_in_child([] {
    flush_python_streams();
    return Py_IsInitialized() ? 1 : 0;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
}

TEST(AbiCheck, ReadsMajorAndMinorFromTheVersionText) {
  struct Case {
    const char* text;
    std::optional<PythonVersion> version;
  };
  const Case cases[] = {
      {"3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", PythonVersion{3, 11}},
      {"3.10.0", PythonVersion{3, 10}},
      {"3.13.0rc1+ (heads/3.13:abc) [Clang]", PythonVersion{3, 13}},  // third part unread
      {"3.9", PythonVersion{3, 9}},
      {"3.12a1 (x)", std::nullopt},  // minor not a number
      {"3", std::nullopt},
      {"", std::nullopt},
      {" 3.11.2", std::nullopt},  // the number is what comes before the first blank
      {"3.x.1", std::nullopt},
      {"-3.11", std::nullopt},
      {"3.256.0", std::nullopt},  // does not fit the word's 8-bit field
      {"3..1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_python_version(c.text), c.version);
  }
}

TEST(AbiCheck, WordAndItsText) {
  struct Case {
    PythonVersion version;
    bool free_threaded;
    std::uint32_t word;
    const char* text;
  };
  const Case cases[] = {
      {{3, 11}, false, 0x030B0000u, "0x030B0000"},
      {{3, 10}, false, 0x030A0000u, "0x030A0000"},
      {{3, 13}, true, 0x030D8000u, "0x030D8000"},
      {{0, 0}, false, 0u, "0x00000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(abi_word(c.version, c.free_threaded), c.word);
    EXPECT_EQ(abi_text(c.word), c.text);
  }
}

TEST(AbiCheck, MismatchTextNamesBothBuilds) {
  EXPECT_EQ(mismatch_text(0x030B0000u, 0x030D8000u),
            "korva: Python bridge ABI mismatch!\n"
            "  Binary expects: Python 3.11 (GIL_DISABLED=0)\n"
            "  Bridge reports: Python 3.13 (GIL_DISABLED=1)\n"
            "Rebuild the bridge with the same Python interpreter used to build this binary,\n"
            "or pass python_interpreter= matching the bridge's Python version to app.build().\n");
}

TEST(AbiCheck, ExecutableWordIsTheEmbeddedInterpretersAndTheBridgesBuild) {
  EXPECT_EQ(executable_abi_word(), KORVA_ABI_BUILD_WORD);
  EXPECT_EQ(executable_abi_word(), abi_word({PY_MAJOR_VERSION, PY_MINOR_VERSION}, false));
}

TEST(AbiCheck, ComparesTheLibrarysWord) {
  using Kind = LibraryCheck::Kind;
  struct Case {
    const char* name;
    std::string path;
    Kind kind;
    std::uint32_t word;
  };
  const Case cases[] = {
      {"same build", KORVA_ABI_BUILD_FIXTURE_PATH, Kind::kVerified, KORVA_ABI_BUILD_WORD},
      {"other minor", KORVA_ABI_OTHER_FIXTURE_PATH, Kind::kMismatch, KORVA_ABI_OTHER_WORD},
      {"free-threaded", KORVA_ABI_FREE_FIXTURE_PATH, Kind::kMismatch, KORVA_ABI_FREE_WORD},
      {"plain plug-in", KORVA_DRAVLIB_PATH, Kind::kNoWord, 0},
      {"a word that is no Python build", KORVA_PLUGIN_FIXTURE_PATH, Kind::kMismatch, 311},
      // Lazy binding: the pre-check opens a library the registry will refuse.
      {"unresolved plug-in", KORVA_PLUGIN_UNRESOLVED_FIXTURE_PATH, Kind::kNoWord, 0},
      {"the bridge", KORVA_BRIDGE_PATH, Kind::kVerified, KORVA_ABI_BUILD_WORD},
  };
  const std::uint32_t expected = executable_abi_word();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LibraryCheck check = check_library(c.path, expected);
    EXPECT_EQ(check.kind, c.kind) << check.error;
    EXPECT_EQ(check.word, c.word);
  }
  const LibraryCheck missing = check_library("/nonexistent/libnothing.so", expected);
  EXPECT_EQ(missing.kind, Kind::kOpenFailed);
  EXPECT_THAT(missing.error, HasSubstr("/nonexistent/libnothing.so"));
}

// The start-up step as a process sees it: what reaches standard output (the log) and
// standard error, and the status.
TEST(AbiCheck, StartUpStepPassesOrEndsWithStatusOne) {
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string err_has;  // empty: nothing on standard error
    std::string out_has;  // empty: nothing on standard output
  };
  const Case cases[] = {
      {"same build", KORVA_ABI_BUILD_FIXTURE_PATH, 0, "",
       "Python bridge ABI verified abi=\"" + abi_text(KORVA_ABI_BUILD_WORD) + "\""},
      {"other minor", KORVA_ABI_OTHER_FIXTURE_PATH, 1,
       mismatch_text(KORVA_ABI_BUILD_WORD, KORVA_ABI_OTHER_WORD), ""},
      {"free-threaded", KORVA_ABI_FREE_FIXTURE_PATH, 1,
       "  Bridge reports: Python 3." + std::to_string((KORVA_ABI_BUILD_WORD >> 16) & 0xFF) +
           " (GIL_DISABLED=1)\n",
       ""},
      {"plain plug-in", KORVA_DRAVLIB_PATH, 0, "", ""},
      {"missing", "/nonexistent/libnothing.so", 1,
       "korva: failed to pre-load bridge dylib for ABI check: /nonexistent/libnothing.so", ""},
      // The loader would open the executable itself.
      {"empty path", "", 1,
       "korva: failed to pre-load bridge dylib for ABI check: empty library path\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_in_child([&] {
      log::install(log::Level::Debug, false);
      check_python_bridge_abi(c.path);
      return 0;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.err_has.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_THAT(result.err, HasSubstr(c.err_has));
    }
    if (c.out_has.empty()) {
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_THAT(result.out, HasSubstr(c.out_has));
      EXPECT_THAT(result.out, HasSubstr("DEBUG"));
    }
  }
}

// Python's own buffered output reaches the descriptor on every ending, and a closed pipe
// behind it changes nothing.
TEST(AbiCheck, ExitHookFlushesPythonsStreams) {
  const auto result = run_in_child([]() -> int {
    ensure_interpreter_started();
    set_exit_hook(flush_python_streams);
    const PyGILState_STATE state = PyGILState_Ensure();
    PyRun_SimpleString(
        "import sys\n"
        "sys.stdout = open(1, 'w', buffering=4096, closefd=False)\n"
        "sys.stdout.write('from python')\n");
    PyGILState_Release(state);
    exit_process(5);
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.out, "from python");
}

}  // namespace
}  // namespace korva::abi_check
