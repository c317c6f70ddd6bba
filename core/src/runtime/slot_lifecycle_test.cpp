/*
 * Drives `check_slots` by hand on the test's own thread, with a counter that can refuse or
 * interrupt a claim, a spawn double that queues tasks and a driver that records batches. A test
 * assigns streams to slots, brings a slot to its finished state with `finish_stream`, calls
 * `check_slots` and then reads the shared state, the queued tasks and the captured log. The cases
 * go from the completion test itself to what follows a release: a restart without a network
 * configuration, a slot left free with one, and the hand-over to a Buffering slot under slot
 * priority.
 */
#include "runtime/slot_lifecycle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/slot_management.hpp"
#include "runtime/slot_test_util.hpp"
#include "support/log.hpp"

namespace korva::slot_lifecycle {
namespace {

using task::NodeInfo;
using runtime::RuntimeSettings;
using runtime::SharedData;
using runtime::SlotState;
using runtime::testing::compile_nodes;
using runtime::testing::finish_stream;
using runtime::testing::make_slot_state;
using runtime::testing::network_graph;
using runtime::testing::node;
using runtime::testing::RecordingDriver;
using runtime::testing::SlotTestState;

// An initial node "a" of factor 2 and its reader "b" of factor 2: two tasks per stream.
graph_compiled::GraphCompiled two_nodes() {
  return compile_nodes({node("a", 2), node("b", 2, {graph_test_util::res(0)})});
}

// `slot_priority` also decides which slots `check_slots` looks at: with it on, a slot whose bit in
// the active bitmap is clear is skipped; with it off, the bitmap is not consulted.
RuntimeSettings settings(std::uint64_t slots, std::uint64_t max_streams,
                         bool slot_priority = false) {
  RuntimeSettings s;
  s.slots = slots;
  s.max_streams = max_streams;
  s.slot_priority = slot_priority;
  return s;
}

// Starts streams 0 .. n - 1 as the resolution thread does at start.
void start_streams(SlotTestState& st, std::uint64_t n) {
  // A failed ASSERT in a helper leaves only the helper, so the calling test runs on with fewer
  // streams than it asked for.
  for (std::uint64_t stream = 0; stream < n; ++stream) {
    ASSERT_TRUE(slot_management::assign_stream_to_available_slot(st.rt, stream));
  }
}

// Matches by prefix and keeps the order of the events, so a test can compare the whole list and
// catch a message logged twice as well as one missing.
std::vector<std::string> messages(const log::testing::Capture& cap, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& e : cap.events()) {
    if (e.message.starts_with(text)) out.push_back(e.message);
  }
  return out;
}

// --- The completion test ---------------------------------------------------------------------

struct CheckCase {
  // The table below fills these fields by position, so a field added or moved here shifts the
  // meaning of each row.
  std::string name;
  std::uint64_t needs_check, pending, pending_cond, processing;
  bool claim_refused;      // another thread has claimed the completion
  bool pending_rises;      // a completion arrives between the reads and the claim
  bool completes;
};

// GoogleTest finds this by argument lookup and prints the case name on failure instead of the raw
// bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CompletionTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CompletionTest, CompletesOnlyAMarkedIdleSlot) {
  const CheckCase& c = GetParam();
  SlotTestState st = make_slot_state(two_nodes(), settings(1, 5));
  start_streams(st, 1);
  SharedData& d = *st.rt;
  runtime::SlotCounters& k = d.slot_data.counters[0];
  // Stored after the stream has started, since the case needs exactly these values and not the
  // ones the assignment left behind.
  k.needs_check.store(static_cast<std::uint8_t>(c.needs_check));
  k.pending_tasks.store(c.pending);
  k.pending_cond_tasks.store(c.pending_cond);
  k.processing_count.store(c.processing);
  st.counter->refuse_claims = c.claim_refused;
  // Runs inside the claim, after the first read of the counters saw zero. The second read then
  // sees 1, and `check_slots` has to give the claim back instead of resetting a slot with work
  // left.
  if (c.pending_rises) st.counter->on_claim = [&](std::uint64_t) { k.pending_tasks.store(1); };
  const std::uint64_t gen = d.slot_data.generation[0].value.load();
  RecordingDriver driver;
  std::vector<std::uint64_t> slots;
  bool changed = true;
  check_slots(st.rt, driver.thread(), slots, changed);

