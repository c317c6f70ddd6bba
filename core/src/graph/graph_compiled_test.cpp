/*
 * Checks what compile makes of a graph: the node cache, the successor arena, the index maps, the
 * dependency counts and the per-stream totals. Nodes built by small helpers get their ids by
 * position in make_graph and go through compile_nodes, which adds two reserved initialisation
 * objects and a shared worker-group source; refusals are read through fatal_message, which turns a
 * thrown FatalError into text. The table-driven suites compile a small graph per row and compare
 * facts that are stored in more than one place, such as an index map and the arena edge for the
 * same pair. Further tests cover the environment switch, trace order, randomly built graphs and a
 * graph loaded from JSON.
 */
#include "graph/graph_compiled.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/test_support.hpp"

namespace korva::graph_compiled {
namespace {

using graph_struct::Arg;
using graph_struct::ConditionOp;
using graph_struct::Node;
using graph_struct::NodeCondition;
using graph_struct::PredecessorRef;
using graph_test_util::barrier;
using graph_test_util::conditional;
using graph_test_util::constant;
using graph_test_util::dep;
using graph_test_util::res;
using index_maps::IndexRange;
using successor_arena::EdgeRange;
using successor_arena::kNoRange;
using successor_arena::SuccessorEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Group k + 1 for a range starting at k, 0 otherwise: distinct per node, like the custom
// scheduler's affinity groups.
class RangeStartGroups : public worker_groups::WorkerGroupSource {
 public:
  // The added 1 keeps 0 free for nodes without a range, so a range that starts at worker 0 still
  // gets a group of its own, 1. A specification that gives just a worker count has no range and
  // falls to 0, as node b in EntriesCopyNodeFactsAndGroups shows.
  std::uint64_t group_for(const std::optional<worker_range::WorkerRangeSpec>& spec) const override {
    if (!spec || !spec->range()) return 0;
    return spec->range()->start + 1;
  }
};

// Holds no state, so the tests can share it without influencing each other.
const RangeStartGroups kGroups;

// Both ends are included: iota(0, 3) gives the four offsets 0, 1, 2, 3, and iota(-2, 1) gives -2,
// -1, 0, 1. The list is empty when lo is above hi.
std::vector<std::int64_t> iota(std::int64_t lo, std::int64_t hi) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = lo; i <= hi; ++i) out.push_back(i);
  return out;
}

// Leaves the id unset, because make_graph assigns it from the node's place in the list. The
// default function name is one the registry knows, so a test that is not about function lookup
// passes that step.
Node node(std::string name, std::uint64_t factor, std::vector<Arg> args = {},
          std::string function = "noop") {
  Node n;
  n.name = std::move(name);
  n.factor = factor;
  n.args = std::move(args);
  n.function = std::move(function);
  return n;
}

// The function and args given here belong to the condition, not to the node, whose own function
// stays as it was. The comparison is fixed to Neq against I32(3), which
// ConditionTemplateKeepsEveryArgument later expects to find in the compiled entry.
Node with_condition(Node n, std::string function = "noop", std::vector<Arg> args = {}) {
  NodeCondition c;
  c.op = ConditionOp::Neq;
  c.value = CmTypes::make_i32(3);
  c.function = std::move(function);
  c.args = std::move(args);
  n.condition = std::move(c);
  return n;
}

// The name marks the node as the stream's source, and the packets of one stream become its factor.
// The function name is empty, which compile refuses on an ordinary node; see
// EmptyNameOfOrdinaryNode below.
Node source(std::uint64_t stream_packets) { return node("$network", stream_packets, {}, ""); }

// A node's id is its index in the list, so the numbers given to res, dep and barrier are list
// positions: in {a, b, c}, res(1) reads b. Reordering a test's list therefore changes which nodes
// its arguments name.
graph::Graph make_graph(std::vector<Node> nodes) {
  graph::Graph g;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].id = static_cast<std::uint16_t>(i);
    g.add_node(std::move(nodes[i]));
  }
  return g;
}

// With two objects in place the valid references are 0 and 1, and 2 is the first that names
// nothing. A test that needs an object of its own appends it at position 2.
std::vector<std::vector<CmTypes>> reserved_init() {
  return {{CmTypes::make_usize(0)}, {CmTypes::make_usize(1)}};
}

// Passes no compile options, so the defaults apply, and with them argument templates are on.
GraphCompiled compile_nodes(std::vector<Node> nodes,
                            std::vector<std::vector<CmTypes>> init = reserved_init()) {
  return compile(make_graph(std::move(nodes)), std::move(init), kGroups);
}

// A graph that compiles yields "(compiled)", so a refusal that fails to happen shows up as a
// readable text mismatch. Only FatalError is caught; another exception type leaves the helper and
// fails the test by itself.
std::string fatal_message(std::vector<Node> nodes,
                          std::vector<std::vector<CmTypes>> init = reserved_init()) {
  try {
    compile_nodes(std::move(nodes), std::move(init));
  } catch (const FatalError& e) {
    return e.what();
  }
  return "(compiled)";
}

