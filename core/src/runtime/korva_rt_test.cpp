/*
 * Builds runtimes from a three-node graph through `KorvaRtBuilder::build` and checks either the
 * refusal text or the resulting `SharedData`. The tests start from `builder`, which gives a
 * configuration that builds, and then change the fields under test, so a result can be traced to
 * that change. `build` consumes the builder, hence the `std::move` calls and the weak pointers
 * taken beforehand to see what was released. Log output is part of the contract here: a `Capture`
 * has to exist before the step whose messages are checked. The last test binds real UDP sockets on
 * the loopback address.
 */
#include "runtime/korva_rt.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/network.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "scheduler/custom_scheduler/custom_scheduler.hpp"
#include "scheduler/scheduler.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/test_support.hpp"

namespace korva::runtime {
namespace {

using graph_test_util::res;
using log::testing::Capture;
using testing::node;

using test_support::ScopedEnv;

// One worker keeps the builds small. `system_threads` is a parameter so that a refusal case can
// pass 0, and `kind` so that the custom scheduler can be reached.
std::shared_ptr<scheduler::SchedulerImpl> make_scheduler(
    scheduler::SchedulerKind kind = scheduler::SchedulerKind::WorkStealing,
    std::uint64_t system_threads = 1) {
  scheduler::SchedulerConfig cfg;
  cfg.kind = kind;
  cfg.workers = 1;
  cfg.system_threads = system_threads;
  cfg.start_time = clock::Monotonic::now();
  return std::make_shared<scheduler::SchedulerImpl>(scheduler::create_scheduler(cfg));
}

// A chain: node 1 takes the result of node 0, and node 2 that of node 1. The expectations below
// depend on its shape: three nodes in all, and 4 cells for nodes 0 and 1.
graph_compiled::GraphCompiled small_graph() {
  return testing::compile_nodes({node("a", 4), node("b", 4, {res(0)}), node("c", 2, {res(1)})});
}

// Fields not set here keep the builder's defaults; tests overwrite what they need before calling
// `build`.
KorvaRtBuilder builder(std::uint64_t slots, std::uint64_t max_streams) {
  KorvaRtBuilder b;
  b.slots = slots;
  b.max_streams = max_streams;
  b.graph = small_graph();
  b.scheduler = make_scheduler();
  b.start_time = clock::Monotonic::now();
  return b;
}

// The id is written over whatever `node` assigned, because `build` compares it with the graph node
// of the same index.
graph_struct::Node post_node(std::string name, std::uint16_t id, std::uint64_t factor) {
  graph_struct::Node n = node(std::move(name), factor);
  n.id = id;
  return n;
}

// Ignores its arguments and returns a none value. The tests need a bound function, not a result
// from it.
KorvaValue passthrough(const KorvaValue*, std::uint64_t) { return CmTypes::make_none().into_raw(); }

// Two sockets take `start_port` and the port after it. With `id_bound` false, `id_function` stays
// empty, which `build` refuses. The 20000 stream packets are large enough to lift the packet
// channel above its minimum capacity.
graph_struct::GraphNetworkConfig network_config(std::uint64_t start_port, bool id_bound) {
  graph_struct::GraphNetworkConfig net;
  net.num_sockets = 2;
  net.packet_length = 64;
  net.stream_packets = 20000;
  net.address = "127.0.0.1";
  net.start_port = start_port;
  net.extract_packet_func = func_reg::NodeFn(passthrough);
  if (id_bound) net.id_function = func_reg::NodeFn(passthrough);
  return net;
}

struct RefusalCase {
  std::string name;
  std::function<void(KorvaRtBuilder&)> setup;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, RefusedWithItsText) {
  // Valid as it stands, so a refusal can come only from what `setup` changes.
  KorvaRtBuilder b = builder(4, 8);
  GetParam().setup(b);
  // Taken after `setup`, which may replace the scheduler, and before the builder is moved away.
  // Being weak, it doesn't keep the scheduler alive itself.
  std::weak_ptr<scheduler::SchedulerImpl> sched = b.scheduler;
  Capture capture;
  auto built = std::move(b).build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, GetParam().message);
  // `message` is the bare text; `display()` puts the error category in front of it.
  EXPECT_EQ(built.error().display(), "invalid config: " + GetParam().message);
  // The builder's scheduler went with it; nothing was bound.
  EXPECT_TRUE(sched.expired());
  EXPECT_TRUE(capture.with_message("bound UDP sockets").empty());
}

// In the NoStreams case the 4 slots are first clamped to the 0 streams, so the refusal speaks of
// slots although `max_streams` was the field changed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        RefusalCase{"NoSlots", [](auto& b) { b.slots = 0; }, "slots must be >= 1 (got 0)"},
        RefusalCase{"NoStreams", [](auto& b) { b.max_streams = 0; }, "slots must be >= 1 (got 0)"},
        RefusalCase{"SixtyFiveSlots",
                    [](auto& b) {
                      b.slots = 65;
                      // Needed to reach the limit: with the default of 8 streams, 65 slots would
                      // be clamped to 8 and accepted.
                      b.max_streams = 100;
                    },
                    "Korva supports at most 64 concurrent slots (got 65); this limit is "
                    "enforced by the u64 completion bitmaps"},
        RefusalCase{"NoBatchQueue", [](auto& b) { b.batch_queue_capacity = 0; },
                    "batch_queue_capacity must be > 0 (got 0)"},
        // The slot checks come first.
        RefusalCase{"SlotsBeforeBatchQueue",
                    [](auto& b) {
                      b.slots = 0;
                      b.batch_queue_capacity = 0;
                    },
                    "slots must be >= 1 (got 0)"},
        RefusalCase{
            "NoResolutionThread",
            [](auto& b) { b.scheduler = make_scheduler(scheduler::SchedulerKind::Fifo, 0); },
            "system_threads must be >= 1 (got 0)"},
        RefusalCase{"UnboundIdFunction",
                    [](auto& b) { b.graph.graph.set_network_config(network_config(1, false)); },
                    "network configuration has no id_function"},
        RefusalCase{"UnboundExtractFunction",
                    [](auto& b) {
                      // Starts with both functions bound, so the `id_function` check passes and
                      // the missing extract function is what gets reported.
                      auto net = network_config(1, true);
                      net.extract_packet_func.reset();
                      b.graph.graph.set_network_config(net);
                    },
                    "network configuration has no extract_packet_func"},
        RefusalCase{"PostNodeIdBeyondTheGraph",
                    [](auto& b) {
                      // Ids 0 to 2 match the three graph nodes; 3 is the first one outside. A
                      // factor of 1 keeps these nodes clear of the cell check.
                      b.graph.graph.add_post_node(post_node("p0", 0, 1));
                      b.graph.graph.add_post_node(post_node("p1", 1, 1));
                      b.graph.graph.add_post_node(post_node("p2", 2, 1));
                      b.graph.graph.add_post_node(post_node("late", 3, 1));
                    },
                    "post node 'late' has id 3 but the graph has 3 nodes"},
        RefusalCase{"PostNodeFactorBeyondTheCells",
                    [](auto& b) {
                      // Factor 4 on node 0 equals its 4 cells and is accepted, which shows that
                      // the bound is inclusive; 5 on node 1 is one too many.
                      b.graph.graph.add_post_node(post_node("p0", 0, 4));
                      b.graph.graph.add_post_node(post_node("wide", 1, 5));
                    },
                    "post node 'wide' has factor 5 but graph node 1 has 4 cells"}),
    [](const auto& info) { return info.param.name; });

