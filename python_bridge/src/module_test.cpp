// The library as a whole: its interface words, its ELF shape (exactly seven exports, no
// libpython or project library needed), its import from python3.11 as the package module
// korva._lib.korva_python_bridge, and the start-up lines, which appear once per process and
// so are checked in child processes.
#include "module.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process_test_util.hpp"
#include "support/test_support.hpp"
#include "support/thread.hpp"
#include "testing/embedded_python.hpp"

namespace korva::python_bridge {
namespace {

using test_util::run_process;

// StartupLines sets this name in the child's environment, and the StartupProbe registration passes
// the same name, so both must go through this constant.
constexpr char kStartupProbeVariable[] = "KORVA_BRIDGE_TEST_STARTUP_PROBE";
constexpr char kTierLine[] =
    "korva-python-bridge: tier 1 \xe2\x80\x94 standard GIL (NumPy/BLAS ops release GIL; use "
    "python3.13t for tier 3)\n";
constexpr char kSubinterpretersLine[] =
    "korva-python-bridge: KORVA_PY_SUBINTERPRETERS requested but not yet implemented; falling "
    "back to tier 1\n";

// Line ends are dropped and a final newline adds no empty entry: "a\nb\n" gives two lines, empty
// text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sanitizer runtimes this test process runs with: a child that loads the instrumented bridge
// into an uninstrumented python3.11 needs them preloaded.
std::optional<std::string> sanitizer_preload() {
  std::ifstream maps("/proc/self/maps");
  // A library is mapped in several segments and so appears on several lines of the map; the set
  // keeps each path once.
  std::set<std::string> libraries;
  for (std::string line; std::getline(maps, line);) {
    // The path is the last column and runs from the first slash to the end of the line. Anonymous
    // mappings and entries such as [heap] have no slash and are skipped.
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string name = std::filesystem::path(path).filename();
    if (name.starts_with("libasan") || name.starts_with("libubsan") ||
        name.starts_with("libtsan")) {
      libraries.insert(path);
    }
  }
  if (libraries.empty()) return std::nullopt;
  std::string preload;
  // LD_PRELOAD takes a colon-separated list, so two runtimes become
  // "/usr/lib/libasan.so.8:/usr/lib/libubsan.so.1", in the sorted order of the set.
  for (const std::string& library : libraries) preload += (preload.empty() ? "" : ":") + library;
  return preload;
}

TEST(InterfaceWords, FollowThePythonTheLibraryIsBuiltFor) {
  const testing::Bridge& bridge = testing::bridge_library();
  // Rebuilt from the headers this test is compiled with, so library and test must use the same
  // Python. For a standard 3.11 build the word is 0x030B0000.
  std::uint32_t expected =
      (std::uint32_t{PY_MAJOR_VERSION} << 24) | (std::uint32_t{PY_MINOR_VERSION} << 16);
#ifdef Py_GIL_DISABLED
  expected |= std::uint32_t{1} << 15;
#endif
  EXPECT_EQ(bridge.abi(), expected);
  EXPECT_EQ(bridge.abi() >> 24, 3u);
  // Bits 14 to 0 carry nothing and must stay zero. Bit 15 is left out of this mask because a
  // free-threaded build sets it.
  EXPECT_EQ(bridge.abi() & 0x7FFFu, 0u);
#ifndef Py_GIL_DISABLED
  EXPECT_EQ(bridge.abi() & 0x8000u, 0u);
#endif
  // A literal instead of kInterfaceVersion, so that raising the constant fails here until the test
  // is changed deliberately.
  EXPECT_EQ(bridge.abi_version(), 3u);

  // The word matches the interpreter this process embeds, as the executable's check needs.
  testing::embedded_bridge();
  const std::uint32_t running =
      std::stoul(testing::eval_python("(__import__('sys').version_info[0] << 24) | "
                                      "(__import__('sys').version_info[1] << 16)"));
  // The Python expression yields only major and minor, 51052544 for 3.11, so the mask removes the
  // free-threading bit before the comparison.
  EXPECT_EQ(bridge.abi() & 0xFFFF0000u, running);
}

TEST(LibraryShape, ExportsExactlyTheSevenNames) {
  const auto nm = run_process({"nm", "-D", "--defined-only", KORVA_BRIDGE_PATH});
  ASSERT_EQ(nm.exit_status(), 0) << nm.err;
  std::set<std::string> names;
  for (const std::string& line : lines_of(nm.out)) {
    // nm prints address, type letter and name; the text after the last space is the name.
    const auto space = line.rfind(' ');
    if (space != std::string::npos) names.insert(line.substr(space + 1));
  }
  const std::set<std::string> expected = {"PyInit_korva_python_bridge",
                                          "korva_python_bridge_abi",
                                          "korva_abi_version",
                                          "py_load_callable_cm",
                                          "py_call_any_cm",
                                          "py_call_void_cm",
                                          "py_call_bytes_cm"};
  // Set equality works both ways: a missing export fails, and so does an internal symbol that
  // becomes visible.
  EXPECT_EQ(names, expected) << nm.out;
}

TEST(LibraryShape, NeedsOnlyTheCLibraryAndTheCxxRuntime) {
  const auto readelf = run_process({"readelf", "-d", KORVA_BRIDGE_PATH});
  ASSERT_EQ(readelf.exit_status(), 0) << readelf.err;
  std::set<std::string> needed;
  for (const std::string& line : lines_of(readelf.out)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    // The library name stands between brackets, as in "Shared library: [libc.so.6]".
    const auto open = line.find('[');
    const auto close = line.find(']');
    std::string name = line.substr(open + 1, close - open - 1);
    // Sanitizer builds add their runtimes; they are no dependency of the product.
    if (name.starts_with("libasan") || name.starts_with("libubsan") ||
        name.starts_with("libtsan")) {
      continue;
    }
    needed.insert(name);
  }
  const std::set<std::string> allowed = {"libc.so.6", "ld-linux-x86-64.so.2", "libm.so.6",
                                         "libstdc++.so.6", "libgcc_s.so.1"};
  // The allowed set is an upper bound: libm or libgcc_s may be absent, but anything outside it,
  // such as libpython, fails. Only libc is required, which also shows that the parsing found
  // something.
  for (const std::string& name : needed) {
    EXPECT_TRUE(allowed.count(name)) << "unexpected needed library " << name;
  }
  EXPECT_TRUE(needed.count("libc.so.6"));
}

TEST(LibraryShape, IsLaidOutAsThePackageModule) {
  const std::filesystem::path library = KORVA_BRIDGE_PATH;
  const std::filesystem::path package = KORVA_PYTHON_PACKAGE_DIR;
  EXPECT_EQ(library.parent_path(), package / "korva" / "_lib");
  // The dot ends the module name and leaves the rest free for the interpreter's extension suffix.
  EXPECT_TRUE(library.filename().string().starts_with("korva_python_bridge."));
  EXPECT_TRUE(std::filesystem::exists(package / "korva" / "__init__.py"));
  EXPECT_TRUE(std::filesystem::exists(package / "korva" / "_lib" / "__init__.py"));
}

TEST(PythonImport, YieldsOneCachedModuleWithoutFunctionsAndWritesNothing) {
  // Deleting the sys.modules entry forces a second import, which must return the very object
  // cached in g_module. The sub-interpreter has another id, so init_module refuses it; its error
  // reaches the main interpreter wrapped in another exception, hence the search in the text
  // instead of catching ImportError.
  const char* script = R"(
import importlib, sys, sysconfig
name = 'korva._lib.korva_python_bridge'
m = importlib.import_module(name)
print('suffix', m.__file__.endswith(sysconfig.get_config_var('EXT_SUFFIX')))
print('functions', [n for n in dir(m) if callable(getattr(m, n))])
print('doc', 'import entry point' in m.__doc__)
del sys.modules[name]
print('same', importlib.import_module(name) is m)
import _xxsubinterpreters as interpreters
sub = interpreters.create()
try:
    interpreters.run_string(sub, 'import ' + name)
    print('subinterpreter imported')
except Exception as error:
    print('subinterpreter', 'ImportError' in str(error) and 'sub-interpreters' in str(error))
)";
  std::map<std::string, std::optional<std::string>> environment = {
      {"PYTHONPATH", KORVA_PYTHON_PACKAGE_DIR}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  if (auto preload = sanitizer_preload()) {
    environment["LD_PRELOAD"] = *preload;
    // The cached module reference is kept until the process ends, and a leak report would spoil
    // the checks on exit status and empty standard error.
    environment["ASAN_OPTIONS"] = "detect_leaks=0";
  }
  const auto python = run_process({KORVA_PYTHON_EXECUTABLE, "-c", script}, environment);
  ASSERT_FALSE(python.timed_out);
  EXPECT_EQ(python.exit_status(), 0) << python.err;
  // Importing must not trigger run_startup_once; the start-up lines belong to the first callable
  // load.
  EXPECT_EQ(python.err, "");
  EXPECT_EQ(python.out, "suffix True\nfunctions []\ndoc True\nsame True\nsubinterpreter True\n");
}

// Runs only inside a child started by StartupLines: loads from eight threads at once, the
// first of them with no arguments at all, then twice more.
[[maybe_unused]] const bool kStartupProbe = test_support::register_child_test(
    "StartupProbe", "ChildProcessOnly", kStartupProbeVariable, [] {
      const testing::Bridge& bridge = testing::embedded_bridge();
      constexpr int kThreads = 8;
      // Holds the threads until all eight have arrived, so that their first loads overlap and
      // compete for the once-only start-up.
      std::barrier start(kThreads);
      std::vector<std::string> errors(kThreads);
      std::vector<korva::thread::Thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        auto spawned = korva::thread::spawn("loader", korva::thread::kRuntimeStackSize, [&, i] {
          start.arrive_and_wait();
          // Each thread writes only its own slot, and the slots are read after the joins, so no
          // lock is needed.
          errors[i] = testing::call(bridge.load_callable, {}).error;
        });
        ASSERT_TRUE(spawned.has_value());
        threads.push_back(std::move(*spawned));
      }
      for (auto& t : threads) t.join();
      for (const std::string& error : errors) {
        EXPECT_EQ(error, "index out of bounds: the len is 0 but the index is 0");
      }
      // These loads succeed and come after the start-up has run, so they must add no further
      // lines.
      EXPECT_EQ(testing::load("math", "sqrt").tag(), KORVA_TAG_CUSTOM_TYPE);
      EXPECT_EQ(testing::load("math", "floor").tag(), KORVA_TAG_CUSTOM_TYPE);
    });

constexpr char kUninitialisedProbeVariable[] = "KORVA_BRIDGE_TEST_UNINITIALISED_PROBE";

// Runs only inside a child started by NoInterpreter: calls the exports in a process that
// never initialised CPython.
[[maybe_unused]] const bool kUninitialisedProbe = test_support::register_child_test(
    "UninitialisedProbe", "ChildProcessOnly", kUninitialisedProbeVariable, [] {
      // Loads the library without starting Python; the last check of this probe relies on that.
      const testing::Bridge& bridge = testing::bridge_library();
      const std::string not_initialised =
          "korva-python-bridge: the Python interpreter is not initialized; the process that loads "
          "the bridge must initialize it before calling into it";
      // The handle wraps a plain int, not a Python object. That is enough here, because both calls
      // given it must fail before they use a callable.
      auto* box = static_cast<int*>(korva_alloc(sizeof(int)));
      static const KorvaBoxVTable table = {nullptr, sizeof(int), alignof(int), nullptr};
      testing::Value handle(korva_value_custom_type(box, &table));
      EXPECT_EQ(testing::call(bridge.load_callable,
                              {testing::str_value("math"), testing::str_value("sqrt")})
                    .error,
                not_initialised);
      EXPECT_EQ(testing::call(bridge.call_any, {handle}).error, not_initialised);
      // Argument checks need no interpreter.
      EXPECT_EQ(testing::call(bridge.call_void, {handle}).error,
                "py_call_void: need at least 2 args (callable, first_arg)");
      EXPECT_FALSE(Py_IsInitialized());
    });

TEST(NoInterpreter, ExportsFailWithoutStartingOne) {
  const auto child =
      run_process({"/proc/self/exe", "--gtest_filter=UninitialisedProbe.ChildProcessOnly"},
                  {{kUninitialisedProbeVariable, "1"}});
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_status(), 0) << child.out;
  // GoogleTest also exits with 0 when a filter matches nothing, so the summary text is what proves
  // that the probe ran.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

TEST(StartupLines, AppearOncePerProcessInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string expected;
  };
  // The notice depends on the variable being present and valid UTF-8, not on what it says. The
  // byte 0xff cannot occur in UTF-8, so the last case prints the tier line alone.
  const Case cases[] = {
      {"unset", std::nullopt, kTierLine},
      {"empty", "", std::string(kSubinterpretersLine) + kTierLine},
      {"set", "1", std::string(kSubinterpretersLine) + kTierLine},
      {"not utf-8 counts as unset", "\xff\xfe", kTierLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The once flag lasts as long as its process, so each case needs a fresh child.
    const auto child =
        run_process({"/proc/self/exe", "--gtest_filter=StartupProbe.ChildProcessOnly"},
                    {{kStartupProbeVariable, "1"}, {"KORVA_PY_SUBINTERPRETERS", c.value}});
    ASSERT_FALSE(child.timed_out);
    EXPECT_EQ(child.exit_status(), 0) << child.out;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    // The probe makes ten loads, eight concurrent and two later; exact equality catches a repeated
    // line, a wrong order and any other output.
    EXPECT_EQ(child.err, c.expected);
  }
}

}  // namespace
}  // namespace korva::python_bridge
