// The executable as users run it: `main` with a network graph, fed over loopback UDP by the
// test sender (examples/sender.py). Packet i of stream s carries s * 1000 + i; the graph's
// sink writes one line per stream (its id and the sums its nodes computed), and each case
// checks, beside the exit status, every stream's line, the final state dump's counters and
// the receivers' drop report, and the log lines its faults must leave.
//
// A datagram the kernel drops would pass for a runtime fault (a missing stream, a wrong
// count), so the drops column of /proc/net/udp for the runtime's own ports is read when the
// runtime is ready and again after the sender, and the sender reads it before its last
// datagram; any drop fails the case as such. Senders pace instead of retrying.
//
// Every port comes from the kernel's free ports at the start of the case; a run whose bind
// lost a port to another process in the meantime is repeated on new ports.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process_test_util.hpp"
#include "support/test_support.hpp"

namespace {

using korva::test_util::ChildResult;
using korva::test_util::read_file;
using korva::test_util::TempDir;
using nlohmann::json;
using testing::HasSubstr;

constexpr char kMain[] = KORVA_BINARY_DIR "/core/main";
constexpr auto kProcessTimeout = std::chrono::seconds(90);
// Start-up to the receivers, and the end of the run after the sender: far beyond what a
// loaded machine needs; only a hung run reaches them.
constexpr auto kReadyLimit = std::chrono::seconds(30);
constexpr auto kEndLimit = std::chrono::seconds(30);
constexpr int kBindAttempts = 3;
constexpr std::uint64_t kWorkers = 2;
constexpr std::uint64_t kDiscardBurst = 10;  // "packet discarded" lines before rate limiting

// ---- Host counters ---------------------------------------------------------------------------

// The kernel's drop count of every UDP socket bound to 127.0.0.1 on one of `ports` (the last
// column of /proc/net/udp); a port without a socket is absent.
std::map<std::uint16_t, std::uint64_t> kernel_drops(const std::vector<std::uint16_t>& ports) {
  std::map<std::uint16_t, std::uint64_t> drops;
  std::istringstream table(read_file("/proc/net/udp"));
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    fields >> slot >> local;
    std::string field;
    std::string last;
    while (fields >> field) last = field;
    for (const std::uint16_t port : ports) {
      char wanted[16];
      std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
      if (local == wanted) drops[port] += std::stoull(last);
    }
  }
  return drops;
}

// The host's UDP receive-buffer errors (/proc/net/snmp), every socket of the machine: only a
// cross-check beside the per-port counts, since other processes add to it.
std::uint64_t host_rcvbuf_errors() {
  std::istringstream snmp(read_file("/proc/net/snmp"));
  std::string names;
  std::string values;
  std::string line;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names);
  std::istringstream v(values);
  std::string name;
  std::string value;
  while (n >> name && v >> value) {
    if (name == "RcvbufErrors") return std::stoull(value);
  }
  return 0;
}

// `count` consecutive UDP ports on 127.0.0.1, starting at one the kernel chose as free; each
// was bound a moment ago. 0 when none was found.
std::uint16_t free_ports(std::uint64_t count) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::vector<int> fds;
    std::uint16_t first = 0;
    bool all = true;
    for (std::uint64_t k = 0; k < count && all; ++k) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(k == 0 ? 0 : first + k));
      socklen_t len = sizeof addr;
      all = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
      if (fd >= 0) fds.push_back(fd);
      if (all && k == 0) {
        first = ntohs(addr.sin_port);
        all = first + count - 1 <= 65535;
      }
    }
    for (const int fd : fds) ::close(fd);
    if (all) return first;
  }
  return 0;
}

