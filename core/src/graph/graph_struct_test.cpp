/*
 * Checks the instance mapping of `find_pred_index` and the text conversion of condition operators.
 * A table of hand-computed cases tests both the mapping and a plain 128-bit `reference`; a random
 * run then compares the two on inputs the table does not list. Separate tests cover the fatal
 * error for a zero factor and the exact matching of operator texts.
 */
#include "graph/graph_struct.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>

#include "support/fatal.hpp"

namespace korva::graph_struct {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// The rule in exact arithmetic, independent of the fast paths.
std::uint64_t reference(std::uint64_t index, std::int64_t offset, std::uint64_t factor) {
  const Int128 sum = static_cast<Int128>(index) + offset;
  const Int128 f = static_cast<Int128>(factor);
  // Adding `f` lifts a negative remainder, and the second `%` brings a non-negative one back below
  // `f`: sum 8, factor 4 gives 0 + 4 = 4, then 0.
  return static_cast<std::uint64_t>(((sum % f) + f) % f);
}

struct PredCase {
  std::uint64_t index;
  std::int64_t offset;
  std::uint64_t factor;
  std::uint64_t expected;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// `PredCase`; without it a failing case prints as raw bytes.
void PrintTo(const PredCase& c, std::ostream* os) {
  *os << "(" << c.index << ", " << c.offset << ", " << c.factor << ")";
}

class FindPredIndex : public ::testing::TestWithParam<PredCase> {};

TEST_P(FindPredIndex, MapsIntoTheFactorWithoutOverflow) {
  const PredCase& c = GetParam();
  EXPECT_EQ(find_pred_index(c.index, c.offset, c.factor), c.expected);
  // Ties the reference to the literal answers too, so that the random test does not rest on an
  // unchecked formula.
  EXPECT_EQ(reference(c.index, c.offset, c.factor), c.expected);
}

// Includes the borders between the paths: {0, -1, 4} has a magnitude above the index and goes
// wide, while {15, 1, 16} has a sum equal to the factor, which must be divided to give 0.
INSTANTIATE_TEST_SUITE_P(
    Table, FindPredIndex,
    ::testing::Values(PredCase{5, 1, 4, 2}, PredCase{0, -1, 4, 3}, PredCase{3, 0, 1, 0},
                      PredCase{0, 0, 16, 0}, PredCase{15, 0, 16, 15}, PredCase{15, 1, 16, 0},
                      PredCase{2, -7, 4, 3},  // -5 mod 4
                      // The sum leaves 64 bits upwards: (2^64 - 1) + (2^63 - 1) = 2^64 + 2^63 - 2.
                      PredCase{kU64Max, kI64Max, kU64Max, static_cast<std::uint64_t>(kI64Max)},
                      PredCase{kU64Max, 1, 10, 6},  // 2^64 mod 10
                      // The sum leaves 64 bits downwards: 0 + INT64_MIN.
                      PredCase{0, kI64Min, 3, 1},  // -2^63 mod 3 = 1
                      PredCase{0, kI64Min, kU64Max, static_cast<std::uint64_t>(kI64Max)},
                      PredCase{1, kI64Min, std::uint64_t{1} << 63, 1},
                      // Largest magnitude of a negative offset that still fits without 128 bits.
                      PredCase{std::uint64_t{1} << 63, kI64Min, 7, 0},
                      PredCase{kU64Max, -1, kU64Max, kU64Max - 1}, PredCase{kU64Max, 0, kU64Max, 0},
                      PredCase{7, 0, kU64Max, 7}));

TEST(FindPredIndex, AgreesWithTheReferenceOnRandomExtremes) {
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20240611);
  const std::uint64_t edges[] = {0,
                                 1,
                                 2,
                                 3,
                                 kU64Max,
                                 kU64Max - 1,
                                 std::uint64_t{1} << 63,
                                 (std::uint64_t{1} << 63) - 1,
                                 (std::uint64_t{1} << 63) + 1};
  const auto pick = [&]() -> std::uint64_t {
    // About half the picks are edge values; the rest are shifted right by 0 to 63 bits, so that
    // small numbers turn up as well as huge ones.
    return rng() % 2 ? edges[rng() % std::size(edges)] : rng() >> (rng() % 64);
  };
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t index = pick();
    // The cast wraps, which turns the large edges into negative offsets: 2^64 - 1 becomes -1 and
    // 2^63 becomes INT64_MIN.
    const auto offset = static_cast<std::int64_t>(pick());
    std::uint64_t factor = pick();
    // Zero is among the edges, but it would end in the fatal error and divide by zero in
    // `reference`.
    if (factor == 0) factor = 1;
    ASSERT_EQ(find_pred_index(index, offset, factor), reference(index, offset, factor))
        << index << " " << offset << " " << factor;
  }
}

TEST(FindPredIndex, ZeroFactorIsFatal) {
  // The zero check must come before the sum: the last pair overflows 64 bits and would otherwise
  // reach the 128-bit remainder with factor 0.
  for (const auto& [index, offset] :
       {std::pair<std::uint64_t, std::int64_t>{0, 0}, {5, -1}, {kU64Max, kI64Max}}) {
    try {
      (void)find_pred_index(index, offset, 0);
      ADD_FAILURE() << "no fatal error for " << index << " " << offset;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "Predecessor factor is 0 - check your graph configuration");
    }
  }
}

TEST(ConditionOp, TextsAreExactAndCaseSensitive) {
  const std::pair<std::string, std::optional<ConditionOp>> cases[] = {
      {"Eq", ConditionOp::Eq}, {"Neq", ConditionOp::Neq}, {"Gt", ConditionOp::Gt},
      {"Lt", ConditionOp::Lt}, {"eq", std::nullopt},      {"EQ", std::nullopt},
      {"Ne", std::nullopt},    {" Eq", std::nullopt},     {"Eq ", std::nullopt},
      {"", std::nullopt},      {"Ge", std::nullopt},
  };
  for (const auto& [text, op] : cases) {
    EXPECT_EQ(parse_condition_op(text), op) << "'" << text << "'";
    // Rejected texts have no operator to convert back, so only the accepted ones make the round
    // trip.
    if (op) {
      EXPECT_EQ(condition_op_text(*op), text);
    }
  }
}

}  // namespace
}  // namespace korva::graph_struct
