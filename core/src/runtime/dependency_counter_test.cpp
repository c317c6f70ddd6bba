/*
 * Checks the dependency counter one call at a time, on a single thread, against tables of expected
 * results. The main table replays short scripts of decrements, increments and re-arms on a graph
 * with one node, and compares the ready list or the returned count after each step. Further tests
 * read the shape computed at construction, the refusal of counts that do not fit, the claims on
 * completed slots and the debug text. The steps of a script share one counter, so a result depends
 * on the steps before it, while separate cases start from a new counter.
 */
#include "runtime/dependency_counter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::runtime {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The name appears in fatal messages and in the grouping trace, so tests that compare those texts
// replace it. An empty group_size leaves the node as one group of factor instances.
NodeCounterFigures plain(std::uint64_t factor, std::optional<std::uint64_t> group_size = {}) {
  NodeCounterFigures n;
  n.name = "node";
  n.factor = factor;
  n.group_size = group_size;
  return n;
}

// An argument pair is a group-by and the number of indexes it covers: {2, 4} makes 4 / 2 = 2
// groups. An empty group-by asks for no grouping by index.
NodeCounterFigures barrier(std::uint64_t factor, std::vector<BarrierArgFigures> args,
                           bool conditional = false) {
  NodeCounterFigures n = plain(factor);
  n.barrier_args = std::move(args);
  n.is_conditional = conditional;
  return n;
}

// Takes the node by value, so it can wrap plain(...) inside a table initialiser without changing a
// shared node.
NodeCounterFigures conditional(NodeCounterFigures n) {
  n.is_conditional = true;
  return n;
}

// One call on the counter of a one-node graph with two slots, and what it must give.
struct Step {
  // Decides which fields below the runner reads; slot, node and generation apply to all three
  // operations.
  enum class Op { Decrease, Increment, ResetSent } op = Op::Decrease;
  // Steps that leave this alone share generation 1, so their counts accumulate across the script.
  std::uint32_t generation = 1;
  // Empty means the completion counts in all groups of the node: with groups {0, 1} and {2, 3},
  // one such call can hand out 0 and 2 together.
  std::optional<std::uint64_t> group;
  std::uint32_t amount = 1;
  // When set, the hand-out is restricted to this one instance, while the count still drops.
  std::optional<std::uint64_t> target;
  std::uint64_t index = 0;  // Increment, ResetSent
  std::uint64_t slot = 0;
  std::uint64_t node = 0;
  std::vector<std::uint64_t> ready;    // Decrease
  // Empty is the expected answer when the slot or node does not exist; otherwise this is the count
  // after the increment.
  std::optional<std::uint32_t> count;  // Increment
  bool untouched = false;              // the counter's words must not change
};

// The list is compared in order, so it names the instances ascending; an empty one expects that
// nothing became ready.
Step dec(std::vector<std::uint64_t> ready, std::uint32_t amount = 1) {
  Step s;
  s.ready = std::move(ready);
  s.amount = amount;
  return s;
}
// With 8 dependencies over 2 barrier groups, a group waits for 4. The fourth call on group 1 of a
// factor 6 node therefore releases 3, 4 and 5, while group 0 still holds its full count.
Step dec_group(std::uint64_t group, std::vector<std::uint64_t> ready) {
  Step s = dec(std::move(ready));
  s.group = group;
  return s;
}
// Repeating a target within a generation expects an empty list, because the instance is already
// marked as sent.
Step dec_target(std::uint64_t target, std::vector<std::uint64_t> ready) {
  Step s = dec(std::move(ready));
  s.target = target;
  return s;
}
// Counts belong to a generation by equality, not by order: after 7 and then 8, going back to 7
// starts from full counts again and hands out instance 0.
Step in_generation(std::uint32_t generation, Step s) {
  s.generation = generation;
  return s;
}
// The increment goes to the group that holds the index, and a trailing instance outside the whole
// groups goes to the last one. For factor 5 in groups of 2, index 4 raises group 1 from 2 to 3, so
// the next decrement only returns it to 2 and hands out nothing.
Step inc(std::uint64_t index, std::optional<std::uint32_t> count) {
  Step s;
  s.op = Step::Op::Increment;
  s.index = index;
  s.count = count;
  return s;
}
// Scripts call inc first to put a dependency back, then this to clear the sent mark. In a
// conditional barrier of three that has fired, doing both for instance 1 makes the next completion
// hand out 1 alone, as 0 and 2 are still marked as sent.
Step rearm(std::uint64_t index) {
  Step s;
  s.op = Step::Op::ResetSent;
  s.index = index;
  return s;
}
// For slots and nodes the counter does not have. The wrapped step keeps its own expectation, and
// the debug text must stay equal as well.
Step outside(std::uint64_t slot, std::uint64_t node, Step s) {
  s.slot = slot;
  s.node = node;
  s.untouched = true;
  return s;
}
// Stronger than expecting an empty ready list: a decrement that makes nothing ready can still
// lower a count, which this rejects.
Step untouched(Step s) {
  s.untouched = true;
  return s;
}