// `built_slots` is the smaller of `slots` and `max_streams`, and `single_slot` is true when that
// comes to 1, whichever of the two caused it.
struct SlotCase {
  std::uint64_t slots;
  std::uint64_t max_streams;
  std::uint64_t built_slots;
  bool single_slot;
};

void PrintTo(const SlotCase& c, std::ostream* os) {
  *os << c.slots << " slots, max_streams " << c.max_streams;
}

class SlotClampTest : public ::testing::TestWithParam<SlotCase> {};

// Checks that the per-slot storage follows the clamped count and not the requested one. For 8
// slots and 3 streams there are 3 generations and counters, 3 + 3 = 6 dropped-stream flags, and 3
// + 1 + 1 = 5 result rows.
TEST_P(SlotClampTest, SlotsClampedToTheStreams) {
  const SlotCase c = GetParam();
  auto built = builder(c.slots, c.max_streams).build();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const SharedData& d = **built;
  EXPECT_EQ(d.settings.slots, c.built_slots);
  EXPECT_EQ(d.settings.max_streams, c.max_streams);
  EXPECT_EQ(d.settings.single_slot, c.single_slot);
  EXPECT_EQ(d.slot_data.generation.size(), c.built_slots);
  EXPECT_EQ(d.slot_data.counters.size(), c.built_slots);
  EXPECT_EQ(d.network.dropped_stream_flags.size(), c.built_slots + c.max_streams);
  // Stream rows, one per resolution thread, and the post-node row.
  EXPECT_EQ(d.exec.result_map->num_slots(), c.built_slots + d.settings.system_threads + 1);
}

