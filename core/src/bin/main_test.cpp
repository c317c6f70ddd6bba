// Runs the built executable as a process: what reaches standard output and error, and the
// exit status, including when the reader of the output has gone away.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process_test_util.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <thread>

namespace {

using korva::test_util::Sink;

constexpr char kMain[] = KORVA_BINARY_DIR "/core/main";
constexpr auto kTimeout = std::chrono::seconds(30);

struct Run {
  int exit_status = -1;  // -1 when not a normal exit
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs `kMain` with `argv` (argv[0] included, so the program name can be anything) and
// collects its output; a child still running after the time-out is killed and reported. The
// child starts with SIGPIPE at its default action whatever this process does, so the
// broken-pipe cases show that main itself ignores it.
std::optional<Run> run_main(const std::vector<std::string>& argv, Sink out_sink = Sink::kPipe,
                            Sink err_sink = Sink::kPipe) {
  korva::test_util::ProcessOptions options;
  options.path = kMain;
  options.out = out_sink;
  options.err = err_sink;
  options.timeout = kTimeout;
  auto child = korva::test_util::run_process(argv, {}, options);
  if (!child.started) {
    ADD_FAILURE() << child.err;
    return std::nullopt;
  }
  if (child.timed_out) {
    ADD_FAILURE() << "main did not end within the time-out";
    return std::nullopt;
  }
  return Run{child.exit_status(), child.exited ? 0 : child.status, std::move(child.out),
             std::move(child.err)};
}

std::string golden_help() {
  return korva::test_util::read_file(KORVA_SOURCE_DIR "/core/src/bin/cli_help.golden");
}

const std::string kMissingBoth =
    "error: the following required arguments were not provided:\n"
    "  --json <FILE>\n"
    "  --dylib <FILE>\n"
    "\n"
    "Usage: main [OPTIONS] --json <FILE> --dylib <FILE>\n"
    "\n"
    "For more information, try '--help'.\n";

struct ProcessCase {
  std::string name;
  std::vector<std::string> argv;  // argv[0] included
  int exit_status;
  std::string out;  // "<golden>" stands for the help golden file
  std::string err;

  friend void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }
};

class MainProcess : public testing::TestWithParam<ProcessCase> {};

TEST_P(MainProcess, PrintsAndExits) {
  const ProcessCase& c = GetParam();
  const std::string out = c.out == "<golden>" ? golden_help() : c.out;
  ASSERT_FALSE(c.out == "<golden>" && out.empty()) << "golden help file missing";
  auto run = run_main(c.argv);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->signal, 0);
  EXPECT_EQ(run->exit_status, c.exit_status);
  EXPECT_EQ(run->out, out);
  EXPECT_EQ(run->err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Main, MainProcess,
    testing::Values(
        ProcessCase{"no_arguments", {kMain}, 2, "", kMissingBoth},
        ProcessCase{"help", {kMain, "--help"}, 0, "<golden>", ""},
        ProcessCase{"short_help_relative_name", {"main", "-h"}, 0, "<golden>", ""},
        ProcessCase{"version", {kMain, "-V"}, 0, "korva-core 1.1.0\n", ""},
        ProcessCase{"long_version", {kMain, "--version"}, 0, "korva-core 1.1.0\n", ""},
        // The library is opened before the graph file is read.
        ProcessCase{"missing_library",
                    {kMain, "--json", "g.json", "--dylib", "x.so"},
                    1,
                    "",
                    "korva: failed to pre-load bridge dylib for ABI check: x.so: cannot open "
                    "shared object file: No such file or directory\n"},
        ProcessCase{"bad_value",
                    {kMain, "--workers", "abc"},
                    2,
                    "",
                    "error: invalid value 'abc' for '--workers <CORES>': invalid digit found in "
                    "string\n\nFor more information, try '--help'.\n"},
        ProcessCase{"bad_value_before_help",
                    {kMain, "--workers=", "--help"},
                    2,
                    "",
                    "error: invalid value '' for '--workers <CORES>': cannot parse integer from "
                    "empty string\n\nFor more information, try '--help'.\n"},
        ProcessCase{"invalid_utf8_argument",
                    {kMain, "--output=\xff"},
                    2,
                    "",
                    "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: main "
                    "[OPTIONS] --json <FILE> --dylib <FILE>\n\nFor more information, try "
                    "'--help'.\n"},
        ProcessCase{"invalid_utf8_program_name",
                    {"/tmp/\xff\xfe", "--fifo", "--fifo"},
                    2,
                    "",
                    "error: the argument '--fifo' cannot be used multiple times\n\nUsage: "
                    "korva-core [OPTIONS] --json <FILE> --dylib <FILE>\n\nFor more information, "
                    "try '--help'.\n"}),
    [](const auto& info) { return info.param.name; });

// A reader that has gone away, or a closed descriptor, changes nothing about the exit status;
// in particular the process is not killed by SIGPIPE.
struct SinkCase {
  std::string name;
  std::vector<std::string> argv;
  Sink out;
  Sink err;
  int exit_status;