// Without nodes max_factor is 1, not 0, while the totals and the row count are 0. The
// initialisation values are carried over even though no node refers to them.
TEST(Compile, EmptyGraph) {
  const GraphCompiled g = compile_nodes({});
  EXPECT_THAT(g.node_cache, IsEmpty());
  EXPECT_THAT(g.successor_arena.entries, IsEmpty());
  EXPECT_THAT(g.successor_arena.ranges, IsEmpty());
  EXPECT_EQ(g.index_maps.rows(), 0u);
  EXPECT_THAT(g.dependency_counts, IsEmpty());
  EXPECT_EQ(g.total_tasks_per_stream, 0u);
  EXPECT_EQ(g.total_cond_tasks_per_stream, 0u);
  EXPECT_EQ(g.max_factor, 1u);
  EXPECT_EQ(g.node_count, 0u);
  EXPECT_THAT(g.init_values, ::testing::SizeIs(2));
}

// Each range is a half-open slice of the shared entries array, in order of predecessor id. Node a
// has edges to b and c, slice 0 to 2; b has one edge, slice 2 to 3; c has none and gets the empty
// slice 3 to 3. Node c lists b before a in its arguments, yet the edge from a still comes first.
TEST(Compile, ArenaGroupsEdgesByPredecessor) {
  const GraphCompiled g =
      compile_nodes({node("a", 2), node("b", 2, {res(0)}), node("c", 2, {res(1), dep(0)})});
  std::vector<std::pair<std::uint16_t, std::uint16_t>> edges;
  for (std::uint16_t p = 0; p < 3; ++p) {
    for (const SuccessorEntry& e : g.successor_arena.successors_of(p))
      edges.emplace_back(p, e.node);
  }
  EXPECT_THAT(edges, ElementsAre(std::pair<std::uint16_t, std::uint16_t>{0, 1},
                                 std::pair<std::uint16_t, std::uint16_t>{0, 2},
                                 std::pair<std::uint16_t, std::uint16_t>{1, 2}));
  EXPECT_THAT(g.successor_arena.ranges,
              ElementsAre(EdgeRange{0, 2}, EdgeRange{2, 3}, EdgeRange{3, 3}));
  // An id past the last node gives an empty list, not a read outside the ranges.
  EXPECT_THAT(g.successor_arena.successors_of(7), IsEmpty());
  EXPECT_EQ(g.node_cache[0].successor_count, 2u);
  EXPECT_EQ(g.node_cache[2].successor_count, 0u);
}