// The process this one started from `comm` (its name as /proc shows it), or -1.
pid_t child_named(const std::string& comm) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file("/proc/" + name + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == comm) {
      found = static_cast<pid_t>(std::stol(name));
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// ---- Cases ---------------------------------------------------------------------------------

enum class GraphKind {
  kSum,        // sink(stream, sum of the packets)
  kSumValues,  // the same, then the packets' values in index order
  kRich,       // 1:1 fan-outs, a barrier, a factor-1 chain: sink(stream, total, sum of indexes)
  kPython,     // the sum and the sink in Python, through the bridge
};

struct Faults {
  int duplicate = 0;
  int short_datagrams = 0;
  int long_datagrams = 0;
  int empty = 0;
  int out_of_range = 0;
  int late = 0;
};

struct E2eCase {
  std::string name = {};
  GraphKind graph = GraphKind::kSum;
  std::uint64_t sockets = 1;
  std::uint64_t packets = 4;  // per stream
  std::uint64_t streams = 32;
  std::uint64_t slots = 4;
  std::string extract = "extract";
  std::string id_function = "id";
  std::string index_function = {};        // empty: none (packets numbered in admission order)
  std::vector<std::string> options = {};  // more options of `main`
  // The sender.
  std::string order = "in-order";
  std::uint64_t group = 4;
  std::uint64_t window = 0;     // 0: `slots`; streams the sender keeps in flight
  std::uint64_t hold_last = 0;  // no window then: the order alone decides parking
  Faults faults = {};
  std::uint64_t late_after = 0;  // with faults.late: streams sent and completed before the rest
  int signals = 0;               // SIGUSR1 during reception
  int rate = 4000;               // datagrams per second
  // Expected beyond what the table derives.
  std::set<std::uint64_t> dropped = {};  // streams dropped from a full parking buffer
  std::vector<std::string> log_has = {};

  friend void PrintTo(const E2eCase& c, std::ostream* os) { *os << c.name; }
};

std::string res(const std::string& node, const std::string& indexes) {
  return R"({"type": "$res", "predecessor": {"name": ")" + node + R"(", "indexes": ")" + indexes +
         R"("}})";
}

std::string node(const std::string& name, const std::string& function,
                 const std::vector<std::string>& args, std::uint64_t factor = 1) {
  std::string text = R"({"name": ")" + name + R"(", )";
  if (factor != 1) text += R"("factor": )" + std::to_string(factor) + ", ";
  text += R"("function": ")" + function + R"(", "args": [)";
  for (std::size_t k = 0; k < args.size(); ++k) text += (k ? ", " : "") + args[k];
  return text + "]}";
}

std::string graph_text(const E2eCase& c, std::uint16_t port, const std::string& sink_path) {
  const std::string all = "0-" + std::to_string(c.packets - 1);
  const std::string sink_file = R"({"type": "$ref", "value": "sink_file"})";
  std::vector<std::string> nodes;
  switch (c.graph) {
    case GraphKind::kSum:
    case GraphKind::kSumValues: {
      nodes.push_back(node("stream", "id", {res("$network", "0")}));
      nodes.push_back(node("total", "sum", {res("$network", all)}));
      std::vector<std::string> sink = {sink_file, res("stream", "0"), res("total", "0")};
      if (c.graph == GraphKind::kSumValues) sink.push_back(res("$network", all));
      nodes.push_back(node("sink", "sink", sink));
      break;
    }
    case GraphKind::kRich:
      nodes.push_back(node("value", "identity", {res("$network", "$index")}, c.packets));
      nodes.push_back(node("idx", "index", {res("value", "$index")}, c.packets));
      nodes.push_back(node("ids", "id", {res("value", "$index")}, c.packets));
      nodes.push_back(node("gather", "sum", {res("idx", all)}));
      nodes.push_back(node("total", "sum", {res("value", all)}));
      nodes.push_back(node(
          "stream", "identity",
          {res("ids", "0"), R"({"type": "$barrier", "predecessor": {"name": "ids", "indexes": ")" +
                                all + R"("}})"}));
      nodes.push_back(node("c1", "identity", {res("total", "0")}));
      nodes.push_back(node("c2", "identity", {res("c1", "0")}));
      nodes.push_back(node("c3", "identity", {res("c2", "0")}));
      nodes.push_back(node("sink", "sink",
                           {sink_file, res("stream", "0"), res("c3", "0"), res("gather", "0")}));
      break;
    case GraphKind::kPython: {
      const auto load = [](const std::string& name, const std::string& function) {
        return node(name, "py_load_callable_cm",
                    {R"({"type": "String", "value": "e2e_nodes"})",
                     R"({"type": "String", "value": ")" + function + R"("})"});
      };
      nodes.push_back(load("load_total", "total"));
      nodes.push_back(load("load_sink", "sink"));
      nodes.push_back(node("stream", "id", {res("$network", "0")}));
      nodes.push_back(
          node("total", "py_call_any_cm", {res("load_total", "0"), res("$network", all)}));
      nodes.push_back(
          node("sink", "py_call_void_cm",
               {res("load_sink", "0"), sink_file, res("stream", "0"), res("total", "0")}));
      break;
    }
  }
  std::string text = R"({"initializations": [{"name": "sink_file", "args": [)"
                     R"({"type": "String", "value": ")" +
                     sink_path + R"("}]}],)" + "\n";
  text += R"("network_config": {"socket_type": "udp", "num_sockets": )" +
          std::to_string(c.sockets) + R"(, "packet_length": 64, "stream_packets": )" +
          std::to_string(c.packets) + R"(, "address": "127.0.0.1", "start_port": )" +
          std::to_string(port) + R"(, "extract_packet_func": ")" + c.extract +
          R"(", "id_function": ")" + c.id_function + R"(")";
  // The record is required; a name no library registers leaves the graph without one.
  text += R"(, "index_function": {"function": ")" + c.index_function + R"(", "args": []}},)";
  text += "\n\"nodes\": [\n  ";
  for (std::size_t k = 0; k < nodes.size(); ++k) text += (k ? ",\n  " : "") + nodes[k];
  return text + "\n]}\n";
}

