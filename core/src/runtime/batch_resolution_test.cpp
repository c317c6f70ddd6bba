/*
 * Drives batches of hand-made completion items through drive_batch on small compiled graphs and
 * compares counters, marks, stored values and queued jobs. A test usually builds a fresh state,
 * calls drive and reads the dispatched work back with spawned, which empties the queue as it
 * reads. The parameterized suites cover item kinds, flush thresholds and batch records. The
 * remaining tests cover fan-out chunks from several threads, post-node items, fatal input and the
 * strategy's forwarding call.
 */
#include "runtime/batch_resolution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "scheduler/async_recorder.hpp"
#include "time_buffer/manager.hpp"

namespace korva::batch_resolution {
namespace {

using graph_test_util::res;
using runtime::BatchItem;
using runtime::MultiSlotBatchStrategy;
using task::NodeInfo;
using runtime::RuntimeSettings;
using runtime::testing::compile_nodes;
using runtime::testing::make_test_state;
using runtime::testing::node;
using runtime::testing::TestState;
using scheduler::SpawnSeamDouble;

const MultiSlotBatchStrategy kStrategy;
// An empty condition list is enough because no graph in these tests has a conditional node.
const CondIndexList kNoConditions;

// Builds a completion without a value, so nothing is stored for it. The defaults stand for the
// first stream of slot 0.
BatchItem item(std::uint16_t node, std::uint64_t index, std::uint32_t generation = 0,
               std::uint64_t slot = 0) {
  BatchItem b;
  b.info.slot = slot;
  b.info.index = index;
  b.info.count = 1;
  b.info.generation = generation;
  b.info.node = node;
  return b;
}

// Node 0 is "$network" in network_graph, so this acts as the completion that a packet brings along
// with its value.
BatchItem packet(std::uint64_t index, CmTypes value) {
  BatchItem b = item(0, index);
  b.value = std::move(value);
  return b;
}

// The batch is taken by value, so drive_batch empties a copy and a caller's items, such as those
// of a test parameter, can be used again.
bool drive(TestState& s, std::vector<BatchItem> batch, std::uint64_t core = 0,
           std::uint64_t timing_slot = 0) {
  return drive_batch(kStrategy, s.rt, batch, core, 0, timing_slot, kNoConditions, 0);
}

// (node, first instance, count) of every job queued so far, leaving the queue empty.
struct Spawned {
  std::uint16_t node;
  std::uint64_t index;
  std::uint64_t count;
  friend bool operator==(const Spawned&, const Spawned&) = default;
  friend void PrintTo(const Spawned& s, std::ostream* os) {
    *os << "(" << s.node << ", " << s.index << ", " << s.count << ")";
  }
};

std::vector<Spawned> spawned(TestState& s) {
  std::vector<Spawned> out;
  for (SpawnSeamDouble::Job& job : s.seam->take_all()) {
    const auto& t = job.typed().info;
    // Slot and generation are left out, so a comparison of Spawned lists says nothing about them.
    out.push_back({t.node, t.index, t.count});
  }
  return out;
}

// "$network" (factor 2, counted) feeds "c", and "p" (initial, factor 2) feeds "d", both one
// to one and dispatched per instance.
TestState network_graph(RuntimeSettings settings = {}) {
  // Set after the caller's settings are taken over, so the tests on this graph see one job per
  // instance whatever they pass in. Nodes are numbered by position: "$network" 0, "p" 1, "c" 2 and
  // "d" 3, and res(0) and res(1) refer to those numbers.
  settings.no_fanout_bulk = true;
  return make_test_state(compile_nodes({node("$network", 2), node("p", 2), node("c", 2, {res(0)}),
                                        node("d", 2, {res(1)})}),
                         settings, /*typed_spawn=*/true);
}

struct ItemCase {
  std::string name;
  std::vector<BatchItem> items;
  std::uint32_t slot_generation;
  // What drive_batch should return, which is true only for a batch without items.
  bool empty;
  std::uint64_t pending_tasks;  // after the batch; 6 before ("$network", "c" and "d")
  bool packet_stored;           // the value of "$network" instance 1
  std::uint8_t needs_check;
  std::vector<Spawned> jobs;
};

void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.name; }

class ItemEffects : public ::testing::TestWithParam<ItemCase> {};

TEST_P(ItemEffects, CountsStoresAndMarksAsTheItemsSay) {
  const ItemCase& c = GetParam();
  TestState s = network_graph();
  // The items of the cases carry generation 0, so a slot generation of 1 turns them into
  // completions of an older stream.
  s.rt->slot_data.generation[0].value.store(c.slot_generation);
  EXPECT_EQ(drive(s, c.items), c.empty);
  const auto& counters = s.rt->slot_data.counters[0];
  EXPECT_EQ(counters.pending_tasks.load(), c.pending_tasks);
  EXPECT_EQ(counters.pending_cond_tasks.load(), 0u);
  // The raise and the lowering must balance in each case, also when all items were dropped.
  EXPECT_EQ(counters.processing_count.load(), 0u);
  EXPECT_EQ(counters.needs_check.load(), c.needs_check);
  EXPECT_EQ(s.rt->exec.result_map->is_present(0, 0, 1), c.packet_stored);
  EXPECT_EQ(spawned(s), c.jobs);
}

std::vector<ItemCase> item_cases() {
  // pending_tasks starts at 2 + 2 + 2 = 6, since the initial "p" is not counted. Completing
  // "$network" instance 1 leaves 5 and makes (2, 1, 1) ready. The older batch changes no count but
  // still sets needs_check, because slots are marked from the batch before generations are
  // compared.
  return {
      {"EmptyBatch", {}, 0, true, 6, false, 0, {}},
      {"InitialItemCountsNothing", {item(1, 1)}, 0, false, 6, false, 1, {{3, 1, 1}}},
      {"PacketItemCountsOneAndStores",
       {packet(1, CmTypes::make_u64(7))},
       0,
       false,
       5,
       true,
       1,
       {{2, 1, 1}}},
      {"OlderGenerationChangesNothing",
       {packet(1, CmTypes::make_u64(7)), item(1, 1)},
       1,
       false,
       6,
       false,
       1,
       {}},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemEffects, ::testing::ValuesIn(item_cases()),
                         [](const auto& info) { return info.param.name; });

// A dropped completion of an older stream has counted nothing the current stream needs: the
// current stream's completion still makes the successor instance ready.
TEST(ItemEffects, OlderGenerationLeavesTheCountersWhole) {
  TestState s = network_graph();
  s.rt->slot_data.generation[0].value.store(1);
  // Had these dropped items lowered a dependency, the second batch would no longer find the
  // counters as the current stream needs them.
  drive(s, {item(0, 0, 0), item(1, 0, 0)});
  EXPECT_TRUE(spawned(s).empty());
  drive(s, {item(0, 0, 1), item(1, 0, 1)});
  EXPECT_EQ(spawned(s), (std::vector<Spawned>{{2, 0, 1}, {3, 0, 1}}));
  // Only the completion of "$network" counts, taking 6 to 5; "p" is initial.
  EXPECT_EQ(s.rt->slot_data.counters[0].pending_tasks.load(), 5u);
}

struct FlushCase {
  std::string name;
  std::uint64_t threshold;
  std::size_t dispatches;  // "Preparation" entries
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class FlushThreshold : public ::testing::TestWithParam<FlushCase> {};

// Three initial completions make one reader instance ready each; a fourth item (a reader's
// completion) makes nothing ready. Every dispatch times itself as "Preparation", also an
// empty one.
TEST_P(FlushThreshold, DispatchesInRunsOfTheThreshold) {
  // The same four items run under each threshold: the jobs must stay equal while the number of
  // dispatches changes.
  const FlushCase& c = GetParam();
  RuntimeSettings settings;
  settings.sched_flush_threshold = c.threshold;
  settings.no_fanout_bulk = true;
  TestState s =
      make_test_state(compile_nodes({node("p", 3), node("c", 3, {res(0)})}), settings, true);
  // Timing has to be in place and started for slot 0 before the batch runs, or the dispatches
  // would leave no entries to count.
  s.rt->telemetry.timing = std::make_shared<time_buffer::TimeBufferManager>(
      time_buffer::TimeBufferManager::new_async(2, 1, false));
  s.rt->telemetry.timing->start_slot_processing(0);
  // The reader's completion stands third, between items that do make something ready, so a
  // threshold of 0 meets an empty dispatch list there.
  drive(s, {item(0, 0), item(0, 1), item(1, 0), item(0, 2)});
  EXPECT_EQ(spawned(s), (std::vector<Spawned>{{1, 0, 1}, {1, 1, 1}, {1, 2, 1}}));
  const auto stats = s.rt->telemetry.timing->finish_slot_processing(0);
  ASSERT_TRUE(stats.has_value());
  const auto it = stats->task_times.find("Preparation");
  // No entry at all counts as zero dispatches, which keeps the lookup from reading past the map's
  // end.
  EXPECT_EQ(it == stats->task_times.end() ? 0 : it->second.size(), c.dispatches);
}

// Threshold 0 dispatches after all 4 items. Threshold 1 skips the reader's empty turn, giving 3.
// Threshold 2 dispatches after the second item and once more at the end for the last record.
// Threshold 32 is never reached, so only the final dispatch remains.
INSTANTIATE_TEST_SUITE_P(Cases, FlushThreshold,
                         ::testing::Values(FlushCase{"ZeroAfterEveryItemAlsoEmpty", 0, 4},
                                           FlushCase{"OnePerItemWithReadyRecords", 1, 3},
                                           FlushCase{"TwoAfterTheSecondAndAtTheEnd", 2, 2},
                                           FlushCase{"DefaultOnceAtTheEnd", 32, 1}),
                         [](const auto& info) { return info.param.name; });

// "p" (initial, factor 10) feeds "c" (factor 10) one to one.
TestState fanout_graph(bool no_fanout_bulk, std::uint64_t workers = 4) {
  RuntimeSettings settings;
  settings.workers = workers;
  settings.no_fanout_bulk = no_fanout_bulk;
  settings.sched_flush_threshold = 32;
  graph_compiled::GraphCompiled g = compile_nodes({node("p", 10), node("c", 10, {res(0)})});
  // The chunk tests depend on this flag of the successor; without it they would not exercise the
  // bulk path they are about.
  EXPECT_TRUE(g.node_cache[1].fanout_bulk);
  return make_test_state(std::move(g), settings, true);
}

// Whichever of four resolution threads completes the tenth instance dispatches the whole
// successor once, as four chunks.
TEST(FanoutBulk, TenInstancesOverFourWorkersAreFourChunksFromAnyThread) {
  // Repeated so that the thread that completes the last instance can differ from round to round.
  // Each round needs a fresh state, since the counters are used up.
  for (int round = 0; round < 20; ++round) {
    TestState s = fanout_graph(false);
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 4; ++t) {
      threads.emplace_back([&s, t] {
        // Thread 0 completes 0, 4 and 8, thread 1 completes 1, 5 and 9, thread 2 completes 2 and
        // 6, and thread 3 completes 3 and 7, so each instance completes exactly once.
        for (std::uint64_t i = t; i < 10; i += 4) drive(s, {item(0, i)});
      });
    }
    for (auto& t : threads) t.join();
    // 10 instances over 4 workers leave a remainder of 2, so the first two chunks hold 3 and the
    // others 2.
    EXPECT_EQ(spawned(s), (std::vector<Spawned>{{1, 0, 3}, {1, 3, 3}, {1, 6, 2}, {1, 8, 2}}));
  }
}

TEST(FanoutBulk, SwitchedOffGivesTenSingleRecords) {
  TestState s = fanout_graph(true);
  std::vector<BatchItem> batch;
  // Completing from 9 down to 0 shows that single records follow the order of the completions, not
  // that of the indexes.
  for (std::uint64_t i = 0; i < 10; ++i) batch.push_back(item(0, 9 - i));
  drive(s, std::move(batch));
  std::vector<Spawned> expected;
  for (std::uint64_t i = 0; i < 10; ++i) expected.push_back({1, 9 - i, 1});
  EXPECT_EQ(spawned(s), expected);
}

TEST(FanoutBulk, OneWorkerIsOneChunk) {
  TestState s = fanout_graph(false, 1);
  std::vector<BatchItem> batch;
  for (std::uint64_t i = 0; i < 10; ++i) batch.push_back(item(0, i));
  drive(s, std::move(batch));
  // With a single worker the chunk size is the whole factor, so one job starts at 0 and covers 10
  // instances.
  EXPECT_EQ(spawned(s), (std::vector<Spawned>{{1, 0, 10}}));
}

struct RecordCase {
  std::string name;
  std::optional<std::uint64_t> record_stream;
  bool recorded;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class BatchRecord : public ::testing::TestWithParam<RecordCase> {};

// The batch writes one row: task id 65535, the caller's core as worker, its timing slot as
// slot, index 0; with a recorded stream that no slot of the batch holds, none and no job id.
TEST_P(BatchRecord, OneRowPerRecordedBatch) {
  const RecordCase& c = GetParam();
  RuntimeSettings settings;
  settings.slots = 2;
  settings.max_streams = 2;
  settings.record_stream = c.record_stream;
  TestState s =
      make_test_state(compile_nodes({node("p", 2), node("c", 2, {res(0)})}), settings, true);
  s.rt->telemetry.recorder = async_recorder::AsyncRecorder::create(1, 1);
  // The batch touches slot 1 alone, so the stream set here decides whether a record_stream of 4 or
  // 9 matches.
  s.rt->slot_data.stream_id[1].store(4);
  // The recorder is attached and cleared on a thread of its own, and the join makes sure the batch
  // is finished before the rows are read.
  std::thread([&] {
    s.rt->telemetry.recorder->attach_current_thread(0);
    // A reader's completion: nothing to dispatch, so the batch's row is the only one.
    drive(s, {item(1, 0, 0, 1)}, /*core=*/5, /*timing_slot=*/3);
    async_recorder::clear_worker_recorder();
  }).join();
  EXPECT_EQ(s.rt->telemetry.jobs_recorded->load(), c.recorded ? 1u : 0u);
  // The process id keeps test processes that run at the same time from sharing a file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("h_batch_record_" + std::to_string(::getpid()) + ".csv");
  std::vector<std::string> lines;
  if (s.rt->telemetry.recorder->write_to_csv(path.string())) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) lines.push_back(line);
  }
  // Removed before the assertions, so a failing check leaves no file behind.
  std::filesystem::remove(path);
  if (!c.recorded) {
    EXPECT_TRUE(lines.empty());
    return;
  }
  // Both size checks must stop the test, because the lines after them index into the vectors.
  // Fields 2 and 3 are not compared.
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> f;
  std::stringstream ss(lines[0]);
  for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[0], "3");  // slot: the timing slot
  EXPECT_EQ(f[1], "0");  // job id
  EXPECT_EQ(f[4], "5");  // worker: the core
  EXPECT_EQ(f[5], "65535");
  EXPECT_EQ(f[6], "0");
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchRecord,
                         ::testing::Values(RecordCase{"NoRecordStream", std::nullopt, true},
                                           RecordCase{"StreamOfTheBatch", 4, true},
                                           RecordCase{"StreamOfNoSlotOfTheBatch", 9, false}),
                         [](const auto& info) { return info.param.name; });

