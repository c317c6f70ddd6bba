/*
 * Checks on a single thread the order in which a deque hands items back, so nothing here covers a
 * race between owner and thief. The fixture fills `items_` with 0, 1, 2 and so on, and its tests
 * push the addresses of those elements, so a returned pointer reads back as its push position. The
 * last test mixes pushes, pops and steals around a growth.
 */
#include "scheduler/chase_lev_deque.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace korva::scheduler {
namespace {

// One thread pushes `count` items, then takes them all with `pop` (owner: newest first) or
// `steal` (oldest first). Counts around the initial capacity of 16 and beyond exercise
// growth.
struct OrderCase {
  const char* name;
  std::size_t count;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SequentialOrderTest : public ::testing::TestWithParam<OrderCase> {
 protected:
  void SetUp() override {
    items_.resize(GetParam().count);
    for (std::size_t i = 0; i < items_.size(); ++i) items_[i] = static_cast<int>(i);
  }
  // The deque holds pointers into this vector, so it must not be resized once the first item is
  // pushed.
  std::vector<int> items_;
};

TEST_P(SequentialOrderTest, DequePopTakesNewestFirst) {
  ChaseLevDeque<int> deque(16);
  for (int& item : items_) deque.push(&item);
  std::vector<int> taken;
  while (int* item = deque.pop()) taken.push_back(*item);
  std::vector<int> expected(items_.rbegin(), items_.rend());
  EXPECT_EQ(taken, expected);
  EXPECT_TRUE(deque.empty());
}

TEST_P(SequentialOrderTest, DequeStealTakesOldestFirst) {
  ChaseLevDeque<int> deque(16);
  for (int& item : items_) deque.push(&item);
  std::vector<int> taken;
  while (int* item = deque.steal_one()) taken.push_back(*item);
  EXPECT_EQ(taken, items_);
  EXPECT_EQ(deque.steal().status, ChaseLevDeque<int>::StealStatus::kEmpty);
}

INSTANTIATE_TEST_SUITE_P(Counts, SequentialOrderTest,
                         ::testing::Values(OrderCase{"Empty", 0}, OrderCase{"One", 1},
                                           OrderCase{"ExactCapacity", 16},
                                           OrderCase{"OnePastCapacity", 17},
                                           OrderCase{"OneBlock", 63}, OrderCase{"BlockPlusOne", 64},
                                           OrderCase{"ManyGrowths", 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChaseLevDeque, InterleavedPushPopAndStealAfterGrowth) {
  std::vector<int> items(40);
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i);
  ChaseLevDeque<int> deque(16);
  for (int i = 0; i < 20; ++i) deque.push(&items[i]);
  EXPECT_EQ(*deque.steal_one(), 0);
  EXPECT_EQ(*deque.pop(), 19);
  for (int i = 20; i < 40; ++i) deque.push(&items[i]);  // grows with the live window 1..39
  // The 18 items left after one steal and one pop plus 20 new ones make 38, more than the initial
  // 16 slots can hold.
  EXPECT_GE(deque.capacity(), 32u);
  EXPECT_EQ(*deque.steal_one(), 1);
  EXPECT_EQ(*deque.pop(), 39);
  std::vector<int> rest;
  while (int* item = deque.steal_one()) rest.push_back(*item);
  std::vector<int> expected;
  // Items 0 and 1 were stolen, 19 and 39 popped, so 2..18 and 20..38 remain, and stealing returns
  // them oldest first.
  for (int i = 2; i < 19; ++i) expected.push_back(i);
  for (int i = 20; i < 39; ++i) expected.push_back(i);
  EXPECT_EQ(rest, expected);
}

}  // namespace
}  // namespace korva::scheduler