// The 64/64 case is the largest slot count accepted. The 100/10 case shows that the clamp comes
// before the limit of 64.
INSTANTIATE_TEST_SUITE_P(Cases, SlotClampTest,
                         ::testing::Values(SlotCase{8, 3, 3, false}, SlotCase{100, 10, 10, false},
                                           SlotCase{64, 64, 64, false}, SlotCase{4, 1, 1, true},
                                           SlotCase{1, 5, 1, true}));

TEST(BuildTest, ScheduledFiguresTimingRecorderAndQueues) {
  KorvaRtBuilder b = builder(2, 4);
  b.system_threads = 9;  // replaced by the scheduler's
  b.timing_enabled = true;
  b.record = true;
  b.batch_queue_capacity = 100;
  // Has to be in place before `build`, which logs the counter text looked for at the end.
  Capture capture;
  auto built = std::move(b).build();
  ASSERT_TRUE(built.has_value());
  const SharedData& d = **built;
  EXPECT_EQ(d.settings.system_threads, 1u);
  EXPECT_EQ(d.settings.workers, d.exec.scheduler->num_workers());
  EXPECT_NE(d.telemetry.timing, nullptr);
  EXPECT_NE(d.telemetry.recorder, nullptr);
  EXPECT_EQ(d.exec.batch_tx->capacity(), 100u);
  ASSERT_NE(d.exec.strategy, nullptr);
  // The strategy for two slots.
  EXPECT_EQ(d.exec.strategy->name(), "multi-slot-batch");
  // Without a network configuration the packet channel still exists, with capacity 1, and there
  // are no sockets or buffer return channels.
  EXPECT_EQ(d.network.packet_tx->capacity(), 1u);
  EXPECT_TRUE(d.network.sockets->empty());
  EXPECT_TRUE(d.network.buffer_return_senders.empty());
  const auto debug = capture.events();
  // The event spans several lines with figures in between, so only its heading and its final
  // newline are matched.
  const bool counter_event = std::any_of(debug.begin(), debug.end(), [](const auto& e) {
    return e.level == log::Level::Debug && e.target == "korva_core::runtime" &&
           e.message.starts_with("\nDependencyCounter initialized:\n") && e.message.ends_with("\n");
  });
  EXPECT_TRUE(counter_event);
}

// A recorder handed in while `record` is unset is released by `build`, not kept. `handed` is moved
// into the builder, so `seen` expires once the builder's reference is gone.
TEST(BuildTest, RecorderOnlyWithRecord) {
  KorvaRtBuilder b = builder(1, 1);
  auto handed = async_recorder::AsyncRecorder::create(2, 1000);
  std::weak_ptr<async_recorder::AsyncRecorder> seen = handed;
  b.recorder = std::move(handed);
  auto built = std::move(b).build();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)->telemetry.recorder, nullptr);
  EXPECT_TRUE(seen.expired());
  EXPECT_EQ((*built)->telemetry.timing, nullptr);
}

TEST(BuildTest, CustomSchedulerGetsTheNodeExecutorOnce) {
  KorvaRtBuilder b = builder(1, 1);
  b.scheduler = make_scheduler(scheduler::SchedulerKind::Custom);
  auto built = std::move(b).build();
  ASSERT_TRUE(built.has_value());
  // Created after `build`, so the one message counted comes from the second installation below.
  // That it is ignored proves `build` had already installed an executor.
  Capture capture;
  (*built)->exec.scheduler->custom()->set_node_executor([](const auto&) {});
  EXPECT_EQ(capture.with_message("node executor already installed; ignoring").size(), 1u);
}

class WrapperSelectionTest : public ::testing::TestWithParam<const char*> {};

// Serves as a non-null `bulk` entry; the test looks at whether the pointer survives the build.
KorvaValue bulk_fn(std::uint64_t, std::uint64_t, const KorvaValue*, std::uint64_t) {
  return CmTypes::make_none().into_raw();
}

