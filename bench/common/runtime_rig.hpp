// The whole runtime as the executable runs it, in the benchmark's own process: the scheduler
// from the same configuration, the main thread pinned to the main core, the graph compiled
// against that scheduler, `KorvaRtBuilder` filled with the command line's defaults and
// `KorvaRt::run_impl` on a thread of its own, so that the benchmark's main thread is free to
// send datagrams or wait. Node functions are the benchmark's own, set on the compiled cache
// after compilation. Used by the runtime benchmarks (bench/a1_* .. bench/a8_*). A run gives the
// main thread its start-up CPU set back when it goes, so that the threads of the peer and
// floor runs beside it (oneTBB's workers inherit their creator's set) are not all started on
// the main core.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "graph/graph_compiled.hpp"
#include "graph/graph_struct.hpp"
#include "korva/types/cm_types.hpp"
#include "runtime/korva_rt.hpp"
#include "scheduler/core_alloc.hpp"
#include "scheduler/scheduler.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"
#include "support/parker.hpp"
#include "support/thread.hpp"

namespace korva::bench::rig {

using scheduler::SchedulerKind;

inline std::int64_t now_ns() { return clock::Monotonic::now().time_since_epoch().count(); }

inline const char* kind_name(SchedulerKind kind) {
  return kind == SchedulerKind::Custom ? "custom" : "pool";
}

inline constexpr SchedulerKind kKinds[] = {SchedulerKind::WorkStealing, SchedulerKind::Custom};

// Eight workers, as the scheduler benchmark's rows, on a 15-core host: main core, one
// resolution thread, one receiver thread, then the workers.
inline constexpr std::uint64_t kWorkers = 8;

// The logger at the default filter (INFO, or KORVA_LOG), installed once per process as the
// executable does; its events go to standard output, which bench/run keeps in a log file.
inline void install_logger() {
  static const bool installed = [] {
    log::install(log::Level::Info, false);
    return true;
  }();
  (void)installed;
}

// The CPU set the process started with, and its restoration on the calling thread.
inline cpu_set_t& startup_affinity() {
  static cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    (void)::sched_getaffinity(0, sizeof s, &s);
    return s;
  }();
  return set;
}
inline void restore_affinity() {
  (void)::sched_setaffinity(0, sizeof(cpu_set_t), &startup_affinity());
}

[[noreturn]] inline void give_up(const char* what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what);
  std::fflush(stdout);
  std::_Exit(1);
}

// Polls `ready` every 200 us until it holds; past `limit` the benchmark fails.
template <class Ready>
void wait_for(Ready&& ready, const char* what,
              std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) give_up(what);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Clock readings taken by node functions, one per call in call order, up to the capacity
// given to `reset`: the index is claimed with a relaxed fetch-and-add, and the readings are
// read after the run, whose joins order them.
class Stamps {
 public:
  void reset(std::size_t capacity) {
    values_.assign(capacity, 0);
    next_.store(0, std::memory_order_relaxed);
  }
  void stamp() noexcept {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i < values_.size()) values_[i] = now_ns();
  }
  const std::vector<std::int64_t>& values() const noexcept { return values_; }

 private:
  std::vector<std::int64_t> values_;
  std::atomic<std::size_t> next_{0};
};

// Node functions: U64 1, and U64 1 after a reading into `S`.
inline KorvaValue one(const KorvaValue*, std::uint64_t) { return CmTypes::make_u64(1).into_raw(); }
template <Stamps& S>
KorvaValue stamping(const KorvaValue* args, std::uint64_t n) {
  S.stamp();
  return one(args, n);
}

// Spins on `ready` (for latency samples, where a sleep would add its own wake-up).
template <class Ready>
void spin_for(Ready&& ready, const char* what,
              std::chrono::seconds limit = std::chrono::seconds(30)) {
  const std::int64_t deadline = now_ns() + std::chrono::nanoseconds(limit).count();
  while (!ready()) {
    if (now_ns() > deadline) give_up(what);
    parker::cpu_relax();
  }
}

inline std::int64_t process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---- graphs ------------------------------------------------------------------------------

inline graph_struct::Arg result_of(std::uint16_t pred) {
  graph_struct::Arg a;
  a.value = CmTypes::make_res(pred);
  a.predecessor = graph_struct::PredecessorRef{pred, {0}, std::nullopt};
  return a;
}

inline graph_struct::Arg barrier_on(std::uint16_t pred) {
  graph_struct::Arg a;
  a.value = CmTypes::make_barrier("b");
  a.predecessor = graph_struct::PredecessorRef{pred, {0}, std::nullopt};
  return a;
}