// total is the node's dependency count for one generation, which the counter divides among the
// groups.
struct Case {
  const char* name;
  NodeCounterFigures node;
  std::uint64_t total;
  std::vector<Step> steps;
};
// gtest finds this by argument-dependent lookup and prints the case name in failures instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CounterSteps : public ::testing::TestWithParam<Case> {};

TEST_P(CounterSteps, HandOutWhatBecameReady) {
  const Case& c = GetParam();
  // The second slot serves as a control at the end. The node stays in the table and is viewed in
  // place as a one-node graph.
  MultiThreadedCounter counter(2, {c.total}, std::span(&c.node, 1));
  std::vector<std::uint64_t> ready;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    // Taken before each step, because the comparison needs the state just ahead of this call, not
    // the state at the start.
    const std::string before = counter.debug_info();
    switch (s.op) {
      case Step::Op::Decrease:
        ready.assign({99, 98});  // the list is emptied first in every case
        counter.decrease_and_get_ready_into(s.slot, s.node, s.generation, s.group, s.amount,
                                            s.target, ready);
        EXPECT_THAT(ready, ElementsAreArray(s.ready)) << "step " << i;
        break;
      case Step::Op::Increment: {
        NodeInfo info;
        info.slot = s.slot;
        info.node = static_cast<std::uint16_t>(s.node);
        info.index = s.index;
        EXPECT_EQ(counter.increment_dependency(info, s.generation), s.count) << "step " << i;
        break;
      }
      case Step::Op::ResetSent:
        // There is no result to compare, so the effect shows in later decrements or in the
        // untouched check below.
        counter.reset_sent(s.slot, s.node, s.index, s.generation);
        break;
    }
    if (s.untouched) {
      EXPECT_EQ(counter.debug_info(), before) << "step " << i;
    }
  }
  // Slot 1 was never used: it is still in its initial state.
  MultiThreadedCounter fresh(2, {c.total}, std::span(&c.node, 1));
  // Only the tail from the last separator is compared, since the steps have changed slot 0 and the
  // texts may differ there. The separator must be present: with npos, substr throws
  // std::out_of_range.
  const std::string expected = fresh.debug_info();
  const std::string got = counter.debug_info();
  EXPECT_EQ(got.substr(got.rfind("], [")), expected.substr(expected.rfind("], [")));
}

