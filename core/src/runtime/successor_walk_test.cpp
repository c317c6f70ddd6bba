/*
 * Runs the successor walk without a scheduler or worker threads: small two-node graphs are
 * compiled, completions of node 0 are fed in by hand, and the records for node 1 are compared with
 * literal lists. Dependency counters and ready counts live in the graph fixture and carry over
 * between calls, so the order of the calls within a test is part of what it checks. Two further
 * groups go below the walk, one passing index lists straight to the record emitter, the other
 * driving a single ready-count word, first step by step and then from racing threads.
 */
#include "runtime/successor_walk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "graph/graph_compiled.hpp"
#include "graph/graph_test_util.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "support/fatal.hpp"

namespace korva::successor_walk {
namespace {

using graph_struct::Arg;
using graph_struct::Node;
using graph_test_util::barrier;
using graph_test_util::res;
using runtime::testing::node;
using successor_arena::SuccessorEntry;
using task::NodeInfo;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Answers group 0 for whatever range it is asked about, so compiling a graph here needs no real
// worker layout.
class NoGroups : public worker_groups::WorkerGroupSource {
 public:
  std::uint64_t group_for(const std::optional<worker_range::WorkerRangeSpec>&) const override {
    return 0;
  }
};

// Dereferences the predecessor that `barrier` filled in. With indexes 0 to 3 and `by` 2 the
// barrier has two groups, {0, 1} and {2, 3}, each feeding its own successor instance.
Arg grouped_barrier(std::uint16_t pred, std::vector<std::int64_t> indexes, std::uint64_t by) {
  Arg a = barrier(pred, std::move(indexes));
  a.predecessor->group_by = by;
  return a;
}

// What a slot's counters and `bulk_ready` row look like for one compiled graph, one slot.
struct Graph1 {
  graph_compiled::GraphCompiled compiled;
  std::unique_ptr<runtime::MultiThreadedCounter> counter;
  std::vector<std::atomic<std::uint64_t>> bulk_ready;
  std::vector<std::uint64_t> ready_indexes;

  // A node's id is its position in the list, and whatever id it came with is overwritten. The
  // predecessor numbers used in the arguments therefore refer to list positions: `res(0)` means
  // the first node.
  explicit Graph1(std::vector<Node> nodes) {
    graph::Graph g;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].id = static_cast<std::uint16_t>(i);
      g.add_node(std::move(nodes[i]));
    }
    static const NoGroups kNoGroups;
    compiled = graph_compiled::compile(
        std::move(g), {{CmTypes::make_usize(0)}, {CmTypes::make_usize(1)}}, kNoGroups);
    std::vector<runtime::NodeCounterFigures> figures;
    const auto all = compiled.graph.nodes();
    for (std::size_t i = 0; i < all.size(); ++i) {
      runtime::NodeCounterFigures f;
      f.name = all[i].name;
      f.factor = all[i].factor;
      f.group_size = all[i].group_size;
      for (const Arg& a : all[i].args) {
        if (!a.value.is(Kind::Barrier) || !a.predecessor) continue;
        // Only barriers with a predecessor add figures. The grouped barrier of the tests below
        // gives {2, 4}: groups of two over four indexes.
        f.barrier_args.push_back({a.predecessor->group_by, a.predecessor->indexes.size()});
      }
      f.is_conditional = compiled.node_cache[i].is_conditional;
      figures.push_back(std::move(f));
    }
    counter =
        std::make_unique<runtime::MultiThreadedCounter>(1, compiled.dependency_counts, figures);
    // Atomics can be neither copied nor moved, so the row is built at its full size, one zero word
    // per node, and the vector takes over the whole buffer instead of resizing.
    bulk_ready = std::vector<std::atomic<std::uint64_t>>(all.size());
  }

  // Holds references and pointers into this fixture, so the result must not outlive it. `finish`
  // builds a new one per call, which lets a test alter the compiled graph between calls.
  WalkInputs inputs(WalkSettings s) {
    return WalkInputs{*counter, compiled.node_cache, compiled.successor_arena, bulk_ready.data(),
                      s};
  }