  EXPECT_EQ(d.telemetry.streams_completed->load(), c.completes ? 1u : 0u);
  // Completion raises the generation once and the restart uses that value without raising it
  // again, so the difference is 1 and not 2.
  EXPECT_EQ(d.slot_data.generation[0].value.load(), gen + (c.completes ? 1 : 0));
  EXPECT_FALSE(st.counter->completed(0));  // claim given back or never taken
  // The mark is consumed even when the slot turns out to be busy, so a refused slot is not
  // examined again until something sets `needs_check` anew.
  EXPECT_EQ(k.needs_check.load(), 0u);
  if (c.completes) {
    EXPECT_EQ(k.pending_tasks.load(), d.graph_cache.total_tasks_per_stream);
    // Restarted at once with the next stream (no network configuration).
    EXPECT_EQ(d.slot_data.stream_id[0].load(), 1u);
  } else {
    EXPECT_EQ(d.slot_data.stream_id[0].load(), 0u);
    EXPECT_EQ(d.slot_data.slot_states->value[0], SlotState::Active);
    // A slot that is not completed keeps its counters. Resetting them here would lose the count of
    // tasks still to finish.
    EXPECT_EQ(k.pending_tasks.load(), c.pending_rises ? 1u : c.pending);
  }
  if (c.pending_rises) {
    EXPECT_EQ(st.counter->unmarks.load(), 1u);
  }
}

// Each of the first six rows differs from the last in a single value, so each shows that this one
// condition alone stops a completion. The names become test name suffixes and have to be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionTest,
    ::testing::Values(CheckCase{"IdleButUnmarked", 0, 0, 0, 0, false, false, false},
                      CheckCase{"TasksPending", 1, 1, 0, 0, false, false, false},
                      CheckCase{"ConditionTasksPending", 1, 0, 2, 0, false, false, false},
                      CheckCase{"ThreadStillApplying", 1, 0, 0, 1, false, false, false},
                      CheckCase{"ClaimedElsewhere", 1, 0, 0, 0, true, false, false},
                      CheckCase{"PendingRisesBeforeClaim", 1, 0, 0, 0, false, true, false},
                      CheckCase{"MarkedAndIdle", 1, 0, 0, 0, false, false, true}),
    [](const auto& info) { return info.param.name; });

// The two calls run one after the other, each with its own list and flag as two resolution threads
// would have. The second list is built after slot 1 was released, so it holds slot 0 alone, and
// its flag is cleared by the rebuild and not set again.
TEST(CheckSlots, TwoThreadsOneMarkOneCompletion) {
  SlotTestState st = make_slot_state(two_nodes(), settings(2, 2));
  start_streams(st, 2);
  finish_stream(*st.rt, 1);
  RecordingDriver driver;
  std::vector<std::uint64_t> first, second;
  bool changed_first = true, changed_second = true;
  check_slots(st.rt, driver.thread(0), first, changed_first);
  check_slots(st.rt, driver.thread(1), second, changed_second);
  EXPECT_EQ(st.rt->telemetry.streams_completed->load(), 1u);
  EXPECT_EQ(st.counter->claims.load(), 1u);  // the second never got past the mark
  EXPECT_TRUE(changed_first);
  EXPECT_FALSE(changed_second);
}

// --- Restarts without a network configuration -----------------------------------------------

