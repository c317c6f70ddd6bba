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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/test_support.hpp"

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

// A UDP port on 127.0.0.1 that nothing used a moment ago (the kernel's choice for port 0).
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free UDP port";
  }
  if (fd >= 0) ::close(fd);
  return ntohs(addr.sin_port);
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
        StartCase{"settings_refused", kChain, with_graph(KORVA_DRAVLIB_PATH, {"--slots", "0"}), 1,
                  "Config error: invalid config: slots must be >= 1 (got 0)\n"},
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

// The example graphs load against the example library (every function they name is bound),
// compile and run: the chain to its stream count, the network graph, which no sender feeds
// here, to its time bound (noticed at the first 10 s poll), on a port that was free.
TEST(StartUpOutput, ExampleGraphsLoadCompileAndRun) {
  struct Case {
    const char* graph;
    std::vector<std::string> more;
    const char* listing_has;
  };
  const Case cases[] = {
      {"chain_fanout", {"--max-streams", "2"}, "  2: \"fan\" (8)\n  3: \"gather\" (1)\n"},
      {"network", {"--max-runtime", "1"}, "  0: \"$network\" (4)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    TempDir dir;
    std::string graph = korva::test_util::read_file(
        std::string(KORVA_SOURCE_DIR "/examples/graphs/") + c.graph + ".json");
    const std::string fixed_port = "\"start_port\": 9400";
    if (const auto at = graph.find(fixed_port); at != std::string::npos) {
      graph.replace(at, fixed_port.size(), "\"start_port\": " + std::to_string(free_udp_port()));
    }
    std::ofstream(dir.file("g.json")) << graph;
    std::vector<std::string> argv = {
        kMain,       "--json", dir.file("g.json"), "--dylib",  KORVA_DRAVLIB_PATH,
        "--workers", "2",      "--inits",          "--output", dir.file("o.txt")};
    argv.insert(argv.end(), c.more.begin(), c.more.end());
    auto run = run_main(argv);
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

// ---- The run and what follows it ---------------------------------------------------------

constexpr char kMainTestHooks[] = KORVA_BINARY_DIR "/core/main_test_hooks";
const std::string kChainFanout = KORVA_SOURCE_DIR "/examples/graphs/chain_fanout.json";

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A real run without network: every stream completes, then the final dump, the statistics
// text, the scheduler and runtime records and the report are written, and the log says so in
// that order in the --output file.
TEST(Run, ChainRunsToItsStreamCountAndWritesEveryOutput) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("out"));
  auto run = run_main({kMain,
                       "--json",
                       kChainFanout,
                       "--dylib",
                       KORVA_DRAVLIB_PATH,
                       "--workers",
                       "2",
                       "--max-streams",
                       "5",
                       "--slots",
                       "2",
                       "--dump-state",
                       dir.file("st.json"),
                       "--timing",
                       dir.file("out/stats.txt"),
                       "--record",
                       "--report",
                       dir.file("r.json"),
                       "--output",
                       dir.file("o.txt")});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->signal, 0);
  EXPECT_EQ(run->exit_status, 0) << run->err;
  EXPECT_EQ(run->out, "");
  const auto dump =
      nlohmann::json::parse(korva::test_util::read_file(dir.file("st.json")), nullptr, false);
  ASSERT_FALSE(dump.is_discarded());
  EXPECT_EQ(dump["progress"]["streams_completed"], 5u);
  EXPECT_EQ(dump["config"]["max_streams"], 5u);
  EXPECT_TRUE(exists(dir.file("out/stats.txt")));
  EXPECT_TRUE(exists(dir.file("out/stats_sched.csv")));
  const auto report =
      nlohmann::json::parse(korva::test_util::read_file(dir.file("r.json")), nullptr, false);
  EXPECT_FALSE(report.is_discarded());
  const std::string log = without_sgr(korva::test_util::read_file(dir.file("o.txt")));
  const auto dumped = log.find("runtime state dumped");
  const auto reported = log.find("report written");
  ASSERT_NE(dumped, std::string::npos) << log;
  ASSERT_NE(reported, std::string::npos) << log;
  EXPECT_LT(dumped, reported);
}