  // Plays the completion of instances index to index + count - 1. The returned list is new each
  // time and holds only what this call made ready, while the counters keep their state. Calls that
  // share the default generation 7 therefore add up.
  std::vector<NodeInfo> finish(WalkSettings s, std::uint16_t node, std::uint64_t index,
                               std::uint64_t count, std::uint32_t generation = 7) {
    std::vector<NodeInfo> ready;
    NodeInfo task;
    task.node = node;
    task.index = index;
    task.count = count;
    task.generation = generation;
    walk_successors(inputs(s), task, generation, ready_indexes, ready);
    return ready;
  }

  std::uint64_t remaining(std::uint16_t node, std::size_t group) const {
    // Only the low 32 bits are compared, so expectations do not depend on the upper half of the
    // word.
    return counter->entry(0, node)->remaining_deps[group].load() & 0xFFFF'FFFFu;
  }
};

// The part of a record that the lists compare. Generation and source index are left out, so a test
// that cares about them has to check them separately.
struct Rec {
  std::uint16_t node;
  std::uint64_t index;
  std::uint64_t count;
  friend bool operator==(const Rec&, const Rec&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Rec& r) {
    return os << "(" << r.node << ": " << r.index << " x" << r.count << ")";
  }
};

std::vector<Rec> recs(const std::vector<NodeInfo>& ready) {
  std::vector<Rec> out;
  for (const NodeInfo& r : ready) out.push_back({r.node, r.index, r.count});
  return out;
}

// Instances of a one-to-one successor reported ready in batches of 2, 2 and 4: nothing until
// the eighth, then one chunk per worker, each with the slot's generation.
TEST(SuccessorWalk, FanOutFiresOnceWhenEveryInstanceIsReady) {
  Graph1 g({node("p", 8), node("c", 8, {res(0)})});
  ASSERT_TRUE(g.compiled.node_cache[1].fanout_bulk);
  const WalkSettings s{.workers = 3};
  EXPECT_THAT(g.finish(s, 0, 0, 2), IsEmpty());
  EXPECT_THAT(g.finish(s, 0, 2, 2), IsEmpty());
  const std::vector<NodeInfo> ready = g.finish(s, 0, 4, 4);
  // Eight instances over three workers: 8 mod 3 is 2, so the first two chunks hold three instances
  // and the last holds two.
  EXPECT_THAT(recs(ready), ElementsAreArray({Rec{1, 0, 3}, Rec{1, 3, 3}, Rec{1, 6, 2}}));
  for (const NodeInfo& r : ready) {
    EXPECT_EQ(r.generation, 7u);
    // The source index is the first instance of the batch that crossed the factor, here 4, not
    // that of the first batch reported.
    EXPECT_EQ(r.source_index, 4u);
  }
}

// Switched off, or with inline continuation on several workers, the same successor goes
// instance by instance; the target offset names the instance each completion feeds.
TEST(SuccessorWalk, TargetEdgesReadyTheInstancesTheyFeed) {
  const WalkSettings cases[] = {{.workers = 3, .no_fanout_bulk = true},
                                {.workers = 3, .inline_continuation = true}};
  for (const WalkSettings& s : cases) {
    // Each case needs its own graph, because the completions of the previous case have already
    // been counted in the old one.
    Graph1 g({node("p", 8), node("c", 8, {res(0, {1})})});
    ASSERT_TRUE(g.compiled.successor_arena.entries[0].has_offset);
    // Instances 2, 3, 4 of p feed instances 1, 2, 3 of c.
    EXPECT_THAT(recs(g.finish(s, 0, 2, 3)),
                ElementsAreArray({Rec{1, 1, 1}, Rec{1, 2, 1}, Rec{1, 3, 1}}));
    // An offset of 1 means instance i feeds i - 1, wrapping at the factor: instance 0 of p feeds
    // instance 7 of c.
    EXPECT_THAT(recs(g.finish(s, 0, 0, 1)), ElementsAreArray({Rec{1, 7, 1}}));
  }
}