// In a progressive case an instance comes out once its share of completions has arrived: total 4
// over factor 2 is 2 per instance, so the second and fourth calls hand out 0 and 1. A barrier
// releases whole groups when a count goes from above zero to zero. An amount larger than the count
// stops at zero, and a barrier that starts at zero has no such change, so it does not fire.
const Case kCases[] = {
    {"progressive_one_instance_per_completion",
     plain(4),
     4,
     {dec({0}), dec({1}), dec({2}), dec({3}), dec({})}},
    {"progressive_two_completions_per_instance",
     plain(2),
     4,
     {dec({}), dec({0}), dec({}), dec({1}), dec({})}},
    {"progressive_amount_covering_the_group", plain(4), 4, {dec({0, 1, 2, 3}, 4), dec({})}},
    {"progressive_amount_above_the_count_stops_at_zero",
     plain(2),
     2,
     {dec({0, 1}, 7), untouched(dec({}, 3))}},
    {"target_instance_once_per_generation",
     plain(4),
     4,
     {dec_target(2, {2}), dec_target(2, {}), dec_target(0, {0})}},
    // The target beyond the factor still counts: one completion left, so the progressive
    // decrement reaches 0 and hands out every instance not yet sent.
    {"target_beyond_factor_counts_but_hands_out_nothing",
     plain(4),
     4,
     {dec_target(2, {2}), dec_target(2, {}), dec_target(9, {}), dec({0, 1, 3})}},
    {"barrier_group_by_2_over_4_indexes",
     barrier(6, {{2, 4}}),
     8,
     {dec_group(1, {}), dec_group(1, {}), dec_group(1, {}), dec_group(1, {3, 4, 5}),
      dec_group(1, {}), dec_group(0, {}), dec_group(0, {}), dec_group(0, {}),
      dec_group(0, {0, 1, 2})}},
    {"barrier_without_group_by_fires_all_groups_of_its_group_size",
     [] {
       // Factor 4 in groups of 2 splits the 4 dependencies into 2 per group. The calls name no
       // group, so both groups reach zero on the second one and release all four instances
       // together.
       NodeCounterFigures n = barrier(4, {{std::nullopt, 0}});
       n.group_size = 2;
       return n;
     }(),
     4,
     {dec({}), dec({0, 1, 2, 3}), dec({})}},
    {"barrier_amount_5_on_count_3_fires",
     barrier(2, {{std::nullopt, 0}}),
     3,
     {dec({0, 1}, 5), untouched(dec({}))}},
    {"barrier_amount_reaching_zero_late_fires_once",
     barrier(2, {{std::nullopt, 0}}),
     3,
     {dec({}, 2), dec({0, 1}, 5), dec({}, 5)}},
    {"barrier_of_zero_dependencies_never_fires",
     barrier(2, {{std::nullopt, 0}}),
     0,
     {dec({}), dec({}, 0)}},
    {"a_new_generation_starts_fresh",
     plain(2),
     2,
     {in_generation(7, dec({0})), in_generation(7, dec({1})), in_generation(8, dec({0})),
      in_generation(8, dec({1})), in_generation(7, dec({0}))}},
    {"generation_zero_reads_the_initial_words",
     plain(2),
     2,
     {in_generation(0, dec({0})), in_generation(0, dec({1})), in_generation(0, dec({}))}},
    {"rearmed_progressive_instance_is_handed_out_again",
     conditional(plain(4)),
     4,
     {dec({0}), inc(0, 4), rearm(0), dec({0}), dec({1})}},
    {"rearmed_target_instance_is_handed_out_again",
     conditional(plain(4)),
     4,
     {dec_target(1, {1}), inc(1, 4), rearm(1), dec_target(1, {1}), dec_target(1, {})}},
    {"conditional_barrier_rearmed_instance_comes_alone",
     barrier(3, {{std::nullopt, 0}}, true),
     3,
     {dec({}), dec({}), dec({0, 1, 2}), inc(1, 1), rearm(1), dec({1}), dec({})}},
    {"unconditional_barrier_refires_its_whole_group",
     barrier(3, {{std::nullopt, 0}}),
     3,
     {dec({}), dec({}), dec({0, 1, 2}), inc(1, 1), dec({0, 1, 2})}},
    {"group_index_beyond_the_groups_touches_nothing",
     plain(4, 2),
     4,
     {untouched(dec_group(2, {})), untouched(dec_group(7, {})), dec_group(0, {0}),
      dec_group(1, {2})}},
    {"slot_or_node_outside_the_map_touches_nothing",
     plain(2),
     2,
     {outside(2, 0, dec({})), outside(0, 1, dec({})), outside(2, 0, inc(0, std::nullopt)),
      outside(0, 1, inc(0, std::nullopt)), outside(9, 0, rearm(0)), untouched(rearm(2)), dec({0})}},
    {"factor_5_group_2_never_hands_out_instance_4",
     plain(5, 2),
     4,
     {dec({0, 2}), dec({1, 3}), dec({}), dec({}), dec_target(4, {4})}},
    {"increment_of_the_trailing_instance_goes_to_the_last_group",
     plain(5, 2),
     4,
     {inc(4, 3), dec_group(1, {}), dec_group(1, {2}), dec_group(1, {3})}},
    {"increment_of_a_fresh_word_starts_from_the_group_count", plain(4), 4, {inc(0, 5)}},
    {"increment_saturates_at_the_largest_count",
     plain(1),
     0xFFFF'FFFFu,
     {inc(0, 0xFFFF'FFFFu), inc(0, 0xFFFF'FFFFu)}},
};