  friend void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }
};

class UnwritableOutput : public testing::TestWithParam<SinkCase> {};

TEST_P(UnwritableOutput, KeepsTheExitStatus) {
  const SinkCase& c = GetParam();
  auto run = run_main(c.argv, c.out, c.err);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->signal, 0) << "killed by a signal";
  EXPECT_EQ(run->exit_status, c.exit_status);
}

INSTANTIATE_TEST_SUITE_P(
    Main, UnwritableOutput,
    testing::Values(
        SinkCase{"help_into_broken_pipe", {kMain, "--help"}, Sink::kBrokenPipe, Sink::kPipe, 0},
        SinkCase{"help_into_closed_stdout", {kMain, "--help"}, Sink::kClosed, Sink::kPipe, 0},
        SinkCase{"version_into_broken_pipe", {kMain, "-V"}, Sink::kBrokenPipe, Sink::kPipe, 0},
        SinkCase{"error_into_broken_pipe", {kMain}, Sink::kPipe, Sink::kBrokenPipe, 2},
        SinkCase{"error_into_closed_stderr", {kMain, "--nope"}, Sink::kPipe, Sink::kClosed, 2}),
    [](const auto& info) { return info.param.name; });

// ---- Start-up ------------------------------------------------------------------------------

using korva::test_util::TempDir;
using ::testing::HasSubstr;