// A chunk of predecessor instances that spans two barrier groups counts into each group what
// belongs to it, and both groups fire.
TEST(SuccessorWalk, ChunkSpanningTwoBarrierGroupsCompletesBoth) {
  Graph1 g({node("p", 4), node("c", 2, {grouped_barrier(0, {0, 1, 2, 3}, 2)}, 1)});
  // Instances 1 and 2 fall on either side of the group border, so each group goes from 2 to 1 and
  // neither is ready. Counting both into one group would fire it here.
  EXPECT_THAT(recs(g.finish({}, 0, 1, 2)), IsEmpty());
  EXPECT_EQ(g.remaining(1, 0), 1u);
  EXPECT_EQ(g.remaining(1, 1), 1u);
  // The second group is finished before the first, and the record names instance 1. Handing out
  // instances by count would have given instance 0.
  EXPECT_THAT(recs(g.finish({}, 0, 3, 1)), ElementsAreArray({Rec{1, 1, 1}}));
  EXPECT_THAT(recs(g.finish({}, 0, 0, 1)), ElementsAreArray({Rec{1, 0, 1}}));

  // One completion covering all four instances has to be cut at the border and ready both
  // successors in a single call.
  Graph1 whole({node("p", 4), node("c", 2, {grouped_barrier(0, {0, 1, 2, 3}, 2)}, 1)});
  EXPECT_THAT(recs(whole.finish({}, 0, 0, 4)), ElementsAreArray({Rec{1, 0, 1}, Rec{1, 1, 1}}));
}

// The block "-1,0,1" of a factor-8 predecessor passes instances 7, 0 and 1 only, however the
// completions are chunked; each counted completion readies one more instance.
TEST(SuccessorWalk, FilterRangeCountsOnlyTheInstancesItNames) {
  Graph1 g({node("p", 8), node("c", 3, {res(0, {-1, 0, 1})})});
  EXPECT_EQ(g.remaining(1, 0), 3u);
  // Of instances 1 to 6 only 1 is in the block, so the count drops by one, from 3 to 2, and not by
  // six.
  EXPECT_THAT(recs(g.finish({}, 0, 1, 6)), ElementsAreArray({Rec{1, 0, 1}}));  // 2..6 pass
  EXPECT_EQ(g.remaining(1, 0), 2u);
  EXPECT_THAT(recs(g.finish({}, 0, 7, 1)), ElementsAreArray({Rec{1, 1, 1}}));
  EXPECT_EQ(g.remaining(1, 0), 1u);
  EXPECT_THAT(recs(g.finish({}, 0, 0, 1)), ElementsAreArray({Rec{1, 2, 1}}));
  EXPECT_EQ(g.remaining(1, 0), 0u);
  // Instances 2 to 6 all lie outside the block, so they yield no record even though the count
  // already stands at 0.
  EXPECT_THAT(recs(g.finish({}, 0, 2, 5)), IsEmpty());
}

// `indexes` stands for what one counter call reported ready. `name` becomes part of the test name,
// so it may hold only letters and digits.
struct EmitCase {
  std::string name;
  std::vector<std::uint64_t> indexes;
  bool successor_unconditional;
  WalkSettings settings;
  std::vector<Rec> expected;
};

// Without this GoogleTest would print a failing parameter as raw bytes.
void PrintTo(const EmitCase& c, std::ostream* os) { *os << c.name; }

class EmitTest : public ::testing::TestWithParam<EmitCase> {};

TEST_P(EmitTest, ReadyInstancesBecomeRecords) {
  const EmitCase& c = GetParam();
  // The emitter looks up the successor by node id, so node 1 needs a two-entry cache. The counter
  // and the arena only fill the references that `WalkInputs` requires. The factor 20 lies above
  // every index used in the cases.
  std::vector<node_cache::NodeCacheEntry> cache(2);
  cache[1].successors_unconditional = c.successor_unconditional;
  cache[1].factor = 20;
  runtime::MultiThreadedCounter counter(1, {0, 0}, {});
  successor_arena::SuccessorArena arena;
  std::vector<std::atomic<std::uint64_t>> bulk(2);
  const WalkInputs in{counter, cache, arena, bulk.data(), c.settings};
  SuccessorEntry e;
  e.node = 1;
  e.factor = 20;
  NodeInfo proto;
  proto.node = 1;
  std::vector<NodeInfo> ready;
  emit_ready(in, e, proto, c.indexes, ready);
  EXPECT_THAT(recs(ready), ElementsAreArray(c.expected));
}