// Node a has no arguments and is initial; b reads three offsets of a and is not. The two nodes
// differ in factor, priority and worker specification, so a fact copied from the wrong node would
// show.
TEST(Compile, EntriesCopyNodeFactsAndGroups) {
  Node a = node("a", 3);
  a.priority = graph_struct::kPriorityHigh;
  a.use_workers = worker_range::WorkerRangeSpec::of_range({4, 8});
  Node b = node("b", 5, {res(0, {0, 1, 2})});
  b.priority = graph_struct::kPriorityLow;
  b.use_workers = worker_range::WorkerRangeSpec::of_count(2);
  const GraphCompiled g = compile_nodes({a, b});
  ASSERT_EQ(g.node_cache.size(), 2u);
  EXPECT_EQ(g.node_cache[0].name, "a");
  EXPECT_EQ(g.node_cache[0].function_name, "noop");
  EXPECT_EQ(g.node_cache[0].function, &func_reg::noop);
  EXPECT_EQ(g.node_cache[0].factor, 3u);
  EXPECT_EQ(g.node_cache[0].priority, graph_struct::kPriorityHigh);
  // The range starts at worker 4, and RangeStartGroups adds 1, giving 5. Node b has only a worker
  // count, hence 0 further down.
  EXPECT_EQ(g.node_cache[0].group, 5u);
  EXPECT_TRUE(g.node_cache[0].is_initial);
  EXPECT_EQ(g.node_cache[1].priority, graph_struct::kPriorityLow);
  EXPECT_EQ(g.node_cache[1].group, 0u);
  EXPECT_FALSE(g.node_cache[1].is_initial);
  EXPECT_EQ(g.node_cache[1].bulk, nullptr);
  EXPECT_FALSE(g.node_cache[1].unchecked_wrapper);
  ASSERT_EQ(g.node_cache[1].args.res_preds.size(), 1u);
  EXPECT_EQ(g.node_cache[1].args.res_preds[0].pred_factor, 3u);
  // The one argument reads the offsets 0, 1 and 2, so the list has a single count, 3. That it
  // equals the factor of a is a matter of this example, not of the rule.
  EXPECT_EQ(g.node_cache[1].pred_offset_counts.to_vector(), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(g.max_factor, 5u);
  EXPECT_EQ(g.node_count, 2u);
}

// The source node's entry carries no arguments, offset counts or condition, and its function is
// noop although the node itself has an empty function name. It is not initial either, unlike an
// ordinary node without arguments, such as a in the test above.
TEST(Compile, SourceNodeGetsReducedEntry) {
  const GraphCompiled g = compile_nodes({source(16), node("decode", 16, {res(0)})});
  const auto& s = g.node_cache[0];
  EXPECT_EQ(s.name, "$network");
  EXPECT_EQ(s.function, &func_reg::noop);
  EXPECT_THAT(s.args.values, IsEmpty());
  EXPECT_THAT(s.args.res_preds, IsEmpty());
  EXPECT_TRUE(s.pred_offset_counts.empty());
  EXPECT_FALSE(s.condition.has_value());
  EXPECT_FALSE(s.is_initial);
  EXPECT_FALSE(s.is_conditional);
  EXPECT_FALSE(s.use_arg_template);
  EXPECT_FALSE(s.fanout_bulk);
  EXPECT_TRUE(s.result_read);
  EXPECT_EQ(s.factor, 16u);
  // The source node's 16 packets count as tasks of the stream, beside decode's 16.
  EXPECT_EQ(g.total_tasks_per_stream, 32u);
  // decode reads one offset through its single result argument, and both factors are 16, so it
  // qualifies for the bulk fan-out with the source node as predecessor too.
  EXPECT_TRUE(g.node_cache[1].fanout_bulk);
}

// A node goes into at most one total. Being conditional outweighs being initial: cond_init has no
// predecessor but still adds its 3 to the conditional total, which comes to 3 + 7 + 11 = 21. A
// conditional argument and a condition on the node count alike.
TEST(Compile, TotalsSplitInitialConditionalAndOthers) {
  const GraphCompiled g = compile_nodes({
      node("init", 2),                                // initial: not counted
      with_condition(node("cond_init", 3)),           // initial and conditional
      node("plain", 5, {res(0)}),                     // counted as a task
      node("guarded", 7, {conditional(res(2))}),      // conditional
      with_condition(node("checked", 11, {dep(2)})),  // conditional through its condition
  });
  EXPECT_EQ(g.total_tasks_per_stream, 5u);
  EXPECT_EQ(g.total_cond_tasks_per_stream, 3u + 7u + 11u);
  // plain reads one offset of init (no block): 2; guarded and checked read plain: 5 each.
  EXPECT_THAT(g.dependency_counts, ElementsAre(0, 0, 2, 5, 5));
}

// One consumer c of factor fc reading predecessor p of factor fp through one argument.
struct MapCase {
  std::string name;
  std::uint64_t fp;
  std::uint64_t fc;
  Arg arg;
  // The block as start and span, the start already reduced modulo fp. When it is absent, the arena
  // entry stores span kNoRange and the edge is not limited to a block.
  std::optional<IndexRange> range;
  // When it is absent, the arena entry stores 0.
  std::optional<std::uint64_t> group_by;
  // Reduced modulo fp, so -1 over eight instances is expected as 7. Absent and 0 are different:
  // the arena entry stores 0 for both and tells them apart through has_offset.
  std::optional<std::int64_t> offset;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure in place of the raw bytes of the struct.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class IndexMapTest : public ::testing::TestWithParam<MapCase> {};

// Node p has id 0 and c has id 1, and the maps take the consumer first, so the facts sit at (1, 0)
// and the swapped key must be empty. The same facts are then checked on the one arena edge, where
// missing values are written as plain numbers.
TEST_P(IndexMapTest, MapsAndArenaEdge) {
  const MapCase& c = GetParam();
  const GraphCompiled g = compile_nodes({node("p", c.fp), node("c", c.fc, {c.arg})});
  EXPECT_EQ(g.index_maps.range(1, 0), c.range);
  EXPECT_EQ(g.index_maps.group_by(1, 0), c.group_by);
  EXPECT_EQ(g.index_maps.offset(1, 0), c.offset);
  EXPECT_EQ(g.index_maps.range(0, 1), std::nullopt);

  const auto edges = g.successor_arena.successors_of(0);
  ASSERT_EQ(edges.size(), 1u);
  const SuccessorEntry& e = edges[0];
  EXPECT_EQ(e.node, 1u);
  EXPECT_EQ(e.factor, c.fc);
  EXPECT_EQ(e.range_start, c.range ? c.range->start : 0u);
  EXPECT_EQ(e.range_span, c.range ? c.range->span : kNoRange);
  EXPECT_EQ(e.group_by, c.group_by.value_or(0));
  EXPECT_EQ(e.has_offset, c.offset.has_value());
  EXPECT_EQ(e.offset, static_cast<std::uint32_t>(c.offset.value_or(0)));

  // The edge passes exactly the predecessor instances the offsets name, modulo fp.
  if (c.range && c.fp != 0) {
    // Consumer instance 0 stands for the whole list here, because a range is stated in absolute
    // predecessor instances. In BlockBelowZeroWraps the offsets -1, 0, 1 over eight instances name
    // 7, 0 and 1, and the range {7, 3} has to accept those three and refuse 2 to 6. A set is used
    // because several offsets may name one instance.
    std::set<std::uint64_t> named;
    for (std::int64_t o : c.arg.predecessor->indexes) {
      named.insert(graph_struct::find_pred_index(0, o, c.fp));
    }
    std::set<std::uint64_t> passed;
    for (std::uint64_t i = 0; i < c.fp; ++i) {
      if (e.accepts(i, c.fp)) passed.insert(i);
    }
    EXPECT_EQ(passed, named);
  }
}

// Four consecutive offsets over 16 instances make the range {0, 4}; over 4 instances they cover
// the predecessor and make none, and the gapped 0, 2, 4, 6 make none either. With group_by a
// covering range is kept: 0 to 7 over 8 gives {0, 8}, and ten offsets are capped at span 8. A
// single offset is recorded when both factors are equal and above 1, for a result or a dep but not
// for a barrier. It is reduced first: 4294967297 modulo 8 is 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexMapTest,
    ::testing::Values(
        MapCase{"BlockOfLargerPredecessor", 16, 4, res(0, iota(0, 3)), IndexRange{0, 4}, {}, {}},
        MapCase{"BlockNotSmallerThanPredecessor", 4, 4, res(0, iota(0, 3)), {}, {}, {}},
        MapCase{"NoBlockWhenGapped", 16, 4, res(0, {0, 2, 4, 6}), {}, {}, {}},
        MapCase{"GroupByRange", 8, 4, res(0, iota(0, 7), 2), IndexRange{0, 8}, 2, {}},
        MapCase{"GroupByWithoutOffsets", 8, 8, res(0, {}, 4), {}, 4, {}},
        MapCase{"GroupBySpanCappedAtFactor", 8, 2, res(0, iota(0, 9), 5), IndexRange{0, 8}, 5, {}},
        MapCase{"BlockBelowZeroWraps", 8, 3, res(0, {-1, 0, 1}), IndexRange{7, 3}, {}, {}},
        MapCase{"BlockPastEndWraps", 8, 3, res(0, iota(6, 8)), IndexRange{6, 3}, {}, {}},
        MapCase{"ExtremeOffsetsStayExact", 8, 1, res(0, {INT64_MIN}, 1), IndexRange{0, 1}, 1, {}},
        MapCase{"FactorZeroPredecessorHasNoRange", 0, 4, res(0, iota(0, 3), 2), {}, 2, {}},
        MapCase{"SingleOffsetEqualFactors", 8, 8, res(0, {0}), {}, {}, 0},
        MapCase{"NegativeOffsetReduced", 8, 8, res(0, {-1}), {}, {}, 7},
        MapCase{"LargeOffsetReduced", 8, 8, res(0, {4294967297}), {}, {}, 1},
        MapCase{"SingleOffsetFactorOne", 1, 1, res(0, {0}), {}, {}, {}},
        MapCase{"SingleOffsetUnequalFactors", 8, 4, res(0, {1}), {}, {}, {}},
        MapCase{"BarrierGetsNoOffset", 8, 8, barrier(0, {0}), {}, {}, {}},
        MapCase{"DepGetsOffset", 8, 8, dep(0, {3}), {}, {}, 3},
        MapCase{"ConditionalArgumentCounts", 8, 8, conditional(res(0, {2})), {}, {}, 2}),
    [](const auto& info) { return info.param.name; });

// Several arguments of one consumer naming one predecessor: the edge takes the facts of the
// argument the dependency count is taken from (the first barrier argument, else the first
// argument), so the completions it passes are exactly the ones the count waits for. Taking
// each fact from the last argument that set it left streams waiting forever.
struct SharedPredCase {
  std::string name;
  // Factor of the predecessor, which is also the number of instances offered to the edge.
  std::uint64_t fp;
  std::uint64_t fc;
  std::vector<Arg> args;
  std::optional<IndexRange> range;
  std::optional<std::uint64_t> group_by;
  std::uint64_t count;  // the consumer's dependency count
};
void PrintTo(const SharedPredCase& c, std::ostream* os) { *os << c.name; }

class SharedPredecessorTest : public ::testing::TestWithParam<SharedPredCase> {};

// Ties two results of compilation together: the completions the edge lets through and the number
// the consumer waits for. Should the edge pass more than the count, the consumer would become
// ready before its last input; the suite's expectation is exact equality, not a lower bound.
TEST_P(SharedPredecessorTest, EdgePassesWhatTheCountWaitsFor) {
  const SharedPredCase& c = GetParam();
  const GraphCompiled g = compile_nodes({node("p", c.fp), node("c", c.fc, c.args)});
  EXPECT_EQ(g.index_maps.range(1, 0), c.range);
  EXPECT_EQ(g.index_maps.group_by(1, 0), c.group_by);
  ASSERT_EQ(g.dependency_counts.size(), 2u);
  EXPECT_EQ(g.dependency_counts[1], c.count);
  const auto edges = g.successor_arena.successors_of(0);
  ASSERT_EQ(edges.size(), 1u);
  std::uint64_t passed = 0;
  // Offers each predecessor instance once. An edge without a range accepts all of them, which is
  // how the rows with an empty range reach 8.
  for (std::uint64_t i = 0; i < c.fp; ++i) passed += edges[0].accepts(i, c.fp) ? 1 : 0;
  EXPECT_EQ(passed, c.count);
}

// A barrier decides wherever it stands, so the first two rows expect the same facts. Among plain
// results the first one decides: the wide list in front gives 8, the single offset in front gives
// range {0, 1} and count 1. In FirstBlockAmongThree the later block 4 to 7 and the group size 3
// leave no trace on the edge.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedPredecessorTest,
    ::testing::Values(
        // The instance-0 result beside a barrier over all eight: the barrier counts, all pass.
        SharedPredCase{"ResultThenBarrier", 8, 1, {res(0, {0}), barrier(0, iota(0, 7))}, {}, {}, 8},
        SharedPredCase{"BarrierThenResult", 8, 1, {barrier(0, iota(0, 7)), res(0, {0})}, {}, {}, 8},
        SharedPredCase{"WideResultFirst", 8, 1, {res(0, iota(0, 7)), res(0, {0})}, {}, {}, 8},
        SharedPredCase{
            "NarrowResultFirst", 8, 1, {res(0, {0}), res(0, iota(0, 7))}, IndexRange{0, 1}, {}, 1},
        SharedPredCase{"FirstBlockAmongThree",
                       16,
                       4,
                       {res(0, iota(0, 3)), res(0, iota(4, 7)), res(0, {}, 3)},
                       IndexRange{0, 4},
                       {},
                       4},
        SharedPredCase{"FirstOfTwoBarriers",
                       16,
                       4,
                       {barrier(0, iota(0, 3)), barrier(0, iota(4, 7))},
                       IndexRange{0, 4},
                       {},
                       4}),
    [](const auto& info) { return info.param.name; });

