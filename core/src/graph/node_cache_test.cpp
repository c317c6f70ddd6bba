/*
 * Checks how a node's argument list becomes cached data. build_arg_cache makes a template of
 * values plus lists of the positions a run still has to fill, PredOffsetCounts condenses the
 * offset counts it collected into one number per predecessor, and build_res_preds makes a record
 * for each Res or Dep argument. The first two are driven by tables in which a Ref means a position
 * in the lists of init_values; the third runs against a fixture of two nodes. Where a call returns
 * std::expected, the test asserts which side it holds before reading it.
 */
#include "graph/node_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "graph/graph_test_util.hpp"

namespace korva::node_cache {
namespace {

using graph_struct::PredecessorRef;
using graph_test_util::conditional;
using graph_test_util::constant;
using graph_test_util::dep;
using graph_test_util::res;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::string> texts(const std::vector<CmTypes>& values) {
  std::vector<std::string> out;
  for (const CmTypes& v : values) out.push_back(v.debug_text());
  return out;
}

// Positions 0 and 1 are the reserved entries; 2 holds one value, 3 three, 4 none.
std::vector<std::vector<CmTypes>> init_values() {
  return {{CmTypes::make_usize(0)},
          {CmTypes::make_usize(1)},
          {CmTypes::make_string("host")},
          {CmTypes::make_i64(10), CmTypes::make_i64(20), CmTypes::make_i64(30)},
          {}};
}

// One argument list and the entry expected from it. The position lists count slots of the finished
// template, while pred_arg_indexes counts in the full argument list; the two part ways once a
// conditional argument is skipped. multi_values[i] belongs to the slot multi_positions[i].
struct TemplateCase {
  std::string name;
  std::vector<Arg> args;
  bool skip;
  std::vector<std::string> values;
  std::vector<std::uint64_t> multi_positions;
  std::vector<std::vector<std::string>> multi_values;
  // Slots of Ref 0, whose value is known only at run time; slots of Ref 1 go to worker_positions.
  std::vector<std::uint64_t> factor_positions;
  std::vector<std::uint64_t> worker_positions;
  std::vector<std::uint64_t> pred_positions;
  std::vector<std::uint64_t> pred_arg_indexes;
};
void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.name; }

class BuildArgCacheTest : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(BuildArgCacheTest, PlacesConstantsAndListsRunTimePositions) {
  const TemplateCase& c = GetParam();
  const auto init = init_values();
  auto built = build_arg_cache(c.args, init, c.skip);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const ArgCacheEntry& e = built->entry;
  EXPECT_EQ(texts(e.values), c.values);
  EXPECT_EQ(e.multi_positions, c.multi_positions);
  std::vector<std::vector<std::string>> multi;
  for (const auto& list : e.multi_values) multi.push_back(texts(list));
  EXPECT_EQ(multi, c.multi_values);
  EXPECT_EQ(e.factor_positions, c.factor_positions);
  EXPECT_EQ(e.worker_positions, c.worker_positions);
  EXPECT_EQ(e.pred_positions, c.pred_positions);
  EXPECT_EQ(e.pred_arg_indexes, c.pred_arg_indexes);
  // Predecessor records come from build_res_preds, so this field stays empty here even for lists
  // with Res and Dep arguments.
  EXPECT_THAT(e.res_preds, IsEmpty());
}

// In ConstantResIndex the I32 is stored in slot 0 at once, while Res 2 and Ref 0 leave None in
// slots 1 and 2 and are listed by position. In SkippedConditionKeepsFullArgIndex argument 0 is
// dropped, so Res 2 moves up to slot 0 but keeps argument index 1. The barrier and the explicit
// None also read None, yet no list names them, which tells them from slots that await a run-time
// value.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildArgCacheTest,
    ::testing::Values(
        TemplateCase{"ConstantResIndex",
                     {constant(CmTypes::make_i32(7)), res(2), constant(CmTypes::make_ref(0))},
                     true,
                     {"I32(7)", "None", "None"},
                     {},
                     {},
                     {2},
                     {},
                     {1},
                     {1}},
        TemplateCase{"SkippedConditionMovesConstantForward",
                     {conditional(res(1)), constant(CmTypes::make_u8(1))},
                     true,
                     {"U8(1)", "None"},
                     {},
                     {},
                     {},
                     {},
                     {},
                     {}},
        TemplateCase{"SkippedConditionKeepsFullArgIndex",
                     {conditional(res(1)), res(2)},
                     true,
                     {"None", "None"},
                     {},
                     {},
                     {},
                     {},
                     {0},
                     {1}},
        TemplateCase{"ConditionKeptWithoutSkip",
                     {conditional(constant(CmTypes::make_u8(4))), constant(CmTypes::make_u8(1))},
                     false,
                     {"U8(4)", "U8(1)"},
                     {},
                     {},
                     {},
                     {},
                     {},
                     {}},
        TemplateCase{"InitObjectsOneAndSeveralValues",
                     {constant(CmTypes::make_ref(3)), constant(CmTypes::make_ref(2))},
                     true,
                     {"None", "String(\"host\")"},
                     {0},
                     {{"I64(10)", "I64(20)", "I64(30)"}},
                     {},
                     {},
                     {},
                     {}},
        TemplateCase{"BarrierTakesPositionOnly",
                     {constant(CmTypes::make_barrier("b")), constant(CmTypes::make_ref(1))},
                     true,
                     {"None", "None"},
                     {},
                     {},
                     {},
                     {1},
                     {},
                     {}},
        TemplateCase{"DepAndExplicitNone",
                     {constant(CmTypes::make_none()), dep(3), res(4)},
                     true,
                     {"None", "None", "None"},
                     {},
                     {},
                     {},
                     {},
                     {1, 2},
                     {1, 2}},
        TemplateCase{"EmptyList", {}, true, {}, {}, {}, {}, {}, {}, {}}),
    [](const auto& info) { return info.param.name; });