TEST(CheckSlots, FourSlotsTenStreamsOneThread) {
  log::testing::Capture cap;
  SlotTestState st = make_slot_state(two_nodes(), settings(4, 10));
  SharedData& d = *st.rt;
  start_streams(st, 4);
  st.seam->take_all();
  RecordingDriver driver;
  std::vector<std::uint64_t> slots;
  bool changed = true;
  std::vector<std::uint64_t> completed_streams;
  // Complete the slot holding the lowest stream each round, as long as any holds one.
  for (int round = 0; round < 20; ++round) {
    // Both start values mean "none found": a free slot's id is `kNoStream`, which is not below
    // `lowest`, so `slot` stays at 4 once no slot holds a stream, and the loop ends.
    std::uint64_t slot = d.settings.slots, lowest = runtime::kNoStream;
    for (std::uint64_t s = 0; s < d.settings.slots; ++s) {
      const std::uint64_t id = d.slot_data.stream_id[s].load();
      if (id < lowest) lowest = id, slot = s;
    }
    if (slot == d.settings.slots) break;
    completed_streams.push_back(lowest);
    finish_stream(d, slot);
    // `slots` and `changed` carry over between rounds: a completion leaves the flag set, and the
    // next call rebuilds the list from the assignments.
    check_slots(st.rt, driver.thread(), slots, changed);
    // Four streams are in flight, so completing stream n starts n + 4 in the same slot: slot 1
    // holds 1, 5 and 9. Stream 5 is the last with a successor, 9; streams 6 to 9 leave their slots
    // empty.
    if (lowest + 4 < 10) {
      // The restart dispatched the new stream's two initial tasks.
      EXPECT_EQ(st.seam->take_all().size(), 2u) << "after stream " << lowest;
      EXPECT_EQ(d.slot_data.stream_id[slot].load(), lowest + 4);
    } else {
      EXPECT_EQ(st.seam->pending(), 0u);
      EXPECT_EQ(d.slot_data.slot_states->value[slot], SlotState::Inactive);
    }
  }
  EXPECT_EQ(completed_streams, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Ten streams less the four started by hand make six restarts; the other four completions find
  // the limit reached.
  EXPECT_EQ(cap.with_message("slot completed stream, starting new").size(), 6u);
  const auto reached = cap.with_message("slot completed, max streams reached");
  ASSERT_EQ(reached.size(), 4u);
  EXPECT_EQ(reached[0].field("max"), "10");
  EXPECT_EQ(reached[3].field("completed"), "10");
  const auto first = cap.with_message("slot completed stream, starting new")[0];
  EXPECT_EQ(first.target, slot_management::kTarget);
  EXPECT_EQ(first.field("completed"), "1");
  EXPECT_EQ(first.field("active"), "3");
  EXPECT_EQ(first.field("total"), "4");
  EXPECT_TRUE(d.slot_data.assignments->value.empty());
  EXPECT_EQ(d.telemetry.streams_completed->load(), 10u);
}

TEST(CheckSlots, ResultCellsClearedOnlyWhenAStreamFollows) {
  for (const bool follows : {true, false}) {
    SCOPED_TRACE(follows ? "next stream" : "max streams reached");
    // Streams 0 and 1 are already assigned, so a limit of 3 leaves one to follow in slot 0 and a
    // limit of 2 leaves none.
    SlotTestState st = make_slot_state(two_nodes(), settings(2, follows ? 3 : 2));
    SharedData& d = *st.rt;
    start_streams(st, 2);
    const NodeInfo cell{0, 1, 1, 0, 0, 1, false};
    d.exec.result_map->set(cell, CmTypes::make_u64(42));
    finish_stream(d, 0);
    RecordingDriver driver;
    std::vector<std::uint64_t> slots;
    bool changed = true;
    check_slots(st.rt, driver.thread(), slots, changed);
    // After the last stream the cell keeps its value, so a result can still be read once the run
    // is over.
    EXPECT_EQ(d.exec.result_map->get(cell).has_value(), !follows);
    EXPECT_EQ(d.slot_data.slot_states->value[0],
              follows ? SlotState::Active : SlotState::Inactive);
  }
}

TEST(CheckSlots, BufferingSlotReleasedDirectlyNamesItsState) {
  log::testing::Capture cap;
  SlotTestState st = make_slot_state(two_nodes(), settings(2, 2));
  SharedData& d = *st.rt;
  {  // A Buffering slot cannot arise without slot priority; made by hand here.
    d.slot_data.slot_states->value[1] = SlotState::Buffering;
    // The slot list is built from the assignments, so without this entry `check_slots` would never
    // look at slot 1. The stream number in the log line comes from it too.
    d.slot_data.assignments->value.push_back({5, 1});
    d.slot_data.stream_id[1].store(5);
  }
  finish_stream(d, 1);
  RecordingDriver driver;
  std::vector<std::uint64_t> slots;
  bool changed = true;
  check_slots(st.rt, driver.thread(), slots, changed);
  // The state is read before it is overwritten with Inactive; read afterwards, the message would
  // name the wrong one.
  EXPECT_EQ(messages(cap, "Released slot"),
            (std::vector<std::string>{"Released slot 1 from stream 5 (had state: Buffering)"}));
  EXPECT_EQ(d.slot_data.slot_states->value[1], SlotState::Inactive);
}

TEST(CheckSlots, SlotPriorityWithoutNetworkRestartsWithNextStream) {
  SlotTestState st = make_slot_state(two_nodes(), settings(3, 3, true));
  SharedData& d = *st.rt;
  start_streams(st, 1);  // only stream 0 under slot priority
  RecordingDriver driver;
  std::vector<std::uint64_t> slots;
  bool changed = true;
  // The hand-over runs first on each completion but finds no Buffering slot, so the restart takes
  // place. It sets the slot's active bit again, without which the next call would skip the slot.
  for (std::uint64_t expected = 1; expected < 3; ++expected) {
    finish_stream(d, 0);
    check_slots(st.rt, driver.thread(), slots, changed);
    EXPECT_EQ(d.slot_data.stream_id[0].load(), expected);
  }
  finish_stream(d, 0);
  check_slots(st.rt, driver.thread(), slots, changed);
  EXPECT_EQ(d.slot_data.slot_states->value[0], SlotState::Inactive);
  EXPECT_EQ(d.telemetry.streams_completed->load(), 3u);
}

// --- Network configuration ------------------------------------------------------------------

graph_struct::GraphNetworkConfig net_config(std::uint64_t stream_packets) {
  graph_struct::GraphNetworkConfig c;
  c.stream_packets = stream_packets;
  return c;
}

TEST(CheckSlots, NetworkParallelSlotsRunTogetherAndAllComplete) {
  SlotTestState st = make_slot_state(network_graph(2), settings(3, 3), net_config(2));
  SharedData& d = *st.rt;
  for (std::uint64_t stream : {1, 2, 3}) {
    const auto a = slot_management::assign_stream_to_available_slot(st.rt, stream);
    ASSERT_TRUE(a && a->newly_active);
  }
  // Without slot priority the slots are all Active at once, one bit each.
  EXPECT_EQ(d.slot_data.active_bitmap->value.load(), 0b111u);
  RecordingDriver driver;
  std::vector<std::uint64_t> slots;
  bool changed = true;
  // Completed in another order than assigned, to show that a release depends on the slot and not
  // on its place in the list.
  for (std::uint64_t s : {2, 0, 1}) {
    const NodeInfo cell{s, 0, 1, 0, 0, 1, false};
    d.exec.result_map->set(cell, CmTypes::make_u64(s));
    finish_stream(d, s);
    check_slots(st.rt, driver.thread(), slots, changed);
    EXPECT_EQ(d.slot_data.slot_states->value[s], SlotState::Inactive);
    // Unlike the case without a network configuration, the cells are cleared even when the last of
    // the three streams completes.
    EXPECT_FALSE(d.exec.result_map->get(cell).has_value()) << "slot " << s;
  }
  EXPECT_EQ(d.telemetry.streams_completed->load(), 3u);
  EXPECT_EQ(d.slot_data.active_bitmap->value.load(), 0u);
  for (std::uint64_t stream : {1, 2, 3}) {
    // The flag is set from the slot's stream id before the release overwrites that id with
    // `kNoStream`; in the other order no stream would be marked.
    EXPECT_TRUE(d.network.completed_stream_flags.test(stream));
  }
}

struct HandOver : ::testing::Test {
  // Slot 0 Active with stream 7, slots 1 and 2 Buffering with streams 8 and 9.
  HandOver() : st(make_slot_state(network_graph(2, 3), settings(3, 10, true), net_config(2))) {
    for (std::uint64_t stream : {7, 8, 9}) {
      EXPECT_TRUE(slot_management::assign_stream_to_available_slot(st.rt, stream));
    }
    // Drops the initial tasks of stream 7, so whatever the double holds later was spawned by the
    // hand-over.
    st.seam->take_all();
    // Lets the driver note how many tasks were already queued when a batch reaches it.
    driver.seam = st.seam.get();
  }
  void admit(std::uint64_t stream, std::uint64_t value, std::vector<runtime::BatchItem>& batch) {
    bool changed = false;
    packet_processing::admit_packet(st.rt, stream, CmTypes::make_u64(value), {}, 0, std::nullopt,
                                    {}, changed, batch, driver.thread(), 2);
  }
  SlotTestState st;
  RecordingDriver driver;
};

TEST_F(HandOver, CompletingActiveSlotActivatesEarliestBuffering) {
  SharedData& d = *st.rt;
  std::vector<runtime::BatchItem> batch;
  admit(8, 80, batch);
  admit(8, 81, batch);
  ASSERT_TRUE(batch.empty());
  // Slot 1 is still Buffering, so both packets wait in its list and the caller's batch stays
  // empty.
  ASSERT_EQ(d.slot_data.buffered_packets->value[1].size(), 2u);
  log::testing::Capture cap;
  finish_stream(d, 0);
  std::vector<std::uint64_t> slots;
  bool changed = true;
  check_slots(st.rt, driver.thread(), slots, changed);
  EXPECT_EQ(d.slot_data.slot_states->value,
            (std::vector<SlotState>{SlotState::Inactive, SlotState::Active, SlotState::Buffering}));
  EXPECT_EQ(d.slot_data.last_assigned->value.load(), 1u);
  // Slot 0's bit is cleared by the release and slot 1's set by the hand-over; slot 2 goes on
  // waiting, as only one slot is activated per completion.
  EXPECT_EQ(d.slot_data.active_bitmap->value.load(), 0b10u);
  EXPECT_TRUE(d.slot_data.buffered_packets->value[1].empty());
  // Both packets are replayed in a single batch, not one call for each.
  ASSERT_EQ(driver.calls.size(), 1u);
  const auto& call = driver.calls[0];
  EXPECT_EQ(call.spawned_before, 3u);  // initial tasks first, then the replay
  ASSERT_EQ(call.items.size(), 2u);
  for (std::uint64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(call.items[i].info.index, i);
    EXPECT_EQ(call.items[i].info.slot, 1u);
    // Stamped with the slot's new generation: not stale.
    EXPECT_EQ(call.items[i].info.generation, d.generation_of(1));
    EXPECT_EQ(*call.items[i].value->as_u64(), 80 + i);
  }
  EXPECT_EQ(messages(cap, "Round-Robin"),
            (std::vector<std::string>{
                "Round-Robin: Activated slot 1 for stream 8 after completing slot 0"}));
  EXPECT_EQ(messages(cap, "Processing"),
            (std::vector<std::string>{
                "Processing 2 buffered network packets for activated slot 1"}));
  // A packet of stream 8 now goes straight to the batch.
  admit(8, 82, batch);
  EXPECT_EQ(batch.size(), 0u);  // both indexes of the stream already admitted
  EXPECT_EQ(d.network.discards.out_of_range.load(), 1u);
}

TEST_F(HandOver, EmptyBufferedListDrivesNoBatch) {
  log::testing::Capture cap;
  finish_stream(*st.rt, 0);
  std::vector<std::uint64_t> slots;
  bool changed = true;
  check_slots(st.rt, driver.thread(), slots, changed);
  // The hand-over returns before the driver when nothing was buffered, but only after dispatching
  // the three initial tasks counted below.
  EXPECT_TRUE(driver.calls.empty());
  EXPECT_TRUE(messages(cap, "Processing").empty());
  EXPECT_EQ(st.seam->pending(), 3u);
  EXPECT_EQ(st.rt->slot_data.slot_states->value[1], SlotState::Active);
}

TEST(CheckSlots, SlotPriorityWithoutBufferingLeavesSlotFreeForNextStream) {
  SlotTestState st = make_slot_state(network_graph(2), settings(2, 5, true), net_config(2));
  SharedData& d = *st.rt;
  ASSERT_TRUE(slot_management::assign_stream_to_available_slot(st.rt, 3));
  finish_stream(d, 0);
  RecordingDriver driver;
  std::vector<std::uint64_t> slots;
  bool changed = true;
  check_slots(st.rt, driver.thread(), slots, changed);
  // No slot is Buffering, so the hand-over does nothing, and with a network configuration there is
  // no restart: the slot waits for the next assignment.
  EXPECT_EQ(d.slot_data.slot_states->value[0], SlotState::Inactive);
  const auto next = slot_management::assign_stream_to_available_slot(st.rt, 4);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->slot, 0u);
  EXPECT_TRUE(next->newly_active);
}

}  // namespace
}  // namespace korva::slot_lifecycle