// gtest requires these names to be unique and made of letters, digits and underscores, so a new
// case must follow that.
INSTANTIATE_TEST_SUITE_P(Table, CounterSteps, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// node and total are the input; the remaining fields are what the entry must hold.
struct ShapeCase {
  const char* name;
  NodeCounterFigures node;
  std::uint64_t total;
  std::uint64_t group_size, num_groups;
  std::uint32_t deps_per_group;
  std::uint64_t deps_per_instance;
  bool has_barrier, is_condition;
};

// Without a grouped barrier, the number of groups is factor / group_size rounded down, and the
// total is divided by groups, then by instances. Factor 5 with group size 3 gives 1 group, 4
// dependencies in it and 4 / 3 = 1 per instance. A group size of 0 falls back to the factor.
TEST(CounterShape, DividesTheTotalAmongGroupsAndInstances) {
  auto with_group_size = [](NodeCounterFigures n, std::uint64_t s) {
    n.group_size = s;
    return n;
  };
  // Barrier grouping takes precedence over the node's own group size: {2, 4} on factor 6 gives 2
  // groups of 3 even when the node asks for 1. A group-by that is 0, above the index count or
  // without indexes falls back to one group. With several arguments the largest grouped values
  // count, here 4 over 8, so the ungrouped 64 plays no part.
  const ShapeCase cases[] = {
      {"ungrouped", plain(4), 4, 4, 1, 4, 1, false, false},
      {"group_size_2", plain(4, 2), 8, 2, 2, 4, 2, false, false},
      {"group_size_not_dividing", plain(5, 3), 4, 3, 1, 4, 1, false, false},
      {"group_size_equal_to_factor", plain(5, 5), 10, 5, 1, 10, 2, false, false},
      {"group_size_0", plain(5, 0), 10, 5, 1, 10, 2, false, false},
      {"factor_0", plain(0), 0, 0, 1, 0, 0, false, false},
      {"barrier_group_by_2_over_4", barrier(6, {{2, 4}}), 8, 3, 2, 4, 1, true, false},
      {"barrier_group_by_above_indexes", barrier(6, {{8, 4}}), 8, 6, 1, 8, 1, true, false},
      {"barrier_group_by_0", barrier(6, {{0, 4}}), 8, 6, 1, 8, 1, true, false},
      {"barrier_without_indexes", barrier(6, {{2, 0}}), 6, 6, 1, 6, 1, true, false},
      {"barrier_grouping_ignores_node_group_size", with_group_size(barrier(6, {{2, 4}}), 1), 8, 3,
       2, 4, 1, true, false},
      {"ungrouped_barrier_uses_node_group_size",
       with_group_size(barrier(4, {{std::nullopt, 8}}), 2), 16, 2, 2, 8, 4, true, false},
      {"largest_group_by_and_index_count", barrier(8, {{2, 4}, {std::nullopt, 64}, {4, 8}}), 8, 4,
       2, 4, 1, true, false},
      {"conditional", conditional(plain(3)), 6, 3, 1, 6, 2, false, true},
  };
  for (const ShapeCase& c : cases) {
    MultiThreadedCounter counter(1, {c.total}, std::span(&c.node, 1));
    // entry gives null for a node it does not have, so the assertion must stop the test before the
    // dereferences below.
    const NodeDependencyEntry* e = counter.entry(0, 0);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->factor, c.node.factor) << c.name;
    EXPECT_EQ(e->group_size, c.group_size) << c.name;
    EXPECT_EQ(e->num_groups, c.num_groups) << c.name;
    // One count per group and one sent mark per instance: factor 5 with group size 3 has 1 and 5,
    // so the two instances outside the group have marks too.
    EXPECT_EQ(e->remaining_deps.size(), c.num_groups) << c.name;
    EXPECT_EQ(e->instances_sent.size(), c.node.factor) << c.name;
    EXPECT_EQ(e->deps_per_group, c.deps_per_group) << c.name;
    EXPECT_EQ(e->deps_per_instance, c.deps_per_instance) << c.name;
    EXPECT_EQ(e->has_barrier, c.has_barrier) << c.name;
    EXPECT_EQ(e->is_condition, c.is_condition) << c.name;
  }
}

TEST(CounterShape, TracesBarrierGroupingOnlyForGroupedBarriers) {
  // Must exist before the counter is built, because the traces are emitted during construction.
  log::testing::Capture capture;
  NodeCounterFigures nodes[] = {barrier(6, {{2, 4}}), barrier(6, {{std::nullopt, 4}}), plain(2)};
  nodes[0].name = "join";
  nodes[1].name = "plain barrier";
  MultiThreadedCounter counter(3, {8, 24, 2}, nodes);
  std::vector<std::string> traces;
  for (const auto& e : capture.events()) {
    // Keeping to one target stops events logged elsewhere from disturbing the exact list.
    if (e.target == "korva_core::debug") traces.push_back(e.message);
  }
  // Entries are built slot by slot, each slot tracing the grouped node once.
  const std::string trace =
      "DB: BARRIER GROUPING: node=join, factor=6, total_deps=8, group_by=2, num_pred_packets=4, "
      "num_barrier_groups=2, instances_per_group=3";
  EXPECT_THAT(traces, ElementsAreArray({trace, trace, trace}));
}