// Offsets -2 to 1 over eight instances wrap to the block that starts at 6. A group is the distance
// from that start divided by 2: instance 7 is at distance 1, group 0, while instance 0 is at
// distance 2, group 1. Dividing the bare instance number would put 6 and 7 in group 3.
TEST(IndexMaps, GroupOfCountsFromRangeStart) {
  // Groups of 2 over the block 6, 7, 0, 1 of a factor-8 predecessor.
  const GraphCompiled g = compile_nodes({node("p", 8), node("c", 2, {res(0, iota(-2, 1), 2)})});
  const SuccessorEntry& e = g.successor_arena.successors_of(0)[0];
  std::vector<std::uint64_t> groups;
  for (std::uint64_t i : {6, 7, 0, 1}) {
    ASSERT_TRUE(e.accepts(i, 8)) << i;
    groups.push_back(e.group_of(i, 8));
  }
  EXPECT_THAT(groups, ElementsAre(0, 0, 1, 1));
  // Instance 2 is the first one past the block.
  EXPECT_FALSE(e.accepts(2, 8));
}

// target_instance has to undo find_pred_index: whatever instance j reads, a completion of that
// instance must lead back to j. The offsets outside 0 to 7 are there because they are reduced
// before being stored, -9 to 7 and 13 to 5, and the round trip must hold for them as well.
TEST(IndexMaps, OffsetTargetsTheConsumerInstanceThatReadsIt) {
  for (std::int64_t offset : {-9, -1, 0, 1, 5, 13}) {
    const GraphCompiled g = compile_nodes({node("p", 8), node("c", 8, {res(0, {offset})})});
    const SuccessorEntry& e = g.successor_arena.successors_of(0)[0];
    ASSERT_TRUE(e.has_offset);
    for (std::uint64_t j = 0; j < 8; ++j) {
      // Consumer instance j reads predecessor instance find_pred_index(j, offset).
      const std::uint64_t read = graph_struct::find_pred_index(j, offset, 8);
      EXPECT_EQ(e.target_instance(read), j) << offset << " " << j;
    }
  }
}