// One node of the graph, its function and its arguments; ids follow the position.
struct NodeSpec {
  std::string name;
  std::uint64_t factor = 1;
  std::vector<graph_struct::Arg> args;
  func_reg::NodeFn function = nullptr;  // null only for the source node "$network"
};

// A UDP input on 127.0.0.1: `packet_length`-byte datagrams whose first 8 bytes hold the
// stream id (the extract function returns it as U64, the id function passes it on).
struct NetworkSpec {
  std::uint16_t port = 0;
  std::uint64_t packet_length = 64;
  std::uint64_t stream_packets = 1;
  func_reg::NodeFn extract = nullptr;
  func_reg::NodeFn id = nullptr;
};

struct RunSpec {
  SchedulerKind kind = SchedulerKind::WorkStealing;
  std::uint64_t workers = kWorkers;
  std::uint64_t slots = 1;
  std::uint64_t max_streams = 1;
  std::vector<NodeSpec> nodes;
  std::optional<NetworkSpec> network;
};

inline const CmTypes& arg(const KorvaValue* args, std::size_t i) {
  return reinterpret_cast<const CmTypes*>(args)[i];
}

// The stream id in the first 8 bytes of the datagram.
inline KorvaValue extract_stream_id(const KorvaValue* args, std::uint64_t) {
  std::uint64_t id = 0;
  if (const auto bytes = arg(args, 0).as_bytes(); bytes && bytes->size() >= sizeof id) {
    std::memcpy(&id, bytes->data(), sizeof id);
  }
  return CmTypes::make_u64(id).into_raw();
}
inline KorvaValue pass_stream_id(const KorvaValue* args, std::uint64_t) {
  return CmTypes(arg(args, 0)).into_raw();
}

// A built runtime, running from `start` until `stop` (or until every stream completed).
class Run {
 public:
  explicit Run(RunSpec spec) : spec_(std::move(spec)) {
    install_logger();
    (void)startup_affinity();
    const clock::TimePoint start = clock::Monotonic::now();
    scheduler::SchedulerConfig config;
    config.start_time = start;
    config.core_offset = 1;
    config.workers = spec_.workers;
    config.system_threads = 1;
    config.receiver_threads = 1;
    config.kind = spec_.kind;
    auto scheduler =
        std::make_shared<scheduler::SchedulerImpl>(scheduler::create_scheduler(std::move(config)));
    if (const auto core = scheduler->main_core()) (void)core_alloc::pin_to_core(core->id);
    receiver_core_ = scheduler->receiver_core_start();
    if (!scheduler->worker_cores().empty()) first_worker_core_ = scheduler->worker_cores()[0];

    graph::Graph graph;
    for (std::size_t i = 0; i < spec_.nodes.size(); ++i) {
      graph_struct::Node n;
      n.id = static_cast<std::uint16_t>(i);
      n.name = spec_.nodes[i].name;
      n.factor = spec_.nodes[i].factor;
      n.args = spec_.nodes[i].args;
      n.function = spec_.nodes[i].function == nullptr ? "" : "noop";  // replaced below
      graph.add_node(std::move(n));
    }
    std::vector<std::vector<CmTypes>> init{{CmTypes::make_usize(0)},
                                           {CmTypes::make_usize(spec_.workers)}};
    graph_compiled::GraphCompiled compiled =
        graph_compiled::compile(std::move(graph), std::move(init), *scheduler);
    for (std::size_t i = 0; i < spec_.nodes.size(); ++i) {
      if (spec_.nodes[i].function != nullptr) {
        compiled.node_cache[i].function = spec_.nodes[i].function;
      }
    }
    if (spec_.network) {
      graph_struct::GraphNetworkConfig net;
      net.num_sockets = 1;
      net.packet_length = spec_.network->packet_length;
      net.stream_packets = spec_.network->stream_packets;
      net.address = "127.0.0.1";
      net.start_port = spec_.network->port;
      net.extract_packet_func = spec_.network->extract;
      net.id_function = spec_.network->id;
      compiled.graph.set_network_config(net);
    }

    // The command line's defaults, apart from the workers, slots and streams.
    runtime::KorvaRtBuilder b;
    b.slots = spec_.slots;
    b.max_streams = spec_.max_streams;
    b.system_threads = 1;
    b.receiver_threads = 1;
    b.workers = spec_.workers;
    b.system_core_start = 1;
    b.batching_size = 1;
    b.batching_limit = 10;
    b.sched_flush_threshold = 32;
    b.spin_iterations = 32;
    b.start_time = start;
    b.graph = std::move(compiled);
    b.scheduler = scheduler;
    auto built = std::move(b).build();
    if (!built) give_up(built.error().display().c_str());
    rt_.emplace(std::move(*built));
  }

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  ~Run() {
    stop();
    (*rt_)->exec.scheduler->shutdown();
    rt_.reset();
    restore_affinity();
  }

