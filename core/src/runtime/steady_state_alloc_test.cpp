// A whole run in steady state allocates nothing per task and per packet: the runtime runs in
// process on a real scheduler, with the installed logger at its default filter (one INFO
// line per completed stream reaches the output), timing and recording off, and every
// allocation of the process is counted over a window of streams after a warm-up. A graph
// whose results are scalars or None allocates nothing in the window; one whose results are
// held on the heap (String, Bytes) costs one result-map box per stored value and nothing
// else. Streams come without a network, or as datagrams over loopback UDP from a sender in
// the test that never has more than one stream ahead, so no packet waits for a slot.
//
// The counting allocator replaces malloc for this whole executable; the sanitizers bring
// their own, and there the test skips. The logger is installed once per process, so each
// case runs in a child of its own.
#define KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "graph/graph_test_util.hpp"
#include "runtime/korva_rt.hpp"
#include "runtime/network_test_util.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "scheduler/scheduler.hpp"
#include "support/log.hpp"
#include "support/process_test_util.hpp"

namespace korva::runtime {
namespace {

using namespace std::chrono_literals;
using testing::node;

enum class Source : std::uint8_t { Streams, Network };
enum class Result : std::uint8_t { U64, None, String, Bytes };

constexpr std::uint64_t kWarmStreams = 2000;
constexpr std::uint64_t kWindowStreams = 1000;
constexpr std::uint64_t kWorkers = 2;
constexpr std::uint64_t kStreamPackets = 4;
constexpr std::uint64_t kPacketLength = 8;
constexpr std::chrono::nanoseconds kDeadline = 30s;

// What the node functions return and count; set in the child before the run.
std::atomic<std::uint64_t> g_results{0};
Result g_result = Result::U64;
CmTypes g_held;  // the heap-held result every task returns a reference of

KorvaValue produce(const KorvaValue*, std::uint64_t) {
  g_results.fetch_add(1, std::memory_order_relaxed);
  switch (g_result) {
    case Result::U64:
      return CmTypes::make_u64(7).into_raw();
    case Result::None:
      return CmTypes::make_none().into_raw();
    case Result::String:
    case Result::Bytes:
      return CmTypes(g_held).into_raw();
  }
  return CmTypes::make_none().into_raw();
}

// The datagram carries stream x 1000 + index, little-endian.
KorvaValue extract(const KorvaValue* args, std::uint64_t) {
  const std::optional<std::span<const std::uint8_t>> bytes = CmTypes::from_raw(args)->as_bytes();
  std::uint64_t value = 0;
  if (bytes && bytes->size() >= sizeof value) std::memcpy(&value, bytes->data(), sizeof value);
  return CmTypes::make_u64(value).into_raw();
}

KorvaValue stream_of(const KorvaValue* args, std::uint64_t) {
  return CmTypes::make_u64(*CmTypes::from_raw(args)->as_u64() / 1000).into_raw();
}

struct AllocCase {
  const char* name;
  scheduler::SchedulerKind kind;
  Source source;
  Result result;
  std::uint64_t slots = 2;
  std::uint64_t system_threads = 1;
  bool slot_priority = false;  // one slot runs, the next stream's packets wait in another
};

void PrintTo(const AllocCase& c, std::ostream* os) { *os << c.name; }

KorvaRt build(const AllocCase& c) {
  scheduler::SchedulerConfig cfg;
  cfg.kind = c.kind;
  cfg.workers = kWorkers;
  cfg.system_threads = c.system_threads;
  cfg.receiver_threads = 1;
  cfg.start_time = clock::Monotonic::now();
  KorvaRtBuilder b;
  b.slots = c.slots;
  b.slot_priority = c.slot_priority;
  b.max_streams = 1000000;
  b.spin_iterations = 32;
  if (c.source == Source::Network) {
    b.graph = testing::compile_nodes({node("$network", kStreamPackets),
                                      node("reader", kStreamPackets, {graph_test_util::res(0)}),
                                      node("join", 1, {graph_test_util::res(1, {0, 1, 2, 3})})});
    graph_struct::GraphNetworkConfig net;
    net.num_sockets = 1;
    net.packet_length = kPacketLength;
    net.stream_packets = kStreamPackets;
    net.address = "127.0.0.1";
    net.start_port = 0;  // a port of the system's choice
    net.extract_packet_func = func_reg::NodeFn(extract);
    net.id_function = func_reg::NodeFn(stream_of);
    b.graph.graph.set_network_config(net);
    b.socket_recv_buf_bytes = 1 << 20;
  } else {
    b.graph = testing::compile_nodes({node("a", 4), node("b", 4, {graph_test_util::res(0)}),
                                      node("c", 1, {graph_test_util::res(1, {0, 1, 2, 3})})});
  }
  for (auto& e : b.graph.node_cache) e.function = produce;
  b.scheduler = std::make_shared<scheduler::SchedulerImpl>(scheduler::create_scheduler(cfg));
  b.start_time = cfg.start_time;
  auto built = std::move(b).build();
  if (!built) {
    std::fprintf(stderr, "build refused: %s\n", built.error().display().c_str());
    std::_Exit(3);
  }
  return std::move(*built);
}

// True when `stream` holds a slot.
bool assigned(const SharedData& d, std::uint64_t stream) {
  std::shared_lock lock(d.slot_data.assignments->lock);
  for (const StreamAssignment& e : d.slot_data.assignments->value) {
    if (e.stream == stream) return true;
  }
  return false;
}

std::size_t assignment_count(const SharedData& d) {
  std::shared_lock lock(d.slot_data.assignments->lock);
  return d.slot_data.assignments->value.size();
}

// Sends the streams in order, each once a slot is free for it and the one before holds its
// own: only the sender's streams take slots, so the free slot is still free when the stream's
// first packet arrives, and no packet is parked for want of a slot. Up to `slots` streams are
// in flight.
void send_streams(const KorvaRt& rt, std::uint64_t port, const std::atomic<bool>& stop) {
  const network::test_util::Sender sender;
  const SharedData& d = *rt;
  const std::atomic<std::uint64_t>& completed = *d.telemetry.streams_completed;
  const auto wait = [&](auto&& ready) {
    while (!ready()) {
      if (stop.load(std::memory_order_acquire)) return false;
      std::this_thread::yield();
    }
    return true;
  };
  std::uint8_t datagram[kPacketLength];
  for (std::uint64_t s = 0;; ++s) {
    if (!wait([&] { return assignment_count(d) < d.settings.slots; })) return;
    for (std::uint64_t i = 0; i < kStreamPackets; ++i) {
      const std::uint64_t value = s * 1000 + i;
      std::memcpy(datagram, &value, sizeof value);
      sender.send(port, datagram);
    }
    if (!wait([&] { return assigned(d, s) || completed.load(std::memory_order_acquire) > s; })) {
      return;
    }
  }
}

// The window's figures, measured between two polls of the run's predicate.
struct Window {
  std::uint64_t allocations = 0;
  std::uint64_t results = 0;
  std::uint64_t streams = 0;
};

// In the child: runs the case's graph through the warm-up and the window; exit status 0 with
// the window's figures on standard error, 2 when the streams stopped completing.
int run_case(const AllocCase& c) {
  ::unsetenv(log::kFilterVariable);
  log::install(log::Level::Info, false);
  g_result = c.result;
  if (c.result == Result::String) {
    g_held = CmTypes::make_string("a result held on the heap, longer than any inline text");
  } else if (c.result == Result::Bytes) {
    const std::uint8_t bytes[48] = {1, 2, 3};
    g_held = CmTypes::make_bytes(std::span<const std::uint8_t>(bytes));
  }
  const KorvaRt rt = build(c);
  std::atomic<bool> stop{false};
  thread::Thread sender;
  if (c.source == Source::Network) {
    const std::uint64_t port = network::test_util::local_port((*rt->network.sockets)[0]);
    sender = test_support::start_thread("sender", [&, port] { send_streams(rt, port, stop); });
  }
  Window start;
  Window end;
  bool warm = false;
  bool late = false;
  const auto result = KorvaRt::run_impl(
      rt, RunUntil([&](const RunProgress& p) {
        const Window now{test_support::allocation_counts().allocations,
                         g_results.load(std::memory_order_relaxed), p.streams_completed};
        if (p.elapsed > kDeadline) return late = true;
        if (!warm) {
          if (now.streams < kWarmStreams) return false;
          start = now;
          warm = true;
          return false;
        }
        if (now.streams < start.streams + kWindowStreams) return false;
        end = now;
        return true;
      }));
  stop.store(true, std::memory_order_release);
  if (sender.joinable()) sender.join();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return 3;
  }
  if (late) {
    std::fprintf(stderr, "streams stopped completing: %" PRIu64 " completed\n",
                 rt->telemetry.streams_completed->load());
    return 2;
  }
  std::fprintf(stderr, "%" PRIu64 " %" PRIu64 " %" PRIu64, end.allocations - start.allocations,
               end.results - start.results, end.streams - start.streams);
  return 0;
}

class SteadyState : public ::testing::TestWithParam<AllocCase> {};

TEST_P(SteadyState, AllocatesOnlyTheBoxesOfHeapHeldResults) {
  if (!test_support::kCountingAllocator) GTEST_SKIP() << "sanitizer allocator";
  const AllocCase& c = GetParam();
  const auto child = test_util::run_in_child([&] { return run_case(c); }, 120s);
  ASSERT_TRUE(child.exited && child.status == 0) << "status " << child.status << ": " << child.err;
  Window w;
  ASSERT_EQ(std::sscanf(child.err.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNu64, &w.allocations,
                        &w.results, &w.streams),
            3)
      << child.err;
  ASSERT_GE(w.streams, kWindowStreams);
  // Nine tasks per stream, five with the packets as the source's results; the streams in
  // flight at either end of the window count in part.
  const std::uint64_t tasks = c.source == Source::Streams ? 9 : 1 + kStreamPackets;
  const std::uint64_t in_flight = 2 * c.slots;
  EXPECT_GE(w.results, tasks * (w.streams - in_flight));
  if (c.result == Result::U64 || c.result == Result::None) {
    EXPECT_EQ(w.allocations, 0u) << "over " << w.streams << " streams, " << w.results << " tasks";
  } else {
    // One box per stored result: the results something reads are stored, the last node's
    // are not (eight per stream; four with the packets as the source's).
    const std::uint64_t stored = c.source == Source::Streams ? 8 : kStreamPackets;
    EXPECT_LE(w.allocations, stored * (w.streams + in_flight))
        << "over " << w.streams << " streams";
    EXPECT_GE(w.allocations, stored * (w.streams - in_flight))
        << "over " << w.streams << " streams";
  }
  // The default filter lets the line of every completed stream through.
  std::size_t lines = 0;
  for (std::size_t at = 0;
       (at = child.out.find("slot completed stream, starting new", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_GE(lines, kWarmStreams + kWindowStreams);
}

using scheduler::SchedulerKind;

INSTANTIATE_TEST_SUITE_P(
    Cases, SteadyState,
    ::testing::Values(
        AllocCase{"PoolStreamsU64", SchedulerKind::WorkStealing, Source::Streams, Result::U64},
        AllocCase{"PoolStreamsNone", SchedulerKind::WorkStealing, Source::Streams, Result::None},
        AllocCase{"PoolStreamsString", SchedulerKind::WorkStealing, Source::Streams,
                  Result::String},
        AllocCase{"PoolStreamsBytes", SchedulerKind::WorkStealing, Source::Streams, Result::Bytes},
        AllocCase{"PoolNetworkU64", SchedulerKind::WorkStealing, Source::Network, Result::U64},
        AllocCase{"PoolNetworkString", SchedulerKind::WorkStealing, Source::Network,
                  Result::String},
        AllocCase{"CustomStreamsU64", SchedulerKind::Custom, Source::Streams, Result::U64},
        AllocCase{"CustomStreamsNone", SchedulerKind::Custom, Source::Streams, Result::None},
        AllocCase{"CustomStreamsString", SchedulerKind::Custom, Source::Streams, Result::String},
        AllocCase{"CustomStreamsBytes", SchedulerKind::Custom, Source::Streams, Result::Bytes},
        AllocCase{"CustomNetworkU64", SchedulerKind::Custom, Source::Network, Result::U64},
        AllocCase{"CustomNetworkString", SchedulerKind::Custom, Source::Network, Result::String},
        // Four slots side by side, resolved by two threads.
        AllocCase{"PoolStreamsFourSlotsTwoThreads", SchedulerKind::WorkStealing, Source::Streams,
                  Result::U64, 4, 2},
        AllocCase{"CustomStreamsFourSlotsTwoThreads", SchedulerKind::Custom, Source::Streams,
                  Result::U64, 4, 2},
        AllocCase{"PoolNetworkFourSlotsTwoThreads", SchedulerKind::WorkStealing, Source::Network,
                  Result::U64, 4, 2},
        // The next stream's packets wait in their slot and are handed over.
        AllocCase{"PoolNetworkSlotPriority", SchedulerKind::WorkStealing, Source::Network,
                  Result::U64, 2, 1, true},
        AllocCase{"CustomNetworkSlotPriority", SchedulerKind::Custom, Source::Network, Result::U64,
                  2, 1, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korva::runtime