constexpr char kPythonNodes[] =
    "def total(*values):\n"
    "    return sum(values)\n"
    "\n"
    "def sink(path, rest):\n"
    "    stream, value = rest\n"
    "    with open(path, 'a') as f:\n"
    "        f.write(f'{stream} {value}\\n')\n";

// The sink line of stream `s` when all its packets arrived.
std::string expected_line(const E2eCase& c, std::uint64_t s) {
  const std::uint64_t p = c.packets;
  const std::uint64_t index_sum = p * (p - 1) / 2;
  std::string line = std::to_string(s) + " " + std::to_string(p * 1000 * s + index_sum);
  if (c.graph == GraphKind::kRich) line += " " + std::to_string(index_sum);
  if (c.graph == GraphKind::kSumValues) {
    for (std::uint64_t i = 0; i < p; ++i) line += " " + std::to_string(s * 1000 + i);
  }
  return line;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The events of `message` in the log: one per line of it, and the `count` of each of its
// rate-limited summaries ("{message} (rate-limited)").
std::uint64_t events(const std::string& log, const std::string& message) {
  const std::string plain = ": " + message + " ";
  const std::string limited = ": " + message + " (rate-limited) ";
  std::uint64_t n = 0;
  for (const std::string& line : lines_of(log)) {
    if (const auto at = line.find(limited); at != std::string::npos) {
      const auto count = line.find(" count=", at);
      if (count != std::string::npos) n += std::stoull(line.substr(count + 7));
    } else if (line.find(plain) != std::string::npos || line.ends_with(": " + message)) {
      ++n;
    }
  }
  return n;
}

// ---- One run ---------------------------------------------------------------------------------

struct SenderRun {
  ChildResult child;
  json summary;  // its last line
};

class NetworkRun : public testing::TestWithParam<E2eCase> {
 protected:
  // `main` in the background, until it ends or is killed; false when it did not get ready.
  bool start_main(const std::vector<std::string>& argv, const std::string& log) {
    done_.store(false);
    korva::test_util::Environment env;
    if (GetParam().graph == GraphKind::kPython) env["PYTHONPATH"] = dir_.path();
    env["KORVA_PY_SUBINTERPRETERS"] = std::nullopt;  // its own start-up line otherwise
    korva::test_util::ProcessOptions options;
    options.timeout = kProcessTimeout;
    main_thread_ = korva::test_support::start_thread("e2e-main", [this, argv, env, options] {
      main_ = korva::test_util::run_process(argv, env, options);
      done_.store(true, std::memory_order_release);
    });
    const bool ready = korva::test_support::wait_until(
        [&] {
          return done_.load(std::memory_order_acquire) ||
                 read_file(log).find("network receiver infrastructure ready") != std::string::npos;
        },
        kReadyLimit);
    pid_ = child_named("main");
    return ready && !done_.load(std::memory_order_acquire);
  }

  SenderRun send(std::vector<std::string> args) {
    std::vector<std::string> argv = {KORVA_E2E_PYTHON, KORVA_E2E_SENDER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    korva::test_util::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    SenderRun run{korva::test_util::run_process(argv, {}, options), json()};
    const std::vector<std::string> out = lines_of(run.child.out);
    if (!out.empty()) run.summary = json::parse(out.back(), nullptr, false);
    return run;
  }

  // Waits for the end of `main`; a run still going at the deadline is asked for a snapshot
  // (kept in `hung_state_`) and killed.
  bool wait_main_end(const std::string& dump) {
    const bool ended = korva::test_support::wait_until(
        [&] { return done_.load(std::memory_order_acquire); }, kEndLimit);
    if (!ended && pid_ > 0) {
      std::uint64_t n = 1;  // the next snapshot's number
      while (std::filesystem::exists(dump + "." + std::to_string(n))) ++n;
      const std::string snapshot = dump + "." + std::to_string(n);
      ::kill(pid_, SIGUSR1);
      korva::test_support::wait_until([&] { return !read_file(snapshot).empty(); },
                                      std::chrono::seconds(5));
      hung_state_ = read_file(snapshot);
      ::kill(pid_, SIGKILL);
    }
    main_thread_.join();
    return ended;
  }

  // A case that stops early leaves no runtime behind.
  void TearDown() override {
    if (main_thread_.joinable() && !done_.load(std::memory_order_acquire) && pid_ > 0) {
      ::kill(pid_, SIGKILL);
    }
  }

  TempDir dir_;
  std::atomic<bool> done_{false};
  ChildResult main_;
  pid_t pid_ = -1;
  std::string hung_state_;
  // Last, so that it is joined before what its body writes goes away.
  korva::thread::Thread main_thread_;
};

std::vector<std::string> sender_args(const E2eCase& c, std::uint16_t port, const std::string& sink,
                                     std::uint64_t first, std::uint64_t streams, int late,
                                     pid_t pid) {
  std::vector<std::string> a = {"--port",         std::to_string(port),
                                "--sockets",      std::to_string(c.sockets),
                                "--packets",      std::to_string(c.packets),
                                "--first-stream", std::to_string(first),
                                "--streams",      std::to_string(streams),
                                "--order",        c.order,
                                "--group",        std::to_string(c.group),
                                "--rate",         std::to_string(c.rate),
                                "--seconds",      "40"};
  if (c.hold_last != 0) {
    a.insert(a.end(), {"--hold-last", std::to_string(c.hold_last)});
  } else {
    a.insert(a.end(),
             {"--window", std::to_string(c.window != 0 ? c.window : c.slots), "--sink", sink});
  }
  const std::pair<const char*, int> faults[] = {
      {"--duplicate", c.faults.duplicate},       {"--short", c.faults.short_datagrams},
      {"--long", c.faults.long_datagrams},       {"--empty", c.faults.empty},
      {"--out-of-range", c.faults.out_of_range}, {"--late", late}};
  for (const auto& [option, count] : faults) {
    if (count != 0) a.insert(a.end(), {option, std::to_string(count)});
  }
  if (c.signals != 0 && pid > 0) {
    a.insert(a.end(),
             {"--signal-pid", std::to_string(pid), "--signals", std::to_string(c.signals)});
  }
  return a;
}

// The cores a case's threads need: the core division scales the thread counts down on a
// smaller machine, and the case would not run what it names.
std::uint64_t cores_needed(const E2eCase& c) {
  std::uint64_t threads[2] = {1, 1};  // resolution, receiver
  for (std::size_t k = 0; k + 1 < c.options.size(); ++k) {
    if (c.options[k] == "--system-threads") threads[0] = std::stoull(c.options[k + 1]);
    if (c.options[k] == "--receiver-threads") threads[1] = std::stoull(c.options[k + 1]);
  }
  return threads[0] + threads[1] + kWorkers;
}

std::uint64_t cores_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::uint64_t>(CPU_COUNT(&set));
}

TEST_P(NetworkRun, EveryStreamArrivesWithItsSumsAndTheCountersAgree) {
  const E2eCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
  if (c.signals != 0) GTEST_SKIP() << "process-directed signals under ThreadSanitizer";
#endif
  if (cores_allowed() < cores_needed(c)) {
    GTEST_SKIP() << "needs " << cores_needed(c) << " cores for its threads, the process has "
                 << cores_allowed();
  }
  const std::string graph = dir_.file("g.json");
  const std::string sink = dir_.file("sink.txt");
  const std::string log = dir_.file("log.txt");
  const std::string dump = dir_.file("state.json");
  if (c.graph == GraphKind::kPython) std::ofstream(dir_.file("e2e_nodes.py")) << kPythonNodes;
  const std::string dylib =
      c.graph == GraphKind::kPython ? KORVA_E2E_PYTHON_PLUGIN_PATH : KORVA_DRAVLIB_PATH;

  std::vector<std::uint16_t> ports;
  bool ready = false;
  for (int attempt = 0; attempt < kBindAttempts && !ready; ++attempt) {
    const std::uint16_t first = free_ports(c.sockets);
    ASSERT_NE(first, 0) << "no free run of " << c.sockets << " UDP ports";
    ports.clear();
    for (std::uint64_t k = 0; k < c.sockets; ++k) ports.push_back(first + k);
    std::ofstream(graph) << graph_text(c, first, sink);
    std::vector<std::string> argv = {kMain,
                                     "--json",
                                     graph,
                                     "--dylib",
                                     dylib,
                                     "--workers",
                                     std::to_string(kWorkers),
                                     "--slots",
                                     std::to_string(c.slots),
                                     "--max-streams",
                                     std::to_string(c.streams),
                                     "--dump-state",
                                     dump,
                                     "--output",
                                     log};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    ready = start_main(argv, log);
    if (!ready) {
      main_thread_.join();
      // Another process took one of the ports between our look and the runtime's bind.
      if (main_.err.find("Failed to bind UDP socket") != std::string::npos) continue;
      FAIL() << "the runtime did not get ready; status " << main_.exit_status() << "\n"
             << main_.err << read_file(log);
    }
  }
  ASSERT_TRUE(ready) << "every attempt lost a port to another process";
  const auto drops_ready = kernel_drops(ports);
  ASSERT_EQ(drops_ready.size(), ports.size()) << "the runtime's sockets are not all bound";
  const std::uint64_t host_errors_before = host_rcvbuf_errors();

  // The sender: one run, or, for late packets, the first streams, their completion, then the
  // rest after packets of the completed streams.
  std::vector<SenderRun> senders;
  if (c.late_after != 0) {
    senders.push_back(send(sender_args(c, ports[0], sink, 0, c.late_after, 0, pid_)));
    const std::string completed = " completed=" + std::to_string(c.late_after) + " ";
    EXPECT_TRUE(korva::test_support::wait_until(
        [&] { return read_file(log).find(completed) != std::string::npos; }, kEndLimit))
        << "the first " << c.late_after << " streams did not complete";
    senders.push_back(send(sender_args(c, ports[0], sink, c.late_after, c.streams - c.late_after,
                                       c.faults.late, pid_)));
  } else {
    senders.push_back(send(sender_args(c, ports[0], sink, 0, c.streams, 0, pid_)));
  }
  const auto drops_after = kernel_drops(ports);  // empty once the run has ended
  const bool ended = wait_main_end(dump);
  const std::uint64_t host_errors_after = host_rcvbuf_errors();

  // Loss in the kernel first: every other check would fail for that reason.
  for (const auto& [port, drops] : drops_after) {
    EXPECT_EQ(drops, drops_ready.at(port))
        << "KERNEL DROPPED DATAGRAMS on port " << port
        << " before they reached the runtime (host RcvbufErrors " << host_errors_before << " -> "
        << host_errors_after << ")";
  }
  std::map<std::string, std::uint64_t> sent;
  std::vector<json> faults;
  for (const SenderRun& s : senders) {
    EXPECT_EQ(s.child.exit_status(), 0) << "sender: " << s.child.err << " (host RcvbufErrors "
                                        << host_errors_before << " -> " << host_errors_after << ")";
    ASSERT_TRUE(s.summary.is_object()) << s.child.out << s.child.err;
    for (const auto& [kind, count] : s.summary["kinds"].items()) sent[kind] += count.get<int>();
    for (const json& f : s.summary["faults"]) faults.push_back(f);
  }

  const std::string log_text = read_file(log);
  ASSERT_TRUE(ended) << "the run did not end after the sender; state:\n"
                     << hung_state_ << "\nlog:\n"
                     << log_text;
  EXPECT_EQ(main_.exit_status(), 0) << main_.err << log_text;

  // Every stream that was not dropped wrote its line once, with its sums.
  std::map<std::uint64_t, std::string> lines;
  for (const std::string& line : lines_of(read_file(sink))) {
    const std::uint64_t stream = std::stoull(line.substr(0, line.find(' ')));
    EXPECT_TRUE(lines.emplace(stream, line).second) << "stream " << stream << " sank twice";
  }
  for (std::uint64_t s = 0; s < c.streams; ++s) {
    if (c.dropped.count(s) != 0) {
      EXPECT_EQ(lines.count(s), 0u) << "dropped stream " << s << " reached the sink";
    } else if (lines.count(s) == 0) {
      ADD_FAILURE() << "stream " << s << " never reached the sink";
    } else {
      EXPECT_EQ(lines[s], expected_line(c, s));
    }
  }
  EXPECT_EQ(lines.size(), c.streams - c.dropped.size());

  // The final dump.
  const json state = json::parse(read_file(dump), nullptr, false);
  ASSERT_TRUE(state.is_object()) << read_file(dump);
  const std::uint64_t discarded = c.faults.duplicate + c.faults.out_of_range + c.faults.late;
  EXPECT_EQ(state["progress"]["streams_completed"], c.streams);
  EXPECT_EQ(state["network"]["streams_received"], c.streams - c.dropped.size());
  EXPECT_EQ(state["network"]["dropped_streams"], c.dropped.size());
  EXPECT_EQ(state["network"]["receive_finished"], c.dropped.empty());
  EXPECT_EQ(state["network"]["discarded_packets"], discarded);
  EXPECT_EQ(state["network"]["parked_packets"], 0u);
  EXPECT_EQ(state["network"]["parked_streams"], json::array());
  EXPECT_EQ(state["scheduler"]["batch_queue_len"], 0u);
  EXPECT_EQ(state["scheduler"]["total_completed"], state["scheduler"]["total_spawned"]);
  EXPECT_EQ(state["slot_data"]["active_bitmap"], "0x0");
  EXPECT_EQ(state["slot_data"]["running_streams"], json::array());
  for (const json& slot : state["slot_data"]["slots"]) {
    EXPECT_EQ(slot["state"], "inactive") << slot;
    EXPECT_EQ(slot["pending_tasks"], state["graph"]["total_tasks_per_stream"]) << slot;
  }

  // The drop report and the fault warnings.
  EXPECT_THAT(log_text, HasSubstr("INFO korva_core::runtime::threading: no packets dropped\n"));
  const std::string frames =
      "frames dropped (no available slots) dropped_frames=" + std::to_string(c.dropped.size()) +
      "\n";
  EXPECT_EQ(log_text.find(frames) != std::string::npos, !c.dropped.empty()) << log_text;
  for (const std::uint64_t s : c.dropped) {
    EXPECT_THAT(log_text, HasSubstr("frame dropped stream=" + std::to_string(s)));
  }
  const std::string report = "packets discarded duplicate=" + std::to_string(c.faults.duplicate) +
                             " out_of_range=" + std::to_string(c.faults.out_of_range) +
                             " late=" + std::to_string(c.faults.late) + "\n";
  EXPECT_EQ(log_text.find(report) != std::string::npos, discarded != 0) << log_text;
  EXPECT_EQ(events(log_text, "packets discarded"), discarded != 0 ? 1u : 0u);
  EXPECT_EQ(events(log_text, "unexpected packet size"),
            static_cast<std::uint64_t>(c.faults.short_datagrams + c.faults.empty));
  EXPECT_EQ(sent["duplicate"], c.faults.duplicate);
  EXPECT_EQ(sent["out-of-range"], c.faults.out_of_range);
  EXPECT_EQ(sent["late"], c.faults.late);
  EXPECT_EQ(sent["short"], c.faults.short_datagrams);
  EXPECT_EQ(sent["empty"], c.faults.empty);
  // Each discarded packet is named (below the rate limit, which the table stays under).
  ASSERT_LE(discarded, kDiscardBurst);
  EXPECT_EQ(events(log_text, "packet discarded"), discarded);
  for (const json& f : faults) {
    const std::string kind = f[0];
    const std::string where = "stream=" + std::to_string(f[1].get<std::uint64_t>()) +
                              " index=" + std::to_string(f[2].get<std::uint64_t>());
    if (kind == "duplicate") {
      EXPECT_THAT(log_text, HasSubstr("packet discarded " + where + " reason=\"duplicate\""));
    } else if (kind == "out-of-range") {
      EXPECT_THAT(log_text, HasSubstr("packet discarded " + where + " reason=\"out of range\""));
    } else if (kind == "late") {
      EXPECT_THAT(log_text, HasSubstr("packet discarded " + where + " reason=\"late\""));
    } else if (kind == "short" || kind == "empty") {
      EXPECT_THAT(log_text, HasSubstr("unexpected packet size thread_id="));
      EXPECT_THAT(log_text, HasSubstr(" size=" + std::to_string(f[3].get<std::uint64_t>()) +
                                      " packet_length=64\n"));
    }
  }
  for (const std::string& line : c.log_has) EXPECT_THAT(log_text, HasSubstr(line));

  // Snapshots on request: each one named on standard error, numbered from 1, valid JSON.
  // The bridge announces its mode once, at its first load.
  std::string expected_err =
      c.graph == GraphKind::kPython
          ? "korva-python-bridge: tier 1 \u2014 standard GIL (NumPy/BLAS ops release GIL; use "
            "python3.13t for tier 3)\n"
          : "";
  if (c.signals != 0) {
    ASSERT_EQ(senders.back().summary["signals"], c.signals);
    const std::vector<std::string> err = lines_of(main_.err);
    EXPECT_GE(err.size(), 1u) << "no snapshot for " << c.signals << " requests";
    EXPECT_LE(err.size(), static_cast<std::size_t>(c.signals));
    for (std::size_t n = 1; n <= err.size(); ++n) {
      const std::string path = dump + "." + std::to_string(n);
      expected_err += "[korva] state snapshot written to " + path + "\n";
      const json snapshot = json::parse(read_file(path), nullptr, false);
      EXPECT_TRUE(snapshot.is_object()) << path;
      if (snapshot.is_object()) {
        EXPECT_EQ(snapshot["config"]["max_streams"], c.streams);
      }
    }
  }
  EXPECT_EQ(main_.err, expected_err);
}

E2eCase with(E2eCase c, void (*change)(E2eCase&)) {
  change(c);
  return c;
}

const E2eCase kRich = [] {
  E2eCase c;
  c.graph = GraphKind::kRich;
  c.packets = 8;
  c.streams = 48;
  return c;
}();

INSTANTIATE_TEST_SUITE_P(
    Loopback, NetworkRun,
    testing::Values(
        E2eCase{.name = "baseline"},
        E2eCase{.name = "four_sockets_one_receiver",
                .sockets = 4,
                .packets = 16,
                .options = {"--receiver-threads", "1"},
                .log_has = {"receiver_threads < num_sockets, using round-robin polling "
                            "receiver_threads=1 num_sockets=4",
                            "multi-socket receiver thread started thread_id=0 socket_range=0..4"}},
        E2eCase{.name = "four_sockets_four_receivers",
                .sockets = 4,
                .packets = 16,
                .options = {"--receiver-threads", "4"},
                .log_has = {"multi-socket receiver thread started thread_id=3 socket_range=3..4"}},
        E2eCase{.name = "index_function_shuffled",
                .graph = GraphKind::kSumValues,
                .packets = 32,
                .index_function = "index",
                .order = "shuffled"},
        E2eCase{.name = "narrow_integer_kinds_reversed",
                .graph = GraphKind::kSumValues,
                .packets = 8,
                .extract = "extract_u32",
                .id_function = "id_i32",
                .index_function = "index_u16",
                .order = "reversed"},
        E2eCase{.name = "wide_integer_kinds_interleaved",
                .graph = GraphKind::kSumValues,
                .packets = 8,
                .extract = "extract_i64",
                .id_function = "id_u128",
                .index_function = "index_i64",
                .order = "interleaved"},
        E2eCase{.name = "two_resolution_threads_two_sockets",
                .graph = GraphKind::kSumValues,
                .sockets = 2,
                .packets = 16,
                .id_function = "id_u16",
                .index_function = "index_usize",
                .options = {"--system-threads", "2", "--receiver-threads", "2"},
                .order = "shuffled"},
        // Streams 0 and 1 take both slots and stay incomplete until the end, so streams 2 and
        // 3 are parked whole (filling the parking buffer exactly) and re-injected later.
        E2eCase{.name = "parking_more_streams_than_slots",
                .streams = 4,
                .slots = 2,
                .options = {"--debug"},
                .hold_last = 2,
                .log_has = {"Re-injecting 4 parked packets for stream 2",
                            "Re-injecting 4 parked packets for stream 3"}},
        // One slot held by stream 0, stream 1 fills the parking buffer: streams 2 and 3 find
        // it full and are dropped whole; the run still ends, counting them as completed.
        E2eCase{.name = "parking_overflow",
                .streams = 4,
                .slots = 1,
                .hold_last = 1,
                .dropped = {2, 3},
                .log_has = {"frame dropped stream=2 total_dropped=1 reason=\"pending-frame "
                            "buffer full\"",
                            "frame dropped stream=3 total_dropped=2 reason=\"pending-frame "
                            "buffer full\""}},
        E2eCase{.name = "size_faults",
                .packets = 8,
                .streams = 16,
                .faults = {.short_datagrams = 3, .long_datagrams = 3, .empty = 2}},
        // Four streams in flight: one slot runs, the others buffer their packets and take
        // over one after the other.
        E2eCase{.name = "slot_priority_interleaved",
                .options = {"--slot-priority", "--debug"},
                .order = "interleaved",
                .log_has = {"Assigned stream 1 to slot 1 (Inactive) -> Buffering",
                            "Round-Robin: Activated slot 1 for stream 1 after completing slot 0"}},
        // Three streams in flight, each in its own slot at once.
        E2eCase{.name = "three_parallel_slots",
                .graph = GraphKind::kRich,
                .packets = 8,
                .streams = 24,
                .slots = 3,
                .options = {"--debug"},
                .order = "interleaved",
                .group = 3,
                .log_has = {"Assigned stream 1 to slot 1 (Inactive) -> Active",
                            "Assigned stream 2 to slot 2 (Inactive) -> Active"}},
        E2eCase{.name = "duplicate_and_out_of_range",
                .packets = 8,
                .index_function = "index",
                .window = 2,
                .faults = {.duplicate = 4, .out_of_range = 3}},
        E2eCase{.name = "late_packets",
                .packets = 8,
                .streams = 16,
                .index_function = "index",
                .window = 2,
                .faults = {.late = 4},
                .late_after = 8},
        E2eCase{.name = "sigusr1_during_reception",
                .packets = 8,
                .streams = 96,
                .order = "shuffled",
                .signals = 50,
                .rate = 1000},
        kRich, with(kRich, [](E2eCase& c) { c.options = {"--custom"}; }),
        with(kRich, [](E2eCase& c) { c.options = {"--fifo"}; }),
        with(kRich, [](E2eCase& c) { c.options = {"--inline-continuation"}; }),
        with(kRich, [](E2eCase& c) { c.options = {"--coalesce-barriers"}; }),
        with(kRich, [](E2eCase& c) { c.options = {"--no-fanout-bulk"}; }),
        E2eCase{.name = "python_nodes_through_the_bridge", .graph = GraphKind::kPython}),
    [](const testing::TestParamInfo<E2eCase>& info) {
      if (!info.param.name.empty()) return info.param.name;
      std::string name = "rich_graph";
      for (const std::string& o : info.param.options) name += "_" + o.substr(2);
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

}  // namespace
