/*
 * Feeds small hand-built graphs to the counting code and compares counts, traces and refusal
 * texts. `nodes_of` puts the predecessors first and the consumer "c" last, which the tests rely
 * on: `counts.back()` and `nodes.back()` are the consumer, and the elements before it have no
 * arguments of their own. One table runs through `dependency_counts`, which logs traces and raises
 * a fatal error on overflow; another runs through `check_node`, which logs no traces and hands the
 * reason back as text.
 */
#include "graph/dependency_counts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::dependency_counts {
namespace {

using graph_struct::Arg;
using graph_struct::PredecessorRef;

// Offsets at these two ends span 2^64, which would wrap to 0 in 64 bits. In 128 bits the span
// differs from the consumer's factor 2, so the pair is no block and the predecessor adds its own
// factor, 5.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// One argument of the consumer in short form. The defaults let `{0, {0}}` stand for a plain read
// of node 0 at offset 0, while `{0, iota(0, 16), 4, true}` is a barrier over 16 offsets with
// group_by 4.
struct ArgSpec {
  std::uint16_t pred;
  std::vector<std::int64_t> offsets;
  std::optional<std::uint64_t> group_by = std::nullopt;
  bool barrier = false;
};

// The barrier value, not `group_by`, decides how the argument is counted: a barrier goes through
// the first pass, which can log a trace for it, anything else through the second, which logs none
// per argument. A `group_by` without the barrier flag is therefore an input of its own.
Arg make_arg(const ArgSpec& spec) {
  Arg arg;
  arg.value = spec.barrier ? CmTypes::make_barrier("b") : CmTypes::make_res(spec.pred);
  arg.predecessor = PredecessorRef{spec.pred, spec.offsets, spec.group_by};
  return arg;
}

// Half-open range: iota(0, 4) gives 0, 1, 2, 3; the list is empty when `from` is not below `to`.
std::vector<std::int64_t> iota(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Predecessors 0.. with the given factors, then the consumer "c" reading them.
std::vector<Node> nodes_of(const std::vector<std::uint64_t>& pred_factors, std::uint64_t factor,
                           std::optional<std::uint64_t> group_size,
                           const std::vector<ArgSpec>& args) {
  std::vector<Node> nodes;
  for (std::uint64_t f : pred_factors) {
    Node p;
    // Taken before the push, so the id equals the position in the vector; the counting code finds
    // a predecessor by indexing with its id. Factors {8, 3} give p0 with 8 and p1 with 3.
    p.id = static_cast<std::uint16_t>(nodes.size());
    p.name = "p" + std::to_string(p.id);
    p.factor = f;
    nodes.push_back(std::move(p));
  }
  Node c;
  c.id = static_cast<std::uint16_t>(nodes.size());
  c.name = "c";
  c.factor = factor;
  c.group_size = group_size;
  for (const ArgSpec& a : args) c.args.push_back(make_arg(a));
  nodes.push_back(std::move(c));
  return nodes;
}

// A row of the table: the graph to build and what the consumer must get from it. `traces` is in
// logging order, so barrier traces come before the FINAL one.
struct CountCase {
  const char* what;
  std::vector<std::uint64_t> pred_factors;
  std::uint64_t factor;
  std::optional<std::uint64_t> group_size;
  std::vector<ArgSpec> args;
  std::uint64_t count;
  // Traces of the consumer; the predecessors only give their FINAL traces.
  std::vector<std::string> traces;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's text for a parameter
// instead of a dump of its bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.what; }

// The threshold is passed in, not worked out here, so the rows pin down the rounding: 16
// completions over factor 3 give 5, 3 over factor 4 give 0, and factor 0 gives 0 without a
// division.
std::string final_trace(std::uint64_t factor, std::uint64_t count, std::uint64_t threshold) {
  return "DEPCOUNT FINAL: node=c, factor=" + std::to_string(factor) +
         ", total_dep_count=" + std::to_string(count) + ", threshold=" + std::to_string(threshold);
}

class DependencyCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(DependencyCount, CountAndTraces) {
  const CountCase& c = GetParam();
  const std::vector<Node> nodes = nodes_of(c.pred_factors, c.factor, c.group_size, c.args);
  // Must exist before the call below, since the traces are logged while the counts are computed.
  log::testing::Capture capture;
  const std::vector<std::uint64_t> counts = dependency_counts(nodes);
  ASSERT_EQ(counts.size(), nodes.size());
  EXPECT_EQ(counts.back(), c.count);
  for (std::size_t i = 0; i + 1 < counts.size(); ++i) EXPECT_EQ(counts[i], 0u);

  std::vector<std::string> traces;
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.target, "korva_core::debug");
    EXPECT_EQ(event.level, log::Level::Debug);
    // Every node logs a FINAL trace, so the predecessors' lines have to be dropped here.
    if (event.message.find("node=c,") != std::string::npos) traces.push_back(event.message);
  }
  // Whole lists are compared, so an extra trace fails too. In the row with two barriers on one
  // predecessor this shows that the second is skipped: its 16 offsets would log another trace and
  // raise the count from 8 to 24.
  EXPECT_EQ(traces, c.traces);
}

// Offsets 0-3 span 4, which equals the factor and the number of offsets and is below 16, so that
// block adds 4; 0,2,4,6 span 7, so the whole predecessor adds 16. A barrier with group_by 4 over
// 14 offsets forms 14 / 4 = 3 groups and adds 12; the last two offsets are left out. Without
// group_by, factor 8 in groups of 2 gives 4 groups of 8 completions, 32. Barriers are counted
// first: where p1 is listed before the barrier on p0, the trace still shows 0 before, and p1's 3
// then makes 11.
INSTANTIATE_TEST_SUITE_P(
    Table, DependencyCount,
    ::testing::Values(
        CountCase{"one offset of the packet source is no block: P counts",
                  {16},
                  16,
                  std::nullopt,
                  {{0, {0}}},
                  16,
                  {final_trace(16, 16, 1)}},
        CountCase{"a gather of 0-7 into one instance",
                  {8},
                  1,
                  std::nullopt,
                  {{0, iota(0, 8)}},
                  8,
                  {final_trace(1, 8, 8)}},
        CountCase{"a block of 4 of 16",
                  {16},
                  4,
                  std::nullopt,
                  {{0, iota(0, 4)}},
                  4,
                  {final_trace(4, 4, 1)}},
        CountCase{"0,2,4,6 is no block",
                  {16},
                  4,
                  std::nullopt,
                  {{0, {0, 2, 4, 6}}},
                  16,
                  {final_trace(4, 16, 4)}},
        CountCase{"a block must be smaller than the predecessor",
                  {4},
                  4,
                  std::nullopt,
                  {{0, iota(0, 4)}},
                  4,
                  {final_trace(4, 4, 1)}},
        CountCase{"a block must hold exactly its span: 0,0,1,2 spans 3 in 4 offsets",
                  {16},
                  3,
                  std::nullopt,
                  {{0, {0, 0, 1, 2}}},
                  16,
                  {final_trace(3, 16, 5)}},
        CountCase{"group_by in the second pass adds L whatever the offsets",
                  {16},
                  4,
                  std::nullopt,
                  {{0, {0, 5, 9}, 2}},
                  3,
                  {final_trace(4, 3, 0)}},
        CountCase{"group_by without offsets adds P",
                  {16},
                  4,
                  std::nullopt,
                  {{0, {}, 2}},
                  16,
                  {final_trace(4, 16, 4)}},
        CountCase{"no offsets adds P", {6}, 2, std::nullopt, {{0, {}}}, 6, {final_trace(2, 6, 3)}},
        CountCase{"barrier, group_by 4, 16 offsets",
                  {16},
                  4,
                  std::nullopt,
                  {{0, iota(0, 16), 4, true}},
                  16,
                  {"DEPCOUNT: node=c, factor=4, group_size=None, num_barrier_groups=4, "
                   "group_by=4, indexes.len()=16, dep_count_before=0, adding=16",
                   final_trace(4, 16, 4)}},
        CountCase{"barrier, group_by 4, 14 offsets",
                  {16},
                  4,
                  2,
                  {{0, iota(0, 14), 4, true}},
                  12,
                  {"DEPCOUNT: node=c, factor=4, group_size=Some(2), num_barrier_groups=3, "
                   "group_by=4, indexes.len()=14, dep_count_before=0, adding=12",
                   final_trace(4, 12, 3)}},
        CountCase{"barrier, group_by 0",
                  {16},
                  4,
                  std::nullopt,
                  {{0, iota(0, 16), 0, true}},
                  0,
                  {"DEPCOUNT: node=c, factor=4, group_size=None, num_barrier_groups=1, "
                   "group_by=0, indexes.len()=16, dep_count_before=0, adding=0",
                   final_trace(4, 0, 0)}},
        CountCase{"barrier without group_by, four groups of two",
                  {8},
                  8,
                  2,
                  {{0, {}, std::nullopt, true}},
                  32,
                  {"DEPCOUNT: node=c, factor=8, group_size=Some(2), num_groups=4, "
                   "group_by=None, contributing=8, dep_count_before=0, adding=32",
                   final_trace(8, 32, 4)}},
        CountCase{"barrier without group_by, group size equal to the factor",
                  {8},
                  8,
                  8,
                  {{0, {}, std::nullopt, true}},
                  8,
                  {"DEPCOUNT: node=c, factor=8, group_size=Some(8), num_groups=1 (<=1), "
                   "contributing=8, dep_count_before=0, adding=8",
                   final_trace(8, 8, 1)}},
        CountCase{"barrier without group_by, no group size",
                  {8},
                  8,
                  std::nullopt,
                  {{0, {}, std::nullopt, true}},
                  8,
                  {"DEPCOUNT: node=c, factor=8, group_size=None, num_groups=1 (<=1), "
                   "contributing=8, dep_count_before=0, adding=8",
                   final_trace(8, 8, 1)}},
        CountCase{"group size 0 means no groups",
                  {8},
                  8,
                  0,
                  {{0, {}, std::nullopt, true}},
                  8,
                  {"DEPCOUNT: node=c, factor=8, group_size=Some(0), num_groups=1 (<=1), "
                   "contributing=8, dep_count_before=0, adding=8",
                   final_trace(8, 8, 1)}},
        CountCase{"barrier reading a block counts the block once per group",
                  {16},
                  4,
                  2,
                  {{0, iota(0, 4), std::nullopt, true}},
                  8,
                  {"DEPCOUNT: node=c, factor=4, group_size=Some(2), num_groups=2, "
                   "group_by=None, contributing=4, dep_count_before=0, adding=8",
                   final_trace(4, 8, 2)}},
        CountCase{"a predecessor counts once, through its barrier argument",
                  {16},
                  4,
                  std::nullopt,
                  {{0, {0}}, {0, iota(0, 4), 2, true}},
                  4,
                  {"DEPCOUNT: node=c, factor=4, group_size=None, num_barrier_groups=2, "
                   "group_by=2, indexes.len()=4, dep_count_before=0, adding=4",
                   final_trace(4, 4, 1)}},
        CountCase{"a predecessor counts once, through its first argument",
                  {16},
                  4,
                  std::nullopt,
                  {{0, iota(0, 4)}, {0, {0}}},
                  4,
                  {final_trace(4, 4, 1)}},
        CountCase{"only the first barrier argument of a predecessor counts",
                  {16},
                  4,
                  std::nullopt,
                  {{0, iota(0, 8), 4, true}, {0, iota(0, 16), 4, true}},
                  8,
                  {"DEPCOUNT: node=c, factor=4, group_size=None, num_barrier_groups=2, "
                   "group_by=4, indexes.len()=8, dep_count_before=0, adding=8",
                   final_trace(4, 8, 2)}},
        CountCase{"predecessors add up; the count before is traced",
                  {8, 3},
                  1,
                  std::nullopt,
                  {{1, {}}, {0, iota(0, 8), 8, true}},
                  11,
                  {"DEPCOUNT: node=c, factor=1, group_size=None, num_barrier_groups=1, "
                   "group_by=8, indexes.len()=8, dep_count_before=0, adding=8",
                   final_trace(1, 11, 11)}},
        CountCase{"factor 0 gives threshold 0",
                  {3},
                  0,
                  std::nullopt,
                  {{0, {0}}},
                  3,
                  {final_trace(0, 3, 0)}},
        CountCase{"offsets at both ends of 64 bits span 2^64: no block",
                  {5},
                  2,
                  std::nullopt,
                  {{0, {kI64Min, kI64Max}}},
                  5,
                  {final_trace(2, 5, 2)}},
        CountCase{"no predecessor argument", {}, 4, std::nullopt, {}, 0, {final_trace(4, 0, 0)}}));

// Node 1 is read only by the loop and condition arguments. If either counted, its single offset
// would be a block of 1 for the factor 1 and the result would be 9 instead of 8.
TEST(DependencyCount, LoopAndConditionArgumentsDoNotCount) {
  std::vector<Node> nodes = nodes_of({8, 8}, 1, std::nullopt, {{0, {}}});
  nodes.back().loop_args = std::vector<Arg>{make_arg({1, {0}})};
  nodes.back().condition = graph_struct::NodeCondition{
      graph_struct::ConditionOp::Eq, CmTypes::make_bool(true), "noop", {make_arg({1, {0}})}};
  EXPECT_EQ(dependency_counts(nodes).back(), 8u);
}

// The same rules reached through the graph. p0 has no arguments and gets 0; the eight offsets span
// 8, not the consumer's factor 1, so they are no block and p0's factor 8 is added.
TEST(DependencyCount, GraphGivesOneCountPerNode) {
  graph::Graph graph;
  for (Node& node : nodes_of({8}, 1, std::nullopt, {{0, iota(0, 8)}})) {
    graph.add_node(std::move(node));
  }
  EXPECT_EQ(graph.dependency_count_vec(), (std::vector<std::uint64_t>{0, 8}));
}

// The argument number in a message is the position in `args`: in the second row the plain read at
// 0 is passed over and the barrier at 1 is named. A `group_by` of 0 is refused only on a barrier
// that is counted; on a later barrier of the same predecessor it is skipped, and on a plain
// argument the 4 offsets are added without dividing by it.
TEST(CheckNode, RefusesCountsThatCannotWork) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> pred_factors;
    std::uint64_t factor;
    std::optional<std::uint64_t> group_size;
    std::vector<ArgSpec> args;
    std::string message;  // empty: accepted
  };
  // With group size 1 this factor gives 2^63 groups, and 4 completions for each make 2^65, beyond
  // the limit. The row after it lands exactly on 2^64 - 1, which is still accepted.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  const Case cases[] = {
      {"group_by 0",
       {16},
       4,
       std::nullopt,
       {{0, iota(0, 16), 0, true}},
       "Barrier argument 0 of node 'c' on predecessor 'p0' forms no barrier group (group_by 0, "
       "16 offsets), so the node would never run"},
      {"group_by larger than the offsets",
       {16},
       4,
       std::nullopt,
       {{0, {0}}, {0, iota(0, 3), 4, true}},
       "Barrier argument 1 of node 'c' on predecessor 'p0' forms no barrier group (group_by 4, "
       "3 offsets), so the node would never run"},
      {"group_by without offsets",
       {16},
       4,
       std::nullopt,
       {{0, {}, 2, true}},
       "Barrier argument 0 of node 'c' on predecessor 'p0' forms no barrier group (group_by 2, "
       "0 offsets), so the node would never run"},
      {"barrier on a predecessor of factor 0",
       {0},
       4,
       std::nullopt,
       {{0, {}, std::nullopt, true}},
       "Barrier argument 0 of node 'c' on predecessor 'p0' waits for no completion (the "
       "predecessor has factor 0), so the node would never run"},
      {"a later barrier argument of a counted predecessor adds nothing by design",
       {16},
       4,
       std::nullopt,
       {{0, iota(0, 4), 4, true}, {0, iota(0, 4), 0, true}},
       ""},
      {"group_by equal to the offsets", {16}, 4, std::nullopt, {{0, iota(0, 4), 4, true}}, ""},
      {"group_by 0 outside a barrier is no barrier group",
       {16},
       4,
       std::nullopt,
       {{0, iota(0, 4), 0}},
       ""},
      {"a count beyond 64 bits",
       {4},
       huge,
       1,
       {{0, {}, std::nullopt, true}},
       "Dependency count of node 'c' does not fit in 64 bits"},
      {"the largest count that fits",
       {std::numeric_limits<std::uint64_t>::max()},
       1,
       std::nullopt,
       {{0, {}, std::nullopt, true}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Node> nodes = nodes_of(c.pred_factors, c.factor, c.group_size, c.args);
    // The consumer is passed apart from a span that holds its predecessors only, since the span is
    // used just to look predecessors up by id; the node under check need not be in it.
    EXPECT_EQ(check_node(std::span(nodes).first(nodes.size() - 1), nodes.back()), c.message);
  }
}

// The overflowing graph from the table above, now through `dependency_counts`: the same text
// arrives as a `FatalError` instead of a returned string.
TEST(CheckNode, CountBeyond64BitsIsFatalAtCompilation) {
  const std::vector<Node> nodes =
      nodes_of({4}, std::uint64_t{1} << 63, 1, {{0, {}, std::nullopt, true}});
  try {
    (void)dependency_counts(nodes);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Dependency count of node 'c' does not fit in 64 bits");
  }
}

}  // namespace
}  // namespace korva::dependency_counts