// An argument list with one bad Ref; arg_index counts skipped arguments too.
struct FaultCase {
  std::string name;
  std::vector<Arg> args;
  std::size_t arg_index;
  std::string message;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class BuildArgCacheFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BuildArgCacheFaultTest, RefusesReferencesToNothing) {
  const FaultCase& c = GetParam();
  const auto init = init_values();
  auto built = build_arg_cache(c.args, init, true);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().arg_index, c.arg_index);
  EXPECT_EQ(built.error().message, c.message);
}

// With five lists, 5 is the first position past the end. RefToEmptyObject skips argument 0 and
// still reports index 1. HugeRef is 2^64 - 1, and the message has to show it whole, not cut to 16
// bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildArgCacheFaultTest,
    ::testing::Values(
        FaultCase{"RefPastInitValues",
                  {constant(CmTypes::make_i32(1)), constant(CmTypes::make_ref(5))},
                  1,
                  "reference 5 names no initialisation object (there are 5)"},
        FaultCase{"RefToEmptyObject",
                  {conditional(constant(CmTypes::make_i32(1))), constant(CmTypes::make_ref(4))},
                  1,
                  "initialisation object 4 has no values"},
        FaultCase{"HugeRef",
                  {constant(CmTypes::make_ref(~std::uint64_t{0}))},
                  0,
                  "reference 18446744073709551615 names no initialisation object (there are 5)"}),
    [](const auto& info) { return info.param.name; });

// expected[p] is the largest number of offsets that one argument lists for predecessor p.
struct OffsetCountCase {
  std::string name;
  std::vector<Arg> args;
  std::vector<std::uint64_t> expected;
};
void PrintTo(const OffsetCountCase& c, std::ostream* os) { *os << c.name; }

class PredOffsetCountsTest : public ::testing::TestWithParam<OffsetCountCase> {};