// Ten indexes over four workers split as 3, 3, 2, 2, starting at 10, 13, 16 and 18. The other
// cases each remove one condition for coalescing: a gap in the run, a length equal to `workers`
// rather than above it, a conditional successor, or the setting itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmitTest,
    ::testing::Values(EmitCase{"CoalescedIntoWorkerRuns",
                               {10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
                               true,
                               {.workers = 4, .coalesce_barriers = true},
                               {{1, 10, 3}, {1, 13, 3}, {1, 16, 2}, {1, 18, 2}}},
                      EmitCase{"GapsStaySingle",
                               {10, 11, 13},
                               true,
                               {.workers = 2, .coalesce_barriers = true},
                               {{1, 10, 1}, {1, 11, 1}, {1, 13, 1}}},
                      EmitCase{"NoMoreThanWorkersStaySingle",
                               {10, 11, 12},
                               true,
                               {.workers = 3, .coalesce_barriers = true},
                               {{1, 10, 1}, {1, 11, 1}, {1, 12, 1}}},
                      EmitCase{"NeverBeforeAConditionalSuccessor",
                               {10, 11, 12, 13, 14},
                               false,
                               {.workers = 2, .coalesce_barriers = true},
                               {{1, 10, 1}, {1, 11, 1}, {1, 12, 1}, {1, 13, 1}, {1, 14, 1}}},
                      EmitCase{"OffWithoutTheSetting",
                               {3, 4, 5},
                               true,
                               {.workers = 1},
                               {{1, 3, 1}, {1, 4, 1}, {1, 5, 1}}},
                      EmitCase{
                          "NothingReady", {}, true, {.workers = 1, .coalesce_barriers = true}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(BulkReady, CrossingTheFactorFiresOncePerGeneration) {
  std::atomic<std::uint64_t> word{0};
  struct Step {
    std::uint32_t generation;
    std::uint64_t n;
    bool fires;
  };
  // The steps share one word and must run in this order, since each expectation rests on the count
  // left by the steps before it.
  const Step steps[] = {
      {1, 3, false},
      {1, 4, false},
      {1, 2, true},   // 3, 7, 9: crosses 8 at the third
      {1, 5, false},  // past the factor: never again
      {2, 8, true},   // a new generation counts from 0
      {3, 0xFFFF'FFFFull, true},
      {3, 5, false},  // saturates, does not wrap
  };
  for (const Step& s : steps) {
    EXPECT_EQ(add_bulk_ready(word, s.generation, s.n, 8), s.fires) << s.generation << " " << s.n;
  }
  // Without saturation the last step would carry into the upper half and leave generation 4 with
  // count 4.
  EXPECT_EQ(word.load(), (std::uint64_t{3} << 32) | 0xFFFF'FFFFu);
}

// Reports racing from several threads add without loss, and exactly one of them fires.
TEST(BulkReady, RacingReportsFireExactlyOnce) {
  constexpr unsigned kThreads = 8;
  // The factor equals the total number of reports, 8 x 1000, so only the very last addition can
  // cross it. A single lost report would leave `fired` at 0.
  constexpr std::uint64_t kPerThread = 1000;
  for (std::uint32_t generation = 1; generation <= 20; ++generation) {
    std::atomic<std::uint64_t> word{0};
    std::atomic<unsigned> fired{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (std::uint64_t i = 0; i < kPerThread; ++i) {
          if (add_bulk_ready(word, generation, 1, kThreads * kPerThread)) fired.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(fired.load(), 1u) << generation;
    EXPECT_EQ(word.load(), (std::uint64_t{generation} << 32) | (kThreads * kPerThread));
  }
}

TEST(SuccessorWalk, BrokenInvariantsAreFatal) {
  Graph1 g({node("p", 8), node("c", 8, {res(0, {1})})});
  // The graph has two nodes, so node 5 lies beyond the cache.
  EXPECT_THROW(g.finish({}, 5, 0, 1), FatalError);
  // The graph has one edge, so a range ending at 9 runs past the edge list.
  g.compiled.successor_arena.ranges[0].end = 9;
  EXPECT_THROW(g.finish({}, 0, 0, 1), FatalError);
  // The range is put right first, so that the last throw comes from the altered factor and not
  // from the range.
  g.compiled.successor_arena.ranges[0].end = 1;
  g.compiled.successor_arena.entries[0].factor = 1;
  EXPECT_THROW(g.finish({}, 0, 0, 1), FatalError);
}

}  // namespace
}  // namespace korva::successor_walk