// A final dump that cannot be written is reported and changes nothing else.
TEST(Run, FinalDumpIntoAMissingDirectoryStillWritesTheReport) {
  TempDir dir;
  const std::string dump = dir.file("missing/st.json");
  auto run =
      run_main({kMain, "--json", kChainFanout, "--dylib", KORVA_DRAVLIB_PATH, "--workers", "2",
                "--max-streams", "2", "--dump-state", dump, "--timing", dir.file("stats.txt"),
                "--report", dir.file("r.json"), "--output", dir.file("o.txt")});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_status, 0) << run->err;
  EXPECT_EQ(run->err,
            "state dump to " + dump + " failed: No such file or directory (os error 2)\n");
  EXPECT_FALSE(exists(dump));
  EXPECT_TRUE(exists(dir.file("stats.txt")));
  EXPECT_TRUE(exists(dir.file("r.json")));
}

// The test build of the executable refuses every runtime thread start: the run fails and the
// process ends with status 1 and nothing after the message (no dump, no report).
TEST(Run, RefusedThreadStartIsARuntimeError) {
  TempDir dir;
  korva::test_util::ProcessOptions options;
  options.path = kMainTestHooks;
  options.timeout = kTimeout;
  const auto child = korva::test_util::run_process(
      {kMainTestHooks, "--json", kChainFanout, "--dylib", KORVA_DRAVLIB_PATH, "--workers", "2",
       "--dump-state", dir.file("st.json"), "--timing", dir.file("stats.txt"), "--report",
       dir.file("r.json"), "--output", dir.file("o.txt")},
      {{"KORVA_TEST_FAIL_THREAD_START", "1"}}, options);
  ASSERT_TRUE(child.started) << child.err;
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_status(), 1);
  EXPECT_EQ(child.err,
            "Runtime error: thread spawn failed: Resource temporarily unavailable (os error "
            "11)\n");
  for (const char* name : {"st.json", "stats.txt", "r.json"}) {
    EXPECT_FALSE(exists(dir.file(name))) << name;
  }
}