struct FlagCase {
  std::string name;
  std::vector<Node> nodes;
  // Index of the node whose flags are checked: 1 for a consumer or a middle node, 0 where the row
  // is about the predecessor.
  std::uint16_t id;
  // In the table this is false only for a consumer that reads two of eight instances through one
  // result argument. One offset or all eight keep the template, and so do two offsets on a dep or
  // on a conditional argument.
  bool use_arg_template;
  // True in the rows where an unconditional consumer has a single result argument, no barrier, and
  // the same factor above 1 as its predecessor. How many offsets that argument names makes no
  // difference.
  bool fanout_bulk;
  // False where the successor has a condition on itself or on one of its arguments. A node without
  // successors has it true.
  bool successors_unconditional;
  // Set by a result argument, conditional or not, and also by a result argument of the successor's
  // condition. A dep waits for the node but does not read its result.
  bool result_read;
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class FlagTest : public ::testing::TestWithParam<FlagCase> {};

// Beyond the expected flags of one node, each edge in the arena is compared with the cache entry
// of the node it leads to.
TEST_P(FlagTest, DispatchFlags) {
  const FlagCase& c = GetParam();
  test_support::ScopedEnv env(kDisableArgTemplatesEnv, nullptr);
  const GraphCompiled g = compile_nodes(c.nodes);
  const auto& e = g.node_cache[c.id];
  EXPECT_EQ(e.use_arg_template, c.use_arg_template);
  EXPECT_EQ(e.fanout_bulk, c.fanout_bulk);
  EXPECT_EQ(e.successors_unconditional, c.successors_unconditional);
  EXPECT_EQ(e.result_read, c.result_read);
  // An edge carries its own copies of two flags of its target. They have to agree with the node
  // cache, or the same successor would be treated one way through the edge and another way through
  // its entry.
  for (const SuccessorEntry& edge : g.successor_arena.entries) {
    EXPECT_EQ(edge.fanout_bulk, g.node_cache[edge.node].fanout_bulk);
    EXPECT_EQ(edge.is_conditional, g.node_cache[edge.node].is_conditional);
  }
}

// Many rows change one thing from a basic pair, p and c with factor 8 and one result argument.
// FactorOneNoFanout and UnequalFactorsNoFanout vary the factors, TwoResNoFanout and
// BarrierNoFanout add an argument, and PredecessorReadThroughRes and PredecessorReadOnlyThroughDep
// look at p while changing how c names it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagTest,
    ::testing::Values(
        FlagCase{"TwoOffsetsOfEight",
                 {node("p", 8), node("c", 8, {res(0, {0, 1})})},
                 1,
                 false,
                 true,
                 true,
                 false},
        FlagCase{"OneOffsetOfEight",
                 {node("p", 8), node("c", 8, {res(0, {0})})},
                 1,
                 true,
                 true,
                 true,
                 false},
        FlagCase{"EightOffsetsOfEight",
                 {node("p", 8), node("c", 8, {res(0, iota(0, 7))})},
                 1,
                 true,
                 true,
                 true,
                 false},
        FlagCase{"TwoDepOffsetsKeepTemplate",
                 {node("p", 8), node("c", 8, {dep(0, {0, 1})})},
                 1,
                 true,
                 false,
                 true,
                 false},
        FlagCase{"ConditionalArgumentOutsideTemplate",
                 {node("p", 8), node("c", 8, {res(0), conditional(res(0, {0, 1}))})},
                 1,
                 true,
                 false,
                 true,
                 false},
        FlagCase{"PredecessorReadThroughRes",
                 {node("p", 8), node("c", 8, {res(0)})},
                 0,
                 true,
                 false,
                 true,
                 true},
        FlagCase{"PredecessorReadOnlyThroughDep",
                 {node("p", 8), node("c", 8, {dep(0)})},
                 0,
                 true,
                 false,
                 true,
                 false},
        FlagCase{"PredecessorReadByConditionArgument",
                 {node("p", 8), with_condition(node("c", 8, {dep(0)}), "noop", {res(0)})},
                 0,
                 true,
                 false,
                 false,
                 true},
        FlagCase{"SuccessorWithNodeCondition",
                 {node("p", 8), node("m", 8, {res(0)}), with_condition(node("c", 8, {res(1)}))},
                 1,
                 true,
                 false,
                 false,
                 true},
        FlagCase{"PredecessorOfArgumentConditionSuccessor",
                 {node("p", 8), node("c", 8, {res(0), conditional(res(0))})},
                 0,
                 true,
                 false,
                 false,
                 true},
        FlagCase{"OneToOneBeforeArgumentConditionNoFanout",
                 {node("p", 8), node("m", 8, {res(0)}), node("c", 8, {conditional(res(1))})},
                 1,
                 true,
                 false,
                 false,
                 true},
        FlagCase{"ConditionalNodeNoFanout",
                 {node("p", 8), node("c", 8, {conditional(res(0))})},
                 1,
                 true,
                 false,
                 true,
                 false},
        FlagCase{"BarrierNoFanout",
                 {node("p", 8), node("c", 8, {res(0), barrier(0)})},
                 1,
                 true,
                 false,
                 true,
                 false},
        FlagCase{"TwoResNoFanout",
                 {node("p", 8), node("c", 8, {res(0), res(0, {1})})},
                 1,
                 true,
                 false,
                 true,
                 false},
        FlagCase{"FactorOneNoFanout",
                 {node("p", 1), node("c", 1, {res(0)})},
                 1,
                 true,
                 false,
                 true,
                 false},
        FlagCase{"UnequalFactorsNoFanout",
                 {node("p", 4), node("c", 8, {res(0)})},
                 1,
                 true,
                 false,
                 true,
                 false},
        FlagCase{"ResWithoutPredecessorNoFanout",
                 {node("p", 8), node("c", 8, {constant(CmTypes::make_res(0))})},
                 1,
                 true,
                 false,
                 true,
                 false}),
    [](const auto& info) { return info.param.name; });

