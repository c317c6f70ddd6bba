/*
 * Checks the table through one shared sample: every lookup by (consumer, predecessor), then the
 * stored layout. The sample mixes unsorted pairs, a pair without facts and an empty row, so
 * sorting, dropping and row bounds are all exercised.
 */
#include "graph/index_maps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace korva::index_maps {
namespace {

PairFacts facts(std::uint16_t pred, std::optional<IndexRange> range,
                std::optional<std::uint64_t> group_by, std::optional<std::int64_t> offset) {
  // The order follows the member order of PairFacts, since this is aggregate initialization.
  return PairFacts{pred, range, group_by, offset};
}

// Rows given out of order, with a pair that sets nothing and an empty row in between.
IndexMaps sample() {
  return IndexMaps::from_rows({
      {facts(9, IndexRange{2, 3}, std::nullopt, std::nullopt),
       facts(1, std::nullopt, 4, std::nullopt), facts(5, std::nullopt, std::nullopt, 7),
       facts(3, std::nullopt, std::nullopt, std::nullopt)},
      {},
      {facts(65535, IndexRange{0, 1}, 1, 0)},
  });
}

struct LookupCase {
  std::uint16_t consumer;
  std::uint16_t pred;
  std::optional<IndexRange> range;
  std::optional<std::uint64_t> group_by;
  std::optional<std::int64_t> offset;
};

TEST(IndexMaps, LookupsByConsumerAndPredecessor) {
  const IndexMaps maps = sample();
  // Misses fall before the first predecessor (0), between two (3) and after the last (10), which
  // covers both ways the binary search can fail. Predecessor and consumer 65535 probe the top of
  // the 16-bit range.
  const LookupCase cases[] = {
      {0, 9, IndexRange{2, 3}, std::nullopt, std::nullopt},
      {0, 1, std::nullopt, 4, std::nullopt},
      {0, 5, std::nullopt, std::nullopt, 7},
      {0, 3, std::nullopt, std::nullopt, std::nullopt},  // named but sets nothing
      {0, 0, std::nullopt, std::nullopt, std::nullopt},
      {0, 10, std::nullopt, std::nullopt, std::nullopt},
      {1, 9, std::nullopt, std::nullopt, std::nullopt},  // empty row
      {2, 65535, IndexRange{0, 1}, 1, 0},
      {3, 9, std::nullopt, std::nullopt, std::nullopt},  // beyond the rows
      {65535, 0, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.consumer << " reads " << c.pred);
    EXPECT_EQ(maps.range(c.consumer, c.pred), c.range);
    EXPECT_EQ(maps.group_by(c.consumer, c.pred), c.group_by);
    EXPECT_EQ(maps.offset(c.consumer, c.pred), c.offset);
  }
}

TEST(IndexMaps, RowsAscendByPredecessorWithoutEmptyPairs) {
  const IndexMaps maps = sample();
  EXPECT_EQ(maps.rows(), 3u);
  // Row 0 keeps 3 of its 4 pairs, row 1 has none and row 2 has one, so 3 + 0 + 1 = 4.
  EXPECT_EQ(maps.pairs(), 4u);
  std::vector<std::uint16_t> preds;
  for (const PairFacts& f : maps.row(0)) preds.push_back(f.pred);
  EXPECT_THAT(preds, ::testing::ElementsAre(1, 5, 9));
  EXPECT_TRUE(maps.row(1).empty());
  EXPECT_TRUE(maps.row(7).empty());
  EXPECT_EQ(IndexMaps().rows(), 0u);
  // The row is empty here, so find must return before it dereferences an iterator.
  EXPECT_EQ(IndexMaps().find(0, 0), nullptr);
}

}  // namespace
}  // namespace korva::index_maps
