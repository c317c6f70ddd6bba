// Helpers for tests that must look at a whole process: run a body in a forked child, or
// start a program, with its standard output and error captured and a time-out after which it
// is killed; point descriptor 1 at a file for the length of a test; read a file. Used by the
// support modules' tests, the command line's process tests, the pinning tests and the
// bridge's tests (start-up lines, ELF checks, the import from python3.11).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace korva::test_util {

struct ChildResult {
  bool started = false;    // the child process was created
  bool exited = false;     // ended by _exit/exit, `status` is its exit status
  int status = -1;         // exit status, or the signal number when !exited
  bool timed_out = false;  // killed by us after the time-out
  std::string out;
  std::string err;  // when !started, why the child could not be created

  // The exit status, or -1 when the child did not end by exiting.
  int exit_status() const { return exited ? status : -1; }
};

namespace detail {

// Reads the child's standard output and error (a descriptor of -1 is not read) until it has
// closed both or `timeout` has passed (the child is then killed), closes them and reaps it.
inline void collect(pid_t pid, int out_fd, int err_fd, std::chrono::seconds timeout,
                    ChildResult& result) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // poll skips entries whose descriptor is negative.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.exited = WIFEXITED(wstatus);
  result.status = result.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
}

}  // namespace detail

// Forks; the child runs `body` with standard output and error on pipes and ends with
// `_exit(body())`. The parent collects both streams until the child closes them or
// `timeout` passes (the child is then killed), and reaps it.
inline ChildResult run_in_child(const std::function<int()>& body,
                                std::chrono::seconds timeout = std::chrono::seconds(60)) {
  ChildResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    int status = 99;
    try {
      status = body();
    } catch (...) {
      status = 98;
    }
    std::fflush(stdout);
    ::_exit(status);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    result.err = std::string("fork failed: ") + std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  result.started = true;
  detail::collect(pid, out_pipe[0], err_pipe[0], timeout, result);
  return result;
}

// Where a started program's standard output or error goes: a pipe this process reads, a pipe
// whose reader is already gone (writes fail with EPIPE), or nowhere (the descriptor closed).
enum class Sink { kPipe, kBrokenPipe, kClosed };

// Changes to the inherited environment: a value sets the variable, nullopt removes it.
using Environment = std::map<std::string, std::optional<std::string>>;

struct ProcessOptions {
  std::string path;  // the file to run; empty: argv[0], looked up on PATH
  Sink out = Sink::kPipe;
  Sink err = Sink::kPipe;
  std::chrono::seconds timeout{60};
};

// Starts `argv` (argv[0] included, so a program can be shown any name) with standard input
// on /dev/null and SIGPIPE at its default action whatever this process does, collects what it
// writes and reaps it; a program still running after the time-out is killed.
inline ChildResult run_process(const std::vector<std::string>& argv,
                               const Environment& environment = {},
                               const ProcessOptions& options = {}) {
  ChildResult result;
  std::vector<std::string> env_strings;
  if (!environment.empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (environment.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
    }
    for (const auto& [key, value] : environment) {
      if (value) env_strings.push_back(key + "=" + *value);
    }
  }
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<int> child_ends;
  // The child's end of a pipe: close-on-exec here, kept by the dup2 onto `target`.
  const auto prepare = [&](Sink sink, int target) {
    if (sink == Sink::kClosed) {
      posix_spawn_file_actions_addclose(&actions, target);
      return -1;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], target);
    child_ends.push_back(fds[1]);
    if (sink == Sink::kBrokenPipe) {
      ::close(fds[0]);
      return -1;
    }
    return fds[0];
  };
  const int out_fd = prepare(options.out, STDOUT_FILENO);
  const int err_fd = prepare(options.err, STDERR_FILENO);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const std::string& file = options.path.empty() ? args.at(0) : options.path;
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, file.c_str(), &actions, &attr, argp.data(),
                                     environment.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : child_ends) ::close(fd);
  if (spawned != 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    result.err = "cannot start " + file + ": " + std::strerror(spawned);
    return result;
  }
  result.started = true;
  detail::collect(pid, out_fd, err_fd, options.timeout, result);
  return result;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh directory in the system's temporary folder, removed with its files when the object
// goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/korva-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points descriptor 1 at `path` (created or truncated) for the object's life, so a test can
// see what reached "the standard output the process started with"; gtest's own output goes
// back to the real standard output afterwards.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace korva::test_util