TEST_P(PredOffsetCountsTest, LargestCountPerPredecessor) {
  const OffsetCountCase& c = GetParam();
  const auto init = init_values();
  auto built = build_arg_cache(c.args, init, true);
  ASSERT_TRUE(built.has_value());
  const PredOffsetCounts counts = PredOffsetCounts::from(built->offset_counts);
  EXPECT_EQ(counts.to_vector(), c.expected);
  ASSERT_EQ(counts.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(counts[i], c.expected[i]) << i;
  EXPECT_EQ(counts[c.expected.size() + 100], 0u);
}

Arg res_without_pred(std::uint64_t k) {
  Arg a;
  a.value = CmTypes::make_res(k);
  return a;
}

// Numbers of offsets are compared, not offset values: in LargerFirst {0, 1, 2} counts 3 and {5}
// counts 1, so predecessor 1 gets 3. The vector reaches to the highest predecessor recorded, so in
// DepCounts the Dep's empty list still extends it to index 2. A list that records nothing gives
// the single entry {0}.
INSTANTIATE_TEST_SUITE_P(
    Cases, PredOffsetCountsTest,
    ::testing::Values(
        OffsetCountCase{
            "TwoArgsSamePredecessor", {res(4, {0}), res(4, {0, 1, 2})}, {0, 0, 0, 0, 3}},
        OffsetCountCase{"LargerFirst", {res(1, {0, 1, 2}), res(1, {5})}, {0, 3}},
        OffsetCountCase{"NoPredecessors", {constant(CmTypes::make_i32(1))}, {0}},
        OffsetCountCase{"ResWithoutPredecessorRecordsNothing", {res_without_pred(3)}, {0}},
        OffsetCountCase{"ConditionalArgumentLeftOut", {conditional(res(6, {0, 1}))}, {0}},
        OffsetCountCase{"DepCounts", {dep(2, {}), res(0, {1, 2})}, {2, 0, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(PredOffsetCounts, DefaultIsEmptyAsForTheSourceNode) {
  const PredOffsetCounts counts;
  EXPECT_TRUE(counts.empty());
  EXPECT_THAT(counts.to_vector(), IsEmpty());
}

// size() is one past the highest predecessor, 65535 + 1, while named() holds just the one
// recorded; others, such as 65534, read as zero.
TEST(PredOffsetCounts, FarPredecessorStaysSmall) {
  OffsetCounts map;
  map[65535] = {2};
  const PredOffsetCounts counts = PredOffsetCounts::from(map);
  EXPECT_EQ(counts.size(), 65536u);
  EXPECT_EQ(counts[65535], 2u);
  EXPECT_EQ(counts[65534], 0u);
  EXPECT_EQ(counts.named().size(), 1u);
}

// The two nodes differ in factor and group size, so a record that mixed up predecessor and
// consumer would not compare equal.
class BuildResPredsTest : public ::testing::Test {
 protected:
  BuildResPredsTest() {
    Node a;
    a.name = "a";
    a.factor = 16;
    a.group_size = 4;
    Node b;
    b.name = "b";
    b.factor = 8;
    b.id = 1;
    b.group_size = 2;
    nodes_ = {a, b};
  }
  std::vector<Node> nodes_;
};

TEST_F(BuildResPredsTest, ResAndDepFacts) {
  // The I32 makes no record. The Dep names 70000, which is no node here, and is still accepted,
  // unlike a Res with such a number.
  const std::vector<Arg> args = {res(0, {0, 1}), constant(CmTypes::make_i32(1)),
                                 constant(CmTypes::make_dep(70000)), conditional(res(0, {2}))};
  auto preds = build_res_preds(nodes_, nodes_[1], 1, args, /*skip_conditional=*/true);
  ASSERT_TRUE(preds.has_value());
  ResPredCache r;
  r.pred_group_size = 4;
  r.group_size = 2;
  r.indexes = {0, 1};
  r.pred_factor = 16;
  r.factor = 8;
  r.node = 1;
  r.pred = 0;
  // A Dep's number is kept in 16 bits, 70000 - 65536 = 4464, and the predecessor's factor and
  // group size stay at their defaults.
  ResPredCache d;
  d.factor = 8;
  d.node = 1;
  d.pred = static_cast<std::uint16_t>(70000 & 0xFFFF);
  d.is_dep = true;
  EXPECT_THAT(*preds, ElementsAre(r, d));

  // Without skipping, the conditional Res gets a record of its own, after the Dep, rather than
  // being merged with the first Res of the same predecessor.
  auto all = build_res_preds(nodes_, nodes_[1], 1, args, /*skip_conditional=*/false);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_THAT((*all)[2].indexes, ElementsAreArray({2}));
}

// The predecessor is found through the Res value itself, so its factor 16 is known even without a
// predecessor reference; only the offsets are missing.
TEST_F(BuildResPredsTest, ResWithoutPredecessorHasNoOffsets) {
  const std::vector<Arg> args = {res_without_pred(0)};
  auto preds = build_res_preds(nodes_, nodes_[1], 1, args, true);
  ASSERT_TRUE(preds.has_value());
  ASSERT_EQ(preds->size(), 1u);
  EXPECT_THAT(preds->front().indexes, IsEmpty());
  EXPECT_EQ(preds->front().pred_factor, 16u);
}

TEST_F(BuildResPredsTest, ResNamingNoNodeIsRefused) {
  // 2 is the first position past the two nodes. 65536 would turn into 0, a real node, if it were
  // cut to 16 bits before the check, and 2^64 - 1 is the top of the range.
  for (std::uint64_t k : {std::uint64_t{2}, std::uint64_t{65536}, ~std::uint64_t{0}}) {
    const std::vector<Arg> args = {constant(CmTypes::make_i32(1)), res_without_pred(k)};
    auto preds = build_res_preds(nodes_, nodes_[1], 1, args, true);
    ASSERT_FALSE(preds.has_value()) << k;
    EXPECT_EQ(preds.error().arg_index, 1u);
    EXPECT_EQ(preds.error().message,
              "predecessor " + std::to_string(k) + " is not a node of the graph (it has 2 nodes)");
  }
}

}  // namespace
}  // namespace korva::node_cache