TEST_P(WrapperSelectionTest, PresenceOfTheVariableDisablesBulkEntries) {
  const char* value = GetParam();
  // Must be in scope while `build` runs, since the choice is made there.
  ScopedEnv env(kDisableUncheckedWrappers, value);
  KorvaRtBuilder b = builder(1, 1);
  // One of the three nodes gets a bulk entry, which gives the figures selected 1 and total 3
  // below.
  b.graph.node_cache[1].bulk = &bulk_fn;
  Capture capture;
  auto built = std::move(b).build();
  ASSERT_TRUE(built.has_value());
  const auto disabled =
      capture.with_message("unchecked wrappers disabled via KORVA_DISABLE_UNCHECKED_WRAPPERS");
  const auto selection = capture.with_message("unchecked wrapper selection complete");
  if (value == nullptr) {
    EXPECT_TRUE(disabled.empty());
    ASSERT_EQ(selection.size(), 1u);
    EXPECT_EQ(selection[0].target, "korva_core::runtime::init");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(selection[0].fields, (Fields{{"selected", "1"}, {"total", "3"}}));
    EXPECT_NE((*built)->graph_cache.node_cache[1].bulk, nullptr);
  } else {
    // The two messages exclude each other: when wrappers are disabled, no selection is reported
    // and the bulk pointer is cleared.
    EXPECT_TRUE(selection.empty());
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0].level, log::Level::Info);
    EXPECT_EQ(disabled[0].target, "korva_core::runtime::init");
    EXPECT_EQ((*built)->graph_cache.node_cache[1].bulk, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, WrapperSelectionTest, ::testing::Values(nullptr, "", "1"));

TEST(PacketChannelCapacityTest, AtLeastTheMinimum) {
  struct Case {
    std::uint64_t stream_packets;
    std::uint64_t capacity;
  };
  // The capacity is four times the stream's packets, but at least 65536. 10000 gives 40000 and is
  // raised, 16384 meets the minimum exactly, and 20000 gives 80000.
  for (const Case c :
       {Case{0, 65536}, Case{10000, 65536}, Case{16384, 65536}, Case{20000, 80000}}) {
    EXPECT_EQ(packet_channel_capacity(c.stream_packets), c.capacity) << c.stream_packets;
  }
  // Four times 2^62 is 2^64, one more than 64 bits can hold, so the multiplication has to be
  // refused instead of wrapping to 0.
  EXPECT_THROW(packet_channel_capacity(std::uint64_t{1} << 62), FatalError);
}

TEST(BuildTest, NetworkConfigurationBindsItsSockets) {
  std::mt19937 rng(std::random_device{}());
  // The upper end leaves room for the second socket: 60000 + 1 is still a valid port.
  std::uniform_int_distribution<std::uint64_t> pick(20000, 60000);
  std::optional<KorvaRt> rt;
  std::uint64_t base = 0;
  Capture capture;
  // Another process may hold either port, and a failed bind throws `FatalError`, so a new base is
  // drawn up to 50 times. `base` is declared outside the loop to keep the value that worked.
  for (int attempt = 0; attempt < 50 && !rt; ++attempt) {
    base = pick(rng);
    KorvaRtBuilder b = builder(2, 4);
    b.graph.graph.set_network_config(network_config(base, true));
    b.recv_pool_size = 8;
    b.socket_recv_buf_bytes = 65536;
    try {
      auto built = std::move(b).build();
      ASSERT_TRUE(built.has_value()) << built.error().message;
      rt = std::move(*built);
    } catch (const FatalError&) {
    }
  }
  ASSERT_TRUE(rt.has_value());
  const SharedData& d = **rt;
  // 4 * 20000 packets, above the minimum of 65536.
  EXPECT_EQ(d.network.packet_tx->capacity(), 80000u);
  ASSERT_EQ(d.network.sockets->size(), 2u);
  EXPECT_EQ(d.network.dropped_packets.size(), 2u);
  ASSERT_EQ(d.network.buffer_return_senders.size(), 2u);
  // The return channel has the size of the receive pool, 8 buffers.
  EXPECT_EQ(d.network.buffer_return_senders[1]->capacity(), 8u);
  ASSERT_EQ(d.network.buffer_return_receivers.size(), 2u);
  // The receiving end can be taken once, so a single thread owns it; the second `take` comes back
  // empty.
  EXPECT_TRUE(d.network.buffer_return_receivers[0]->take().has_value());
  EXPECT_FALSE(d.network.buffer_return_receivers[0]->take().has_value());
  const auto bound = capture.with_message("bound UDP sockets");
  ASSERT_FALSE(bound.empty());
  // The last event belongs to the attempt that succeeded. Two sockets end at `base` + 1.
  EXPECT_EQ(bound.back().field("start_port"), std::to_string(base));
  EXPECT_EQ(bound.back().field("end_port"), std::to_string(base + 1));
}

}  // namespace
}  // namespace korva::runtime
