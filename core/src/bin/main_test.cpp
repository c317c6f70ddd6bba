// Runs the built executable as a process: what reaches standard output and error, and the
// exit status, including when the reader of the output has gone away.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process_test_util.hpp"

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
        ProcessCase{
            "parsed_run_is_silent", {kMain, "--json", "g.json", "--dylib", "x.so"}, 0, "", ""},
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

}  // namespace