TEST(CounterShape, RefusesCountsItCannotHold) {
  const NodeCounterFigures two[] = {plain(1), plain(1)};
  EXPECT_THAT([&] { MultiThreadedCounter(1, {1}, two); },
              ThrowsMessage<FatalError>(StrEq("Dependency counts cover 1 nodes, the graph has 2")));
  NodeCounterFigures big = plain(2, 1);
  big.name = "wide";
  // 2^33 over 2 groups: 2^32 per group, one more than a count holds.
  EXPECT_THAT([&] { MultiThreadedCounter(1, {std::uint64_t{1} << 33}, std::span(&big, 1)); },
              ThrowsMessage<FatalError>(
                  StrEq("Node wide: 4294967296 dependencies per group do not fit in 32 bits")));
  // A longer list is fine: only the graph's nodes take entries.
  MultiThreadedCounter counter(1, {1, 2, 3}, two);
  EXPECT_EQ(counter.entry(0, 2), nullptr);
  EXPECT_EQ(counter.entry(0, 1)->deps_per_group, 2u);
}

// The two operations differ on a node without instances: an increment is fatal, while a decrement
// empties the caller's list and returns.
TEST(CounterShape, IncrementOnAFactorZeroNodeIsFatal) {
  const NodeCounterFigures node = plain(0);
  MultiThreadedCounter counter(1, {0}, std::span(&node, 1));
  NodeInfo info;
  EXPECT_THROW(counter.increment_dependency(info, 1), FatalError);
  // Starts non-empty, so the check fails if the call returns without clearing the list.
  std::vector<std::uint64_t> ready{5};
  counter.decrease_and_get_ready_into(0, 0, 1, std::nullopt, 1, std::nullopt, ready);
  EXPECT_TRUE(ready.empty());
}

// With 64 slots, 63 is the last valid index and 64 the first one refused.
TEST(CompletedSlots, OneClaimPerSlotUntilReleased) {
  const NodeCounterFigures node = plain(1);
  MultiThreadedCounter counter(64, {1}, std::span(&node, 1));
  DependencyCounter& c = counter;
  EXPECT_TRUE(c.try_complete_slot(3));
  EXPECT_FALSE(c.try_complete_slot(3));
  EXPECT_TRUE(c.try_complete_slot(4));
  EXPECT_TRUE(c.try_complete_slot(63));
  c.unmark_slot_completed(3);
  EXPECT_TRUE(c.try_complete_slot(3));
  EXPECT_FALSE(c.try_complete_slot(4));
  EXPECT_FALSE(c.try_complete_slot(63));
  c.unmark_slot_completed(5);  // not claimed: nothing changes
  // Slots are listed ascending, not in claim order: 3 was claimed again after 4 and 63 but comes
  // first.
  EXPECT_THAT(c.debug_info(), ::testing::EndsWith("\ncompleted_slots: [3, 4, 63] }"));
  // A decrement for a slot outside the map is ignored, but a claim on one is fatal.
  EXPECT_THAT([&] { c.try_complete_slot(64); },
              ThrowsMessage<FatalError>(StrEq("Slot 64 out of bounds")));
}

// Binary mode keeps line endings as stored. A file that cannot be opened gives an empty string,
// which the caller has to check.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two slots, two nodes; slot 1 has counted one completion into group 1 of node 1 (handing
// out instance 2) in generation 5 and its completion is claimed.
TEST(CounterDebugInfo, MatchesTheGoldenText) {
  // Four dependencies over two groups are 2 per group and 1 per instance, so a single completion
  // in group 1 is enough to release its first instance.
  NodeCounterFigures nodes[] = {plain(2), conditional(plain(4, 2))};
  nodes[0].name = "src";
  nodes[1].name = "join";
  MultiThreadedCounter counter(2, {0, 4}, nodes);
  std::vector<std::uint64_t> ready;
  counter.decrease_and_get_ready_into(1, 1, 5, 1, 1, std::nullopt, ready);
  ASSERT_THAT(ready, ElementsAreArray({2}));
  ASSERT_TRUE(counter.try_complete_slot(1));
  const std::string golden =
      read_file(KORVA_SOURCE_DIR "/core/src/runtime/dependency_counter_debug_info.golden");
  ASSERT_FALSE(golden.empty()) << "golden file missing";
  EXPECT_EQ(counter.debug_info(), golden);
}

}  // namespace
}  // namespace korva::runtime