// A live run of `main` with its standard output and error in files, so that the test can
// signal it while it runs. The run does not end by itself within the test (a billion
// streams); the destructor kills and reaps it.
class LiveRun {
 public:
  LiveRun(const TempDir& dir, std::vector<std::string> more) : dir_(dir) {
    std::vector<std::string> argv = {
        kMain, "--json",        kChainFanout, "--dylib",  KORVA_DRAVLIB_PATH, "--workers",
        "2",   "--max-streams", "1000000000", "--output", dir.file("o.txt")};
    argv.insert(argv.end(), more.begin(), more.end());
    std::vector<char*> argp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir.file("err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid_, kMain, &actions, nullptr, argp.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~LiveRun() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }
  std::string err() const { return korva::test_util::read_file(dir_.file("err.txt")); }

  // True once the run has begun: its first resolution thread exists, which is after the
  // SIGUSR1 handler was installed, when there is one.
  bool wait_running() const {
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    return korva::test_support::wait_until(
        [&] {
          std::error_code ec;
          for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            if (korva::test_util::read_file(task.path().string() + "/comm") == "resolution-0\n") {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30));
  }

  // The signal that ended the process, or 0 when it did not end within the deadline or exited.
  int wait_for_signal_end() {
    int status = 0;
    const bool ended = korva::test_support::wait_until(
        [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30));
    if (!ended) return 0;
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// SIGUSR1 during the run writes FILE.1, then FILE.2, each the runtime's state as valid JSON,
// with one line on standard error each; the run goes on.
TEST(Run, SigusrOneDuringTheRunWritesNumberedSnapshots) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "process-directed signals under ThreadSanitizer";
#endif
  TempDir dir;
  const std::string base = dir.file("st.json");
  LiveRun run(dir, {"--dump-state", base});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_running()) << run.err();
  std::string expected_err;
  for (const char* suffix : {".1", ".2"}) {
    const std::string line = "[korva] state snapshot written to " + base + suffix + "\n";
    expected_err += line;
    run.signal(SIGUSR1);
    ASSERT_TRUE(korva::test_support::wait_until(
        [&] { return run.err().find(line) != std::string::npos; }, std::chrono::seconds(30)))
        << run.err();
    const auto snapshot =
        nlohmann::json::parse(korva::test_util::read_file(base + suffix), nullptr, false);
    ASSERT_FALSE(snapshot.is_discarded()) << suffix;
    EXPECT_EQ(snapshot["config"]["workers"], 2u);
  }
  EXPECT_EQ(run.err(), expected_err);
  EXPECT_FALSE(exists(base)) << "the final dump is written only after the run";
}

// Without --dump-state nothing takes SIGUSR1: its default action ends the process.
TEST(Run, SigusrOneWithoutDumpStateKills) {
  TempDir dir;
  LiveRun run(dir, {});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_running()) << run.err();
  run.signal(SIGUSR1);
  EXPECT_EQ(run.wait_for_signal_end(), SIGUSR1);
}

// A Python node through the bridge: its print() lines land in the --output file in order with
// the log lines, on a normal end and when its failure ends the run from a worker.
TEST(Run, PythonNodePrintsLandInTheOutputFileInOrder) {
  struct Case {
    const char* function;
    int exit_status;
    const char* printed;
    const char* logged_after;  // a log line written after the prints; null: none
  };
  const Case cases[] = {
      {"square", 0, "square 7 = 49\n", "runtime state dumped"},
      {"fail", 101, "about to fail with 7\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    TempDir dir;
    std::ofstream(dir.file("calc.py")) << "def square(x):\n"
                                          "    r = x * x\n"
                                          "    print(f'square {x} = {r}')\n"
                                          "    return r\n"
                                          "def fail(x):\n"
                                          "    print(f'about to fail with {x}')\n"
                                          "    raise ValueError('no')\n";
    std::ofstream(dir.file("g.json"))
        << R"({"nodes": [{"name": "load", "function": "py_load_callable_cm", "args": [)"
        << R"({"type": "String", "value": "calc"}, {"type": "String", "value": ")" << c.function
        << R"("}]}, {"name": "call", "function": "py_call_any_cm", "args": [)"
        << R"({"type": "$res", "predecessor": {"name": "load", "indexes": "0"}}, )"
        << R"({"type": "i64", "value": "7"}]}]})";
    korva::test_util::ProcessOptions options;
    options.path = kMain;
    options.timeout = kTimeout;
    const auto child = korva::test_util::run_process(
        {kMain, "--json", dir.file("g.json"), "--dylib", KORVA_BRIDGE_PATH_FOR_TEST, "--workers",
         "1", "--max-streams", "2", "--dump-state", dir.file("st.json"), "--output",
         dir.file("o.txt")},
        {{"PYTHONPATH", dir.path()}}, options);
    ASSERT_TRUE(child.started) << child.err;
    ASSERT_FALSE(child.timed_out);
    EXPECT_EQ(child.exit_status(), c.exit_status) << child.err;
    const std::string log = korva::test_util::read_file(dir.file("o.txt"));
    const auto printed = log.find(c.printed);
    ASSERT_NE(printed, std::string::npos) << log;
    // Each line whole: a print() never lands inside a log line.
    EXPECT_TRUE(printed == 0 || log[printed - 1] == '\n') << log;
    EXPECT_LT(log.find("Strategy: multi-slot-batch"), printed);
    if (c.logged_after != nullptr) {
      const auto after = log.find(c.logged_after);
      ASSERT_NE(after, std::string::npos) << log;
      EXPECT_LT(printed, after) << log;
      EXPECT_NE(log.find(c.printed, printed + 1), std::string::npos) << "one line per stream";
    }
  }
}

}  // namespace