constexpr char kChain[] =
    R"({"nodes": [{"name": "a", "function": "noop", "args": []},
                  {"name": "b", "function": "noop", "args": [
                    {"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]}]})";

std::string graph_with_workers(const std::vector<std::string>& specs) {
  std::string text = R"({"nodes": [)";
  for (std::size_t k = 0; k < specs.size(); ++k) {
    if (k != 0) text += ",";
    text += R"({"name": "n)" + std::to_string(k) + R"(", "function": "noop", "args": [], )" +
            R"("use_workers": ")" + specs[k] + R"("})";
  }
  return text + "]}";
}

struct StartCase {
  std::string name;
  std::string graph;              // written to g.json; empty: no file
  std::vector<std::string> args;  // after argv[0]; "{dir}" stands for the temporary directory
  int exit_status;
  std::string err_has;       // empty: standard error stays empty
  std::string out_has = "";  // also checked when not empty
  unsigned min_cpus = 0;

  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
};

std::string in_dir(std::string text, const std::string& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
    text.replace(at, 5, dir);
  }
  return text;
}

// The log colours its lines when it writes to the terminal's standard output; the tests read
// the plain text.
std::string without_sgr(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

class StartUp : public testing::TestWithParam<StartCase> {};

TEST_P(StartUp, EndsWithItsStatusAndText) {
  const StartCase& c = GetParam();
  if (std::thread::hardware_concurrency() < c.min_cpus) {
    GTEST_SKIP() << "needs " << c.min_cpus << " CPUs";
  }
  TempDir dir;
  if (!c.graph.empty()) std::ofstream(dir.file("g.json")) << c.graph;
  std::vector<std::string> argv = {kMain};
  for (const std::string& a : c.args) argv.push_back(in_dir(a, dir.path()));
  auto run = run_main(argv);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->signal, 0);
  EXPECT_EQ(run->exit_status, c.exit_status) << run->err;
  if (c.err_has.empty()) {
    EXPECT_EQ(run->err, "");
  } else {
    EXPECT_THAT(run->err, HasSubstr(in_dir(c.err_has, dir.path())));
  }
  if (!c.out_has.empty()) {
    EXPECT_THAT(without_sgr(run->out), HasSubstr(c.out_has));
  }
}

const std::string kGraphArg = "{dir}/g.json";

std::vector<std::string> with_graph(std::string dylib, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--json", kGraphArg, "--dylib", std::move(dylib)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Main, StartUp,
    testing::Values(
        StartCase{"compiles_and_ends", kChain, with_graph(KORVA_DRAVLIB_PATH), 0, "",
                  "Strategy: multi-slot-batch (default)"},
        StartCase{"bridge_passes_the_pre_check", kChain,
                  with_graph(KORVA_BRIDGE_PATH_FOR_TEST, {"--debug"}), 0, "",
                  "Python bridge ABI verified abi=\"0x030B0000\""},
        StartCase{"same_build_fixture_verified", kChain,
                  with_graph(KORVA_ABI_BUILD_FIXTURE_PATH, {"--debug"}), 0, "",
                  "Python bridge ABI verified"},
        StartCase{"missing_library_graph_never_read", "", with_graph("{dir}/nothing.so"), 1,
                  "korva: failed to pre-load bridge dylib for ABI check: {dir}/nothing.so"},
        StartCase{"other_minor_version", kChain, with_graph(KORVA_ABI_OTHER_FIXTURE_PATH), 1,
                  "korva: Python bridge ABI mismatch!\n  Binary expects: Python 3."},
        StartCase{"free_threaded_bridge", kChain, with_graph(KORVA_ABI_FREE_FIXTURE_PATH), 1,
                  "(GIL_DISABLED=1)\nRebuild the bridge"},
        StartCase{"registry_refusal", kChain, with_graph(KORVA_PLUGIN_UNRESOLVED_FIXTURE_PATH), 1,
                  "korva: failed to load plug-in library: "},
        StartCase{"unknown_strategy", kChain,
                  with_graph(KORVA_DRAVLIB_PATH, {"--resolution-strategy", "Multi-Slot-Batch"}), 1,
                  "Unknown resolution strategy 'Multi-Slot-Batch'. Available: multi-slot-batch\n"},
        StartCase{"unreadable_graph_reported_before_the_strategy", "",
                  with_graph(KORVA_DRAVLIB_PATH, {"--resolution-strategy", "x"}), 101,
                  "fatal error in thread 'main': Failed to parse graph from JSON file: "},
        StartCase{"recorder_channels_overflow", kChain,
                  with_graph(KORVA_DRAVLIB_PATH, {"--record", "--workers", "18446744073709551615",
                                                  "--system-threads", "1"}),
                  2,
                  "error: --workers, --system-threads and --receiver-threads add up to more "
                  "than 18446744073709551615\n"},
        StartCase{"worker_range_beyond_workers", graph_with_workers({"0-3", "2"}),
                  with_graph(KORVA_DRAVLIB_PATH, {"--workers", "2"}), 101,
                  "exceeds total workers 2", "detected unique worker specs count=2"},
        StartCase{"nested_ranges_leave_a_group_without_thread", graph_with_workers({"0-7", "2-3"}),
                  with_graph(KORVA_DRAVLIB_PATH, {"--custom", "--workers", "8"}), 101,
                  "worker group 2 (workers 2-3) has 2 configured workers but no worker thread: "
                  "its tasks would never run",
                  "", 8},
        StartCase{"unwritable_output", kChain,
                  with_graph(KORVA_DRAVLIB_PATH, {"--output", "{dir}/missing/o.txt"}), 101,
                  "Failed to create output file: "}),
    [](const auto& info) { return info.param.name; });

// With --output the graph listing and the initialisation objects go into the file, nothing to
// the terminal; the log lines go there too.
TEST(StartUpOutput, InitsListingGoesIntoTheOutputFile) {
  TempDir dir;
  std::ofstream(dir.file("g.json")) << kChain;
  auto run = run_main({kMain, "--json", dir.file("g.json"), "--dylib", KORVA_DRAVLIB_PATH,
                       "--inits", "--output", dir.file("o.txt")});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_status, 0) << run->err;
  EXPECT_EQ(run->out, "");
  const std::string listing = korva::test_util::read_file(dir.file("o.txt"));
  EXPECT_THAT(listing, HasSubstr("\nInitialized Objects:\n  0: ["));
  EXPECT_THAT(listing, HasSubstr("  1: ["));
  EXPECT_LT(listing.find("Initialized Objects:"), listing.find("Strategy: multi-slot-batch"));
}

// The example graphs load against the example library (every function they name is bound)
// and compile.
TEST(StartUpOutput, ExampleGraphsLoadAndCompile) {
  struct Case {
    const char* graph;
    const char* listing_has;
  };
  const Case cases[] = {
      {"chain_fanout", "  2: \"fan\" (8)\n  3: \"gather\" (1)\n"},
      {"network", "  0: \"$network\" (4)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    TempDir dir;
    auto run =
        run_main({kMain, "--json",
                  std::string(KORVA_SOURCE_DIR "/examples/graphs/") + c.graph + ".json", "--dylib",
                  KORVA_DRAVLIB_PATH, "--workers", "2", "--inits", "--output", dir.file("o.txt")});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_status, 0) << run->err;
    EXPECT_EQ(run->err, "");
    EXPECT_THAT(korva::test_util::read_file(dir.file("o.txt")), HasSubstr(c.listing_has));
  }
}

// Log lines into a reader that has gone away: the run still ends normally.
TEST(StartUpOutput, ClosedStandardOutputDoesNotEndTheRun) {
  TempDir dir;
  std::ofstream(dir.file("g.json")) << kChain;
  for (Sink sink : {Sink::kBrokenPipe, Sink::kClosed}) {
    auto run = run_main({kMain, "--json", dir.file("g.json"), "--dylib", KORVA_BRIDGE_PATH_FOR_TEST,
                         "--debug", "--inits"},
                        sink);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->signal, 0);
    EXPECT_EQ(run->exit_status, 0) << run->err;
  }
}

}  // namespace
