// Slot recycling and packet admission under several resolution threads: run under tsan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/slot_lifecycle.hpp"
#include "runtime/slot_management.hpp"
#include "runtime/slot_test_util.hpp"
#include "support/log.hpp"

namespace korva::runtime {
namespace {

using testing::compile_nodes;
using testing::finish_stream;
using testing::make_slot_state;
using testing::network_graph;
using testing::node;
using testing::RecordingDriver;
using testing::SlotTestState;

using Clock = std::chrono::steady_clock;
// Bounds the waiting loops that check it, so that lost progress ends in a failed expectation
// instead of an endless wait.
constexpr auto kDeadline = std::chrono::seconds(120);

// Returns a copy of the first argument as a raw value, leaving the argument itself intact. As the
// index function it makes a packet's value its index, which `expect_each_index_once` relies on.
KorvaValue identity(const KorvaValue* args, std::uint64_t) {
  return CmTypes(*reinterpret_cast<const CmTypes*>(args)).into_raw();
}

// Four resolution threads recycle four slots while this thread plays the workers.
void run_streams(std::uint64_t kStreams) {
  SCOPED_TRACE(kStreams);
  // Must be in place before the threads start, since the log messages are counted at the end.
  log::testing::Capture cap;
  RuntimeSettings s;
  s.slots = 4;
  s.max_streams = kStreams;
  SlotTestState st =
      make_slot_state(compile_nodes({node("a", 2), node("b", 2, {graph_test_util::res(0)})}), s);
  SharedData& d = *st.rt;
  // Streams 0 to 3 fill the four slots, so the restarts claim their ids from 4 upwards.
  for (std::uint64_t stream = 0; stream < 4; ++stream) {
    ASSERT_TRUE(slot_management::assign_stream_to_available_slot(st.rt, stream));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // One driver for each thread, so the recording itself is not shared between them.
  std::vector<RecordingDriver> drivers(4);
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint64_t> slots;
      bool changed = true;
      while (!stop.load(std::memory_order_acquire)) {
        slot_lifecycle::check_slots(st.rt, drivers[t].thread(t), slots, changed);
      }
    });
  }
  // The completer: marks each stream done once, the first time it holds a slot.
  std::vector<char> seen(kStreams, 0);
  std::uint64_t marked = 0;
  bool ids_distinct = true;
  const auto deadline = Clock::now() + kDeadline;
  while (d.telemetry.streams_completed->load() < kStreams && Clock::now() < deadline) {
    {
      // Assignments are appended under the exclusive lock, so the list stands still during the
      // scan and the pairs compared belong to one moment.
      std::shared_lock lock(d.slot_data.assignments->lock);
      const auto& list = d.slot_data.assignments->value;
      for (std::size_t i = 0; i < list.size(); ++i) {
        for (std::size_t j = i + 1; j < list.size(); ++j) {
          ids_distinct = ids_distinct && list[i].stream != list[j].stream;
        }
        const StreamAssignment e = list[i];
        // `seen` has one element for each valid id, so an id that is too large is reported and
        // skipped before it is used as an index.
        if (e.stream >= kStreams) {
          ADD_FAILURE() << "stream id " << e.stream << " beyond max_streams";
          continue;
        }
        if (seen[e.stream]) continue;
        // A slot without pending tasks is passed over without being marked as seen, so a later
        // pass looks at the stream again.
        if (d.slot_data.counters[e.slot].pending_tasks.load() == 0) continue;
        // The entry can stay in the list for several passes until a resolution thread recycles the
        // slot; the mark keeps the stream from being finished twice.
        seen[e.stream] = 1;
        ++marked;
        finish_stream(d, e.slot);
      }
    }
    // Empties the record of submitted tasks now and then, so that it does not keep growing through
    // the long run.
    if (st.seam->pending() > 1000) st.seam->take_all();
  }
  stop.store(true, std::memory_order_release);
  // After the joins no other thread touches the shared data, so the checks below can read the list
  // without its lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(d.telemetry.streams_completed->load(), kStreams);
  EXPECT_EQ(marked, kStreams);
  EXPECT_TRUE(ids_distinct);
  EXPECT_EQ(d.slot_data.streams_started->value.load(), kStreams);
  EXPECT_TRUE(d.slot_data.assignments->value.empty());
  // Every claim below max_streams restarts a slot; the last four completions find none.
  EXPECT_EQ(cap.with_message("slot completed stream, starting new").size(), kStreams - 4);
  EXPECT_EQ(cap.with_message("slot completed, max streams reached").size(), 4u);
}

TEST(SlotStress, FourResolutionThreadsTenStreams) { run_streams(10); }
TEST(SlotStress, FourResolutionThreadsTenThousandStreams) { run_streams(10000); }

// Every index of the stream in exactly one place: a thread's batch or a replayed list.
void expect_each_index_once(const std::vector<std::vector<BatchItem>>& batches,
                            RecordingDriver& driver, std::uint64_t slot, std::uint64_t n,
                            std::uint32_t generation) {
  std::vector<int> count(n, 0);
  // A failed ASSERT leaves just this lambda, not the test, but it does so before an index out of
  // range could reach `count`.
  auto add = [&](const BatchItem& i) {
    ASSERT_EQ(i.info.slot, slot);
    ASSERT_LT(i.info.index, n);
    EXPECT_EQ(i.info.generation, generation);
    EXPECT_EQ(*i.value->as_u64(), i.info.index);
    ++count[i.info.index];
  };
  for (const auto& b : batches) {
    for (const auto& i : b) add(i);
  }
  for (const auto& i : driver.all_items()) add(i);
  std::uint64_t wrong = 0;
  // Counts lost and repeated indices alike, and gives one failure with their number instead of one
  // for each index.
  for (int c : count) wrong += c != 1;
  EXPECT_EQ(wrong, 0u);
}