// What counts is that the variable is set, not what it says: "0" turns the templates off just as
// "1" does.
TEST(Compile, DisableArgTemplatesByPresenceAlone) {
  for (const char* value : {"", "0", "1"}) {
    test_support::ScopedEnv env(kDisableArgTemplatesEnv, value);
    const CompileOptions options = compile_options_from_env();
    EXPECT_FALSE(options.arg_templates) << value;
    // The options come last in the call, so the function registry has to be passed explicitly as
    // well. The graph includes node c, which reads a single offset of b with a different factor,
    // so the switch is tried on more than one kind of entry.
    const GraphCompiled g =
        compile(make_graph({node("a", 8), node("b", 8, {res(0)}), node("c", 1, {res(1, {3})})}),
                reserved_init(), kGroups, func_reg::installed(), options);
    for (const auto& e : g.node_cache) EXPECT_FALSE(e.use_arg_template) << e.name << " " << value;
  }
  // The guards of the loop are gone by now, each destroyed at the end of its round. A null value
  // leaves the variable unset, and only then do the options enable templates.
  test_support::ScopedEnv env(kDisableArgTemplatesEnv, nullptr);
  EXPECT_TRUE(compile_options_from_env().arg_templates);
}

// Compilation itself reads no environment: only the options it is given decide.
TEST(Compile, ArgTemplatesFollowTheOptionsNotTheEnvironment) {
  test_support::ScopedEnv env(kDisableArgTemplatesEnv, "1");
  // compile_nodes hands over no options, so the defaults hold and the templates stay on although
  // the variable is set.
  const GraphCompiled g = compile_nodes({node("a", 8), node("b", 8, {res(0)})});
  for (const auto& e : g.node_cache) EXPECT_TRUE(e.use_arg_template) << e.name;
}

// The two argument lists are compiled differently. The node's own list leaves its conditional
// argument out: the U16(900) behind reference 2 moves to slot 0 and slot 1 stays None. The
// condition's list keeps its conditional argument at position 0, next to the reference to reserved
// object 0 at position 1.
TEST(Compile, ConditionTemplateKeepsEveryArgument) {
  const std::vector<std::vector<CmTypes>> init = {
      {CmTypes::make_usize(0)}, {CmTypes::make_usize(1)}, {CmTypes::make_u16(900)}};
  const GraphCompiled g = compile_nodes(
      {node("p", 4),
       with_condition(node("c", 4, {conditional(res(0)), constant(CmTypes::make_ref(2))}), "noop",
                      {conditional(res(0, {1})), constant(CmTypes::make_ref(0))})},
      init);
  const auto& e = g.node_cache[1];
  EXPECT_EQ(e.args.values[0].debug_text(), "U16(900)");
  EXPECT_TRUE(e.args.values[1].is_none());
  EXPECT_THAT(e.args.res_preds, IsEmpty());
  ASSERT_TRUE(e.condition.has_value());
  EXPECT_EQ(e.condition->op, ConditionOp::Neq);
  EXPECT_EQ(e.condition->value.debug_text(), "I32(3)");
  EXPECT_EQ(e.condition->function, &func_reg::noop);
  EXPECT_THAT(e.condition->args.pred_positions, ElementsAre(0));
  // Reference 0 names a reserved object, and its place in the list is recorded as a position,
  // unlike reference 2 above, whose value was copied into the list.
  EXPECT_THAT(e.condition->args.factor_positions, ElementsAre(1));
  ASSERT_EQ(e.condition->args.res_preds.size(), 1u);
  EXPECT_THAT(e.condition->args.res_preds[0].indexes, ElementsAre(1));
  // The node's only predecessor argument is conditional, so it adds nothing to the fixed offset
  // count.
  EXPECT_EQ(e.pred_offset_counts.to_vector(), (std::vector<std::uint64_t>{0}));
}

