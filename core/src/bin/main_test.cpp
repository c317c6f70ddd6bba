// Runs the built executable as a process: what reaches standard output and error, and the
// exit status, including when the reader of the output has gone away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr char kMain[] = KORVA_BINARY_DIR "/core/main";
constexpr auto kTimeout = std::chrono::seconds(30);

enum class Sink { kPipe, kBrokenPipe, kClosed };

struct Run {
  int exit_status = -1;  // -1 when not a normal exit
  int signal = 0;
  std::string out;
  std::string err;
};

// Gives the child's descriptor `target` the end of a pipe whose reader is already gone
// (writes fail with EPIPE), or leaves it closed. Returns the read end for a live pipe.
int prepare(Sink sink, int target, posix_spawn_file_actions_t* actions, std::vector<int>* close) {
  if (sink == Sink::kClosed) {
    posix_spawn_file_actions_addclose(actions, target);
    return -1;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_adddup2(actions, fds[1], target);
  close->push_back(fds[1]);
  if (sink == Sink::kBrokenPipe) {
    ::close(fds[0]);
    return -1;
  }
  return fds[0];
}

// Spawns `kMain` with `argv` (argv[0] included, so the program name can be anything) and
// collects its output; a child still running after the time-out is killed and reported.
std::optional<Run> run_main(const std::vector<std::string>& argv, Sink out_sink = Sink::kPipe,
                            Sink err_sink = Sink::kPipe) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<int> child_ends;
  const int out_fd = prepare(out_sink, STDOUT_FILENO, &actions, &child_ends);
  const int err_fd = prepare(err_sink, STDERR_FILENO, &actions, &child_ends);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child starts with SIGPIPE at its default action whatever this process does, so the
  // broken-pipe cases show that main itself ignores it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, kMain, &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : child_ends) ::close(fd);
  if (spawned != 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    ADD_FAILURE() << "cannot start " << kMain;
    return std::nullopt;
  }

  Run run;
  std::vector<pollfd> fds;
  if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
  if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  bool timed_out = false;
  while (!fds.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (std::size_t k = 0; k < fds.size();) {
      if (fds[k].revents == 0) {
        ++k;
        continue;
      }
      char buffer[4096];
      const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        (fds[k].fd == out_fd ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
        ++k;
      } else {
        ::close(fds[k].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }
  for (const pollfd& p : fds) ::close(p.fd);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) {
    ADD_FAILURE() << "main did not end within the time-out";
    return std::nullopt;
  }
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

std::string golden_help() {
  std::ifstream in(KORVA_SOURCE_DIR "/core/src/bin/cli_help.golden", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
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