  void start() {
    auto spawned = thread::spawn("bench-run", thread::kRuntimeStackSize, [this] {
      runtime::RunUntil until = [this](const runtime::RunProgress&) {
        return stop_.load(std::memory_order_acquire);
      };
      if (!runtime::KorvaRt::run_impl(*rt_, std::move(until))) give_up("run_impl");
    });
    if (!spawned) give_up("run thread");
    runner_ = std::move(*spawned);
  }

  // Ends a run that is still going (bounded: shutdown flag and joins) and waits for it.
  void stop() {
    if (!runner_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    runner_.join();
  }

  std::uint64_t streams_completed() const { return completed().load(std::memory_order_acquire); }
  const std::atomic<std::uint64_t>& completed() const {
    return *(*rt_)->telemetry.streams_completed;
  }
  void wait_streams(std::uint64_t n) {
    wait_for([&] { return streams_completed() >= n; }, "streams did not complete");
  }

  // Packets the runtime dropped or discarded, and streams it dropped.
  std::uint64_t runtime_drops() const {
    const runtime::NetworkInfra& net = (*rt_)->network;
    std::uint64_t n = net.dropped_streams->load();
    for (std::size_t i = 0; i < net.dropped_packets.size(); ++i) n += net.dropped_packets[i].load();
    n += net.discards.duplicate.load() + net.discards.out_of_range.load() +
         net.discards.late.load() + net.discards.no_stream_id.load();
    return n;
  }

  // The same, by reason, for a report line.
  std::string drop_text() const {
    const runtime::NetworkInfra& net = (*rt_)->network;
    std::uint64_t channel = 0;
    for (std::size_t i = 0; i < net.dropped_packets.size(); ++i) {
      channel += net.dropped_packets[i].load();
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "channel=%llu streams=%llu duplicate=%llu out_of_range=%llu late=%llu no_id=%llu",
                  static_cast<unsigned long long>(channel),
                  static_cast<unsigned long long>(net.dropped_streams->load()),
                  static_cast<unsigned long long>(net.discards.duplicate.load()),
                  static_cast<unsigned long long>(net.discards.out_of_range.load()),
                  static_cast<unsigned long long>(net.discards.late.load()),
                  static_cast<unsigned long long>(net.discards.no_stream_id.load()));
    return text;
  }

  const runtime::KorvaRt& rt() const { return *rt_; }

  // Builds and runs `spec` until its `max_streams` streams completed.
  static void all_streams(RunSpec spec) {
    const std::uint64_t streams = spec.max_streams;
    Run run(std::move(spec));
    run.start();
    run.wait_streams(streams);
  }
  std::uint64_t receiver_core() const { return receiver_core_; }
  std::uint64_t first_worker_core() const { return first_worker_core_; }

 private:
  RunSpec spec_;
  std::optional<runtime::KorvaRt> rt_;
  std::atomic<bool> stop_{false};
  thread::Thread runner_;
  std::uint64_t receiver_core_ = 0;
  std::uint64_t first_worker_core_ = 0;
};

// ---- UDP on the loopback -----------------------------------------------------------------

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Ports of this process's sockets: spread by process id, so that two benchmark processes on
// the shared host do not meet on one port.
inline std::uint16_t bench_port(std::uint16_t k) {
  return static_cast<std::uint16_t>(20000 + (::getpid() % 4000) * 8 + k);
}

// A connected sending socket to 127.0.0.1:`port`.
inline int sender_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    give_up("sender socket");
  }
  return fd;
}

// A receiving socket bound as the runtime binds its own: 127.0.0.1:`port`, blocking, the
// command line's default receive buffer, and SO_RCVTIMEO of 1 us.
inline int bare_receiver(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int buf = 16777216;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  const timeval timeout{0, 1};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const sockaddr_in at = loopback(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    give_up("bare receiver socket");
  }
  return fd;
}

// The kernel's drop count of the UDP socket bound to 127.0.0.1:`port` (the `drops` column of
// /proc/net/udp, summed over matching sockets; 0 when none is bound).
inline std::uint64_t kernel_drops(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::uint64_t drops = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local;
    fields >> sl >> local;
    if (local != want) continue;
    std::string last, field;
    while (fields >> field) last = field;
    drops += std::strtoull(last.c_str(), nullptr, 10);
  }
  return drops;
}

}  // namespace korva::bench::rig