graph_struct::GraphNetworkConfig indexed(std::uint64_t packets) {
  graph_struct::GraphNetworkConfig c;
  c.stream_packets = packets;
  c.index_function = identity;
  return c;
}

TEST(SlotStress, AdmissionsIntoBufferingSlotRaceItsHandOver) {
  constexpr std::uint64_t kPackets = 3000;
  constexpr std::uint64_t kThreads = 3;
  RuntimeSettings s;
  s.slots = 2;
  s.max_streams = 4;
  s.slot_priority = true;
  SlotTestState st = make_slot_state(network_graph(kPackets), s, indexed(kPackets));
  SharedData& d = *st.rt;
  // With slot priority, stream 0 takes slot 0 as Active and stream 1 gets slot 1 as Buffering,
  // which is the state the race needs.
  ASSERT_TRUE(slot_management::assign_stream_to_available_slot(st.rt, 0));
  ASSERT_TRUE(slot_management::assign_stream_to_available_slot(st.rt, 1));
  ASSERT_EQ(d.slot_data.slot_states->value[1], SlotState::Buffering);
  RecordingDriver driver;
  std::vector<std::vector<BatchItem>> batches(kThreads);
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> first_half_done{0};
  std::atomic<bool> go{false};
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RecordingDriver own;
      bool changed = false;
      const auto deadline = Clock::now() + kDeadline;
      // Each thread takes every third index, so no index is admitted twice: thread 1 has 1, 4, 7
      // and so on.
      for (std::uint64_t i = t; i < kPackets; i += kThreads) {
        // The window holds `kThreads` consecutive indices, here 1500 to 1502, so each thread meets
        // exactly one of them and reports once. By then it has admitted all its indices below
        // 1500.
        if (i >= kPackets / 2 && i < kPackets / 2 + kThreads) {
          // The second half races the hand-over.
          first_half_done.fetch_add(1);
          while (!go.load() && Clock::now() < deadline) {
          }
        }
        packet_processing::admit_packet(st.rt, 1, CmTypes::make_u64(i), {}, t, identity, {},
                                        changed, batches[t], own.thread(t), kPackets);
      }
    });
  }
  const auto deadline = Clock::now() + kDeadline;
  // Waits until the three threads have reported, so that the whole first half is admitted while
  // slot 1 is still Buffering.
  while (first_half_done.load() < kThreads && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  finish_stream(d, 0);
  // Set before `check_slots`, so the second half is admitted while the slot is being handed over.
  go.store(true);
  std::vector<std::uint64_t> slots;
  bool changed = true;
  slot_lifecycle::check_slots(st.rt, driver.thread(), slots, changed);
  for (auto& t : threads) t.join();
  ASSERT_EQ(d.slot_data.slot_states->value[1], SlotState::Active);
  EXPECT_TRUE(d.slot_data.buffered_packets->value[1].empty());
  // Read after the joins, this is the generation after the hand-over. Packets admitted while the
  // slot was Buffering must carry it too, not the one the slot had then.
  expect_each_index_once(batches, driver, 1, kPackets, d.generation_of(1));
  // The bound is 1500 - 3 = 1497. Packets that arrive during the hand-over may be replayed as
  // well, so there is no exact number to expect.
  EXPECT_GE(driver.all_items().size(), kPackets / 2 - kThreads);  // the first half, replayed
  EXPECT_EQ(d.network.streams_received->load(), 1u);
}

TEST(SlotStress, AdmissionsDuringActivationStoreEachPacketOnce) {
  constexpr std::uint64_t kPackets = 2000;
  constexpr std::uint64_t kThreads = 4;
  RuntimeSettings s;
  s.slots = 2;
  s.max_streams = 4;
  SlotTestState st = make_slot_state(network_graph(kPackets, 3), s, indexed(kPackets));
  SharedData& d = *st.rt;
  std::vector<std::vector<BatchItem>> batches(kThreads);
  std::atomic<std::uint64_t> ready{0};
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RecordingDriver own;
      bool changed = false;
      ready.fetch_add(1);
      // Holds the threads until all four are running, so that their first packets compete to
      // assign the same stream.
      while (ready.load() < kThreads) {
      }
      for (std::uint64_t i = t; i < kPackets; i += kThreads) {
        // Both streams get the same index in turn, so both slots are activated while other threads
        // are admitting packets.
        for (std::uint64_t stream : {0, 1}) {
          packet_processing::admit_packet(st.rt, stream, CmTypes::make_u64(i), {}, t, identity, {},
                                          changed, batches[t], own.thread(t), kPackets);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // A slot activated twice would submit its three tasks again and give 9 or more.
  EXPECT_EQ(st.seam->pending(), 6u);  // each slot's three initial tasks, once
  for (std::uint64_t slot : {0, 1}) {
    std::vector<std::vector<BatchItem>> of_slot(kThreads);
    for (std::uint64_t t = 0; t < kThreads; ++t) {
      for (const BatchItem& i : batches[t]) {
        // The batches mix both streams, while the check expects a single slot, so the items are
        // sorted out by slot first.
        if (i.info.slot == slot) of_slot[t].push_back(i);
      }
    }
    // An empty driver: nothing is expected to be replayed, so the threads' batches alone must hold
    // each index once.
    RecordingDriver none;
    expect_each_index_once(of_slot, none, slot, kPackets, d.generation_of(slot));
  }
  EXPECT_EQ(d.network.streams_received->load(), 2u);
  // Each thread admits its own indices, so a packet counted as a duplicate would mean that one
  // admission was handled twice.
  EXPECT_EQ(d.network.discards.duplicate.load(), 0u);
}

}  // namespace
}  // namespace korva::runtime