struct FatalCase {
  std::string name;
  std::vector<Node> nodes;
  // The complete text, compared for equality, so a change of wording in compile has to be repeated
  // here.
  std::string message;
};
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class CompileFatalTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(CompileFatalTest, RefusesWithMessage) {
  const FatalCase& c = GetParam();
  EXPECT_EQ(fatal_message(c.nodes), c.message);
}

// Besides the wording, the rows fix which problem is reported when there are two: the lowest node
// id first, and a node's own function before that of its condition. Function names are
// case-sensitive. The value 4294967296 is 2 to the power 32, one more than a 32-bit field can
// hold; FactorAtThe32BitLimitCompiles covers the largest accepted value.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompileFatalTest,
    ::testing::Values(
        FatalCase{
            "CapitalisedNoop", {node("a", 1, {}, "Noop")}, "Function 'Noop' not found in registry"},
        FatalCase{"ConditionFunction",
                  {with_condition(node("a", 1), "Noop")},
                  "Function 'Noop' not found in registry"},
        FatalCase{"LowestIdFirst",
                  {node("a", 1, {}, "first"), node("b", 1, {}, "second")},
                  "Function 'first' not found in registry"},
        FatalCase{"OwnFunctionBeforeCondition",
                  {with_condition(node("a", 1, {}, "own"), "cond")},
                  "Function 'own' not found in registry"},
        FatalCase{
            "EmptyNameOfOrdinaryNode", {node("a", 1, {}, "")}, "Function '' not found in registry"},
        FatalCase{"RefToNothing",
                  {node("a", 1, {constant(CmTypes::make_ref(9))})},
                  "Node 'a' argument 0: reference 9 names no initialisation object (there are 2)"},
        FatalCase{"ConditionRefToNothing",
                  {with_condition(node("a", 1), "noop",
                                  {constant(CmTypes::make_i8(1)), constant(CmTypes::make_ref(2))})},
                  "Node 'a' condition argument 1: reference 2 names no initialisation object "
                  "(there are 2)"},
        FatalCase{"ResToNoNode",
                  {node("a", 1, {constant(CmTypes::make_res(4))})},
                  "Node 'a' argument 0: predecessor 4 is not a node of the graph (it has 1 "
                  "nodes)"},
        FatalCase{"PredecessorOutsideGraph",
                  {node("a", 1), node("b", 1, {res(5)})},
                  "assertion failed: node 'b' names predecessor 5, but the graph has 2 nodes"},
        FatalCase{"FactorBeyond32Bits",
                  {node("a", 1), node("wide", 4294967296, {res(0)})},
                  "Node 'wide' has factor 4294967296, more than the 4294967295 instances the "
                  "successor arena can address"},
        FatalCase{"GroupByBeyond32Bits",
                  {node("p", 4), node("c", 4, {res(0, {0}, 4294967296)})},
                  "Node 'c' argument 0: group_by 4294967296 does not fit the successor arena's "
                  "32-bit fields"}),
    [](const auto& info) { return info.param.name; });

// The source node has an empty function name, so a lookup would end in the refusal that
// EmptyNameOfOrdinaryNode expects.
TEST(Compile, SourceNodeNameIsNeverLookedUp) {
  EXPECT_EQ(fatal_message({source(4), node("a", 4, {res(0)})}), "(compiled)");
}

// 4294967295 is the largest 32-bit value. The edge stores the factor of its successor b, 1, while
// the large factor appears in max_factor. The offsets -1 and 0 name the last and the first
// instance, so wrapping is exercised at the limit as well.
TEST(Compile, FactorAtThe32BitLimitCompiles) {
  const GraphCompiled g = compile_nodes({node("a", 4294967295), node("b", 1, {res(0, {-1, 0})})});
  EXPECT_EQ(g.successor_arena.entries[0].factor, 1u);
  EXPECT_EQ(g.max_factor, 4294967295u);
}

// The capture starts after the graph is built, so it sees the messages of compile alone. The
// target filter then keeps the debug lines: one per node in id order, followed by dependency-count
// lines only. A cache line after the first two would fail the loop.
TEST(Compile, TracesEveryEntryBeforeDependencyCounts) {
  graph::Graph graph = make_graph({node("a", 2), node("b", 2, {res(0)})});
  log::testing::Capture capture;
  compile(std::move(graph), reserved_init(), kGroups);
  std::vector<std::string> messages;
  for (const auto& ev : capture.events()) {
    if (ev.target == "korva_core::debug") messages.push_back(ev.message);
  }
  // Two cache lines and at least one count line. It is an assertion because the next lines index
  // the list.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Creating node cache entry for node 0 name a");
  EXPECT_EQ(messages[1], "Creating node cache entry for node 1 name b");
  for (std::size_t i = 2; i < messages.size(); ++i) {
    EXPECT_THAT(messages[i], HasSubstr("DEPCOUNT")) << i;
  }
}

