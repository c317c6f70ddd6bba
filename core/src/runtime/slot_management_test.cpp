/*
 * Checks slot assignment, the building of initial records and the claiming of stream ids, on a
 * single thread. The assignment tests are table driven: each case sets up slot states directly,
 * runs a list of streams through the assignment and compares the states, bitmap, generations and
 * list that remain. The other tests compare whole record lists and walk the stream counter up to
 * its limit.
 */
#include "runtime/slot_management.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/slot_test_util.hpp"
#include "support/fatal.hpp"

namespace korva::slot_management {
namespace {

using runtime::RuntimeSettings;
using runtime::SlotState;
using runtime::StreamAssignment;
using runtime::testing::compile_nodes;
using runtime::testing::make_slot_state;
using runtime::testing::node;
using runtime::testing::SlotTestState;

constexpr SlotState A = SlotState::Active;
constexpr SlotState B = SlotState::Buffering;
constexpr SlotState I = SlotState::Inactive;

// One call and its result; an empty `expected` means that no slot was free.
struct Step {
  std::uint64_t stream;
  std::optional<std::pair<std::uint64_t, bool>> expected;  // (slot, newly active)
};

// `states`, `last_assigned` and `states_after` are indexed or counted by slot, so both state lists
// need the same length. In the bitmap, slot 0 is the lowest bit.
struct AssignCase {
  std::string name;
  bool slot_priority;
  std::vector<SlotState> states;            // before the steps; with a stream 100 + slot each
  std::uint64_t last_assigned;
  std::vector<Step> steps;
  std::vector<SlotState> states_after;
  std::uint64_t last_after;
  std::uint64_t active_bitmap_after;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

// Writes the shared data directly, not through the function under test, so generations and
// `needs_check` stay as `make_slot_state` left them.
SlotTestState state_with(const AssignCase& c) {
  RuntimeSettings s;
  s.slots = c.states.size();
  s.max_streams = 100;
  s.slot_priority = c.slot_priority;
  SlotTestState st = make_slot_state(compile_nodes({node("a", 1)}), s);
  runtime::SlotData& sd = st.rt->slot_data;
  std::uint64_t bitmap = 0;
  for (std::uint64_t slot = 0; slot < c.states.size(); ++slot) {
    sd.slot_states->value[slot] = c.states[slot];
    // An Inactive slot has no stream, so it gets no list entry. For {A, B, I} the list holds
    // streams 100 and 101, and the bitmap is 0b1 since Buffering sets no bit.
    if (c.states[slot] == I) continue;
    sd.assignments->value.push_back(StreamAssignment{100 + slot, slot});
    sd.stream_id[slot].store(100 + slot);
    if (c.states[slot] == A) bitmap |= std::uint64_t{1} << slot;
  }
  sd.active_bitmap->value.store(bitmap);
  sd.last_assigned->value.store(c.last_assigned);
  return st;
}

class AssignTest : public ::testing::TestWithParam<AssignCase> {};

TEST_P(AssignTest, GivesSlotsAndStates) {
  const AssignCase& c = GetParam();
  SlotTestState st = state_with(c);
  runtime::SlotData& sd = st.rt->slot_data;
  // Taken before the steps, so the later check measures the increase and does not depend on the
  // starting value.
  std::vector<std::uint64_t> generations_before;
  for (std::uint64_t s = 0; s < c.states.size(); ++s) {
    generations_before.push_back(sd.generation[s].value.load());
  }
  for (const Step& step : c.steps) {
    SCOPED_TRACE("stream " + std::to_string(step.stream));
    const std::optional<Assignment> got = assign_stream_to_available_slot(st.rt, step.stream);
    // Must be an ASSERT: the lines below dereference both optionals once `got` is known to be set.
    ASSERT_EQ(got.has_value(), step.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->slot, step.expected->first);
    EXPECT_EQ(got->newly_active, step.expected->second);
    EXPECT_EQ(got->generation, st.rt->generation_of(got->slot));
    EXPECT_EQ(sd.stream_id[got->slot].load(), step.stream);
  }
  EXPECT_EQ(sd.slot_states->value, c.states_after);
  EXPECT_EQ(sd.last_assigned->value.load(), c.last_after);
  EXPECT_EQ(sd.active_bitmap->value.load(), c.active_bitmap_after);
  for (std::uint64_t s = 0; s < c.states.size(); ++s) {
    // Exactly the slots made Active here got a new generation and a check mark.
    const bool activated = c.states[s] != A && c.states_after[s] == A;
    EXPECT_EQ(sd.generation[s].value.load(), generations_before[s] + (activated ? 1 : 0)) << s;
    EXPECT_EQ(sd.counters[s].needs_check.load(), activated ? 1 : 0) << s;
  }
  // One entry per stream that holds a slot, in order of assignment.
  std::uint64_t held = 0;
  // The comparison adds 0 or 1, so this counts the slots in use at the end; a repeated look-up
  // that appended a second entry would make the list longer.
  for (SlotState s : c.states_after) held += s != I;
  EXPECT_EQ(sd.assignments->value.size(), held);
}

// In "FourFreeSlots" stream 10 gets the last assigned slot 0 as Active, 11 to 13 search onwards
// and are Buffering, and 14 finds nothing. In "SearchWrapsToTheStart" slot 3 is busy, so the
// search begins at (3 + 1) % 4 = 0. A failed assignment leaves `last_assigned` as it was, as the
// second step of "SearchStartsAfterLastAssigned" shows.
INSTANTIATE_TEST_SUITE_P(
    SlotPriority, AssignTest,
    ::testing::Values(
        AssignCase{"FourFreeSlots", true, {I, I, I, I}, 0,
                   {{10, {{0, true}}}, {11, {{1, false}}}, {12, {{2, false}}}, {13, {{3, false}}},
                    {14, std::nullopt}},
                   {A, B, B, B}, 3, 0b1},
        AssignCase{"HeldStreamGetsItsSlotBack", true, {A, B, I}, 1,
                   {{100, {{0, false}}}, {101, {{1, false}}}, {100, {{0, false}}}},
                   {A, B, I}, 1, 0b1},
        AssignCase{"OneSlotBusy", true, {A}, 0, {{5, std::nullopt}, {6, std::nullopt}}, {A}, 0,
                   0b1},
        AssignCase{"OneSlotFree", true, {I}, 0, {{5, {{0, true}}}, {6, std::nullopt}}, {A}, 0,
                   0b1},
        AssignCase{"SearchStartsAfterLastAssigned", true, {B, A, I, B}, 1,
                   {{20, {{2, false}}}, {21, std::nullopt}}, {B, A, B, B}, 2, 0b10},
        AssignCase{"SearchWrapsToTheStart", true, {I, A, B, B}, 3, {{20, {{0, false}}}},
                   {B, A, B, B}, 0, 0b10},
        AssignCase{"LastAssignedFreeAgainTakesActive", true, {I, B, B}, 0, {{30, {{0, true}}}},
                   {A, B, B}, 0, 0b1}),
    [](const auto& info) { return info.param.name; });

// Without priority a slot found by the search is Active at once. In "FreeSlotAfterBusyOnes" the
// bitmap goes from 0b101 to 0b111, which also shows that the bits of the busy slots survive.
INSTANTIATE_TEST_SUITE_P(
    ParallelSlots, AssignTest,
    ::testing::Values(
        AssignCase{"EveryFreeSlotStartsAtOnce", false, {I, I, I}, 0,
                   {{1, {{0, true}}}, {2, {{1, true}}}, {3, {{2, true}}}, {4, std::nullopt}},
                   {A, A, A}, 2, 0b111},
        AssignCase{"FreeSlotAfterBusyOnes", false, {A, I, A}, 0, {{9, {{1, true}}}}, {A, A, A}, 1,
                   0b111}),
    [](const auto& info) { return info.param.name; });

// Initial node ids: 1 (factor 1), 3 (factor 2) and 4 (factor 0); 0 is the source and 2 reads 1.
graph::Graph initial_graph() {
  graph::Graph g;
  std::vector<graph_struct::Node> nodes = {node("$network", 4), node("x", 1),
                                           node("y", 2, {graph_test_util::res(1)}), node("z", 2),
                                           node("w", 0)};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Ids must equal positions, because the code under test uses an initial node's id as the index
    // into the node list.
    nodes[i].id = static_cast<std::uint16_t>(i);
    g.add_node(std::move(nodes[i]));
  }
  return g;
}

// Fills the fields that are the same in all initial records: count 1, source index 0 and not post.
task::NodeInfo rec(std::uint64_t slot, std::uint64_t index, std::uint16_t node,
                      std::uint32_t gen) {
  return task::NodeInfo{slot, index, 1, 0, gen, node, false};
}

TEST(InitialNodes, SlotsThenNodesThenInstances) {
  const graph::Graph g = initial_graph();
  ASSERT_EQ(g.initial_nodes(), (std::vector<std::uint16_t>{1, 3, 4}));
  // Each slot gives 1 + 2 + 0 = 3 records. The generations 0 and 7 differ, so a record that took
  // the other slot's generation would show up.
  EXPECT_EQ(initial_nodes(g, {{2, 0}, {5, 7}}),
            (std::vector<task::NodeInfo>{rec(2, 0, 1, 0), rec(2, 0, 3, 0), rec(2, 1, 3, 0),
                                            rec(5, 0, 1, 7), rec(5, 0, 3, 7), rec(5, 1, 3, 7)}));
  EXPECT_TRUE(initial_nodes(g, {}).empty());
  // A graph with just the source node has no initial nodes, so even two slots give an empty list.
  graph::Graph none;
  none.add_node([] {
    graph_struct::Node n = node("$network", 3);
    n.id = 0;
    return n;
  }());
  EXPECT_TRUE(initial_nodes(none, {{0, 0}, {1, 0}}).empty());
}

TEST(ClaimNextStream, StopsAtMaxStreams) {
  RuntimeSettings s;
  s.slots = 2;
  s.max_streams = 4;
  SlotTestState st = make_slot_state(compile_nodes({node("a", 1)}), s);
  // The first claim is 2, not 0: in this state the ids 0 and 1 count as started, one for each of
  // the two slots.
  EXPECT_EQ(claim_next_stream(*st.rt), 2u);
  EXPECT_EQ(claim_next_stream(*st.rt), 3u);
  EXPECT_EQ(claim_next_stream(*st.rt), std::nullopt);
  EXPECT_EQ(claim_next_stream(*st.rt), std::nullopt);
  // The two refused claims must leave the counter at 4.
  EXPECT_EQ(st.rt->slot_data.streams_started->value.load(), 4u);
}

}  // namespace
}  // namespace korva::slot_management