// A post-node item stores its value in the post-node row (beyond the stream slots) and
// touches no slot's counters or marks.
TEST(PostNodeItem, StoresOnlyAndStaysOutsideTheSlotMarks) {
  RuntimeSettings settings;
  settings.slots = 4;
  settings.max_streams = 4;
  settings.system_threads = 2;
  TestState s =
      make_test_state(compile_nodes({node("p", 2), node("c", 2, {res(0)})}), settings, true);
  // Slot 6 lies beyond the 4 stream slots, which would be fatal for an ordinary item; is_post
  // takes it past that check.
  BatchItem post = item(0, 1, 0, /*slot=*/6);
  post.info.is_post = true;
  post.value = CmTypes::make_string("a post-node result held on the heap");
  std::vector<BatchItem> batch{std::move(post), item(1, 0, 0, 2)};
  EXPECT_FALSE(drive(s, std::move(batch)));
  // Only instance 1 was stored, so instance 0 of the same node must still be absent.
  EXPECT_EQ(s.rt->exec.result_map->get(NodeInfo{6, 0, 0, 0, 0, 0, false}), std::nullopt);
  const auto v = s.rt->exec.result_map->get(NodeInfo{6, 1, 1, 0, 0, 0, false});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_str(), "a post-node result held on the heap");
  for (std::uint64_t slot = 0; slot < 4; ++slot) {
    const auto& c = s.rt->slot_data.counters[slot];
    EXPECT_EQ(c.processing_count.load(), 0u);
    EXPECT_EQ(c.needs_check.load(), slot == 2 ? 1u : 0u) << slot;
    // Each slot starts at 2 for the two instances of "c". The second item completes one of them in
    // slot 2, leaving 1 there.
    EXPECT_EQ(c.pending_tasks.load(), slot == 2 ? 1u : 2u) << slot;
  }
  EXPECT_TRUE(spawned(s).empty());
}

TEST(BatchFatal, ItemBeyondTheSlotsOrTheNodesIsFatal) {
  TestState s = network_graph();
  // Refused in slot_mask before any slot is marked. The next line's node 9 gets past that and
  // fails in process_batch_inner.
  EXPECT_THROW(drive(s, {item(1, 0, 0, 1)}), FatalError);  // one slot
  EXPECT_THROW(drive(s, {item(9, 0)}), FatalError);
}

TEST(Strategy, NamesAndThreshold) {
  EXPECT_EQ(kStrategy.name(), "multi-slot-batch");
  EXPECT_EQ(kStrategy.flush_threshold(), 8u);
  TestState s = network_graph();
  std::vector<BatchItem> batch{item(1, 0)};
  EXPECT_FALSE(kStrategy.drive_batch(s.rt, batch, 0, 0, 0, kNoConditions, 0));
  EXPECT_TRUE(batch.empty());
  // The call before emptied this same batch, so the second call finds nothing to do and returns
  // true.
  EXPECT_TRUE(kStrategy.drive_batch(s.rt, batch, 0, 0, 0, kNoConditions, 0));
}

}  // namespace
}  // namespace korva::batch_resolution