// The runtime finds a node's conditional-argument list in get_condition_indexes by its
// cond_list_pos; both must agree whatever order the set iterates in.
TEST(Compile, CondListPosAgreesWithConditionIndexes) {
  // The fixed seed repeats the same sequence of graphs with a given standard library, so the round
  // and node printed on a failure are enough to find the graph again.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 1000; ++round) {
    const int count = std::uniform_int_distribution<int>(1, 24)(rng);
    std::vector<Node> nodes;
    for (int id = 0; id < count; ++id) {
      std::vector<Arg> args;
      const int arity = std::uniform_int_distribution<int>(0, 5)(rng);
      for (int k = 0; k < arity; ++k) {
        // Predecessors are drawn from lower ids only, which keeps the graph free of cycles. Node 0
        // has no earlier node, and the id > 0 test also keeps rng() % id from dividing by zero.
        Arg a = id > 0 && rng() % 2 ? res(static_cast<std::uint16_t>(rng() % id))
                                    : constant(CmTypes::make_i32(k));
        if (rng() % 4 == 0) a = conditional(std::move(a));
        args.push_back(std::move(a));
      }
      Node n = node("n" + std::to_string(id), 1 + rng() % 4, std::move(args));
      // A condition on the node itself adds no list; only conditions on arguments do. Mixing both
      // in checks that they are not confused.
      if (rng() % 5 == 0) n = with_condition(std::move(n));
      nodes.push_back(std::move(n));
    }
    // Compiles a copy, since the original arguments are needed below to work out the expected
    // positions.
    const GraphCompiled g = compile_nodes(nodes);
    const auto lists = g.graph.get_condition_indexes();
    std::size_t with_lists = 0;
    for (std::size_t id = 0; id < nodes.size(); ++id) {
      // The expected list, rebuilt from the input: with arguments 0 and 3 conditional it is {0,
      // 3}. Positions count all arguments, not just the conditional ones.
      std::vector<std::uint64_t> positions;
      for (std::size_t k = 0; k < nodes[id].args.size(); ++k) {
        if (nodes[id].args[k].condition) positions.push_back(k);
      }
      const auto& e = g.node_cache[id];
      // A node without conditional arguments owns no list and has position 0. Since 0 is also the
      // position of a real list, the value alone does not tell whether the node has one.
      if (positions.empty()) {
        EXPECT_EQ(e.cond_list_pos, 0u);
        continue;
      }
      ++with_lists;
      // Stops the test before the next line would index outside the lists.
      ASSERT_LT(e.cond_list_pos, lists.size()) << "round " << round << " node " << id;
      EXPECT_EQ(lists[e.cond_list_pos], positions) << "round " << round << " node " << id;
    }
    // There are as many lists as nodes with conditional arguments. Two nodes whose lists are equal
    // therefore have one each; merging them would make the numbers differ.
    EXPECT_EQ(with_lists, lists.size()) << "round " << round;
  }
}

// Runs loader and compiler together. The network configuration makes the loader put the source
// node first, so $network is 0, decode 1 and sum 2. The object "base" lands at position 2, behind
// the two reserved ones, which is why three initialisation values are expected.
TEST(Compile, CompilesLoadedSpec) {
  const std::string text = R"({
    "initializations": [{"name": "base", "args": [{"type": "u16", "value": "900"}]}],
    "network_config": {"socket_type": "udp", "num_sockets": 2, "packet_length": 256,
      "stream_packets": 8, "address": "127.0.0.1", "start_port": 900,
      "extract_packet_func": "noop", "id_function": "noop",
      "index_function": {"function": "noop", "args": []}},
    "nodes": [
      {"name": "decode", "function": "noop", "factor": 8,
       "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "$index"}}]},
      {"name": "sum", "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "decode", "indexes": "0-7"}},
                {"type": "$ref", "value": "base"}]}]})";
  auto spec = graph_gen::from_json_str(text, 4);
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  const GraphCompiled g = compile(std::move(*spec), kGroups);
  ASSERT_EQ(g.node_count, 3u);
  EXPECT_EQ(g.node_cache[0].name, "$network");
  EXPECT_TRUE(g.node_cache[0].result_read);
  EXPECT_TRUE(g.node_cache[1].fanout_bulk);
  // "$index" resolves to the plain offset 0, and with both factors at 8 it is kept as the edge's
  // single offset.
  EXPECT_EQ(g.index_maps.offset(1, 0), 0);
  // "0-7" names all eight instances of decode, so no range is needed, and the dependency count of
  // sum is 8.
  EXPECT_EQ(g.index_maps.range(2, 1), std::nullopt);
  EXPECT_EQ(g.node_cache[2].args.values[1].debug_text(), "U16(900)");
  EXPECT_THAT(g.node_cache[2].args.pred_positions, ElementsAre(0));
  // The source's 8 packets, the 8 instances of decode and the single instance of sum, whose factor
  // defaults to 1.
  EXPECT_EQ(g.total_tasks_per_stream, 8u + 8u + 1u);
  EXPECT_THAT(g.dependency_counts, ElementsAre(0, 8, 8));
  ASSERT_EQ(g.init_values.size(), 3u);
  EXPECT_NE(g.graph.network_config(), nullptr);
}

}  // namespace
}  // namespace korva::graph_compiled
