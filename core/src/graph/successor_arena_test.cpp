/*
 * Pins down how successor edges pick, group and translate instances, and how the arena hands out
 * the edges of one predecessor. The edge tests build an entry by hand and compare its answers with
 * values worked out modulo the factor. The arena test fills the flat entry list and the range list
 * directly, then reads them back through `successors_of`.
 */
#include "graph/successor_arena.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace korva::successor_arena {
namespace {

SuccessorEntry ranged(std::uint32_t start, std::uint32_t span, std::uint32_t group_by = 0) {
  SuccessorEntry e;
  e.range_start = start;
  e.range_span = span;
  e.group_by = group_by;
  return e;
}

struct FilterCase {
  const char* name;
  SuccessorEntry edge;
  std::uint64_t pred_factor;
  std::vector<std::uint64_t> accepted;
};

// A range may run past the factor and continue at 0: start 6 with span 3 modulo 8 accepts 6, 7 and
// 0. A start below zero is stored reduced, so -1 becomes 7. An entry without a range accepts all
// instances.
TEST(SuccessorEntry, AcceptsTheInstancesOfItsRangeModuloThePredecessorFactor) {
  const FilterCase cases[] = {
      {"no range", SuccessorEntry{}, 4, {0, 1, 2, 3}},
      {"inside", ranged(2, 3), 8, {2, 3, 4}},
      {"wraps past the end", ranged(6, 3), 8, {0, 6, 7}},
      {"starts below zero", ranged(7, 3), 8, {0, 1, 7}},
      {"whole factor", ranged(5, 8), 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"single", ranged(0, 1), 3, {0}},
  };
  for (const FilterCase& c : cases) {
    std::vector<std::uint64_t> accepted;
    for (std::uint64_t i = 0; i < c.pred_factor; ++i) {
      if (c.edge.accepts(i, c.pred_factor)) accepted.push_back(i);
    }
    EXPECT_EQ(accepted, c.accepted) << c.name;
  }
}

// The group is the distance from the range start, modulo the factor, divided by `group_by`.
// Instance 0 lies 2 after start 6 modulo 8, so it falls into group 2 / 2 = 1.
TEST(SuccessorEntry, GroupCountsFromTheRangeStart) {
  const SuccessorEntry e = ranged(6, 8, 2);
  std::vector<std::uint64_t> groups;
  for (std::uint64_t i : {6, 7, 0, 1, 2, 3, 4, 5}) groups.push_back(e.group_of(i, 8));
  EXPECT_THAT(groups, ::testing::ElementsAre(0, 0, 1, 1, 2, 2, 3, 3));
}

TEST(SuccessorEntry, TargetInstanceUndoesTheReducedOffset) {
  SuccessorEntry e;
  e.factor = 4294967295u;
  e.offset = 4294967294u;  // -1 reduced modulo the factor
  e.has_offset = true;
  // Removing an offset of -1 adds one: 0 gives 1, and the last instance, 4294967294, wraps to 0.
  EXPECT_EQ(e.target_instance(0), 1u);
  EXPECT_EQ(e.target_instance(4294967293u), 4294967294u);
  EXPECT_EQ(e.target_instance(4294967294u), 0u);
}

TEST(SuccessorArena, RunsPerPredecessor) {
  SuccessorArena arena;
  arena.entries.resize(3);
  for (std::uint16_t i = 0; i < 3; ++i) arena.entries[i].node = static_cast<std::uint16_t>(10 + i);
  // The pairs are begin and end positions in `entries`. The pair {2, 2} is a predecessor without
  // successors, and predecessor 3, which has no pair, must also give an empty run.
  arena.ranges = {{0, 2}, {2, 2}, {2, 3}};
  EXPECT_EQ(arena.successors_of(0).size(), 2u);
  EXPECT_TRUE(arena.successors_of(1).empty());
  ASSERT_EQ(arena.successors_of(2).size(), 1u);
  EXPECT_EQ(arena.successors_of(2)[0].node, 12u);
  EXPECT_TRUE(arena.successors_of(3).empty());
}

}  // namespace
}  // namespace korva::successor_arena
