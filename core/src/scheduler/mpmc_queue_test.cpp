#include "scheduler/mpmc_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace korva::scheduler {
namespace {

// Counts live instances, so a test sees which items a queue released.
struct Tracked {
  static inline std::atomic<int> live{0};
  int value = -1;
  std::unique_ptr<int> owned;  // a resource a leak checker would report
  Tracked() = default;
  explicit Tracked(int v) : value(v), owned(std::make_unique<int>(v)) { ++live; }
  Tracked(Tracked&& other) noexcept : value(other.value), owned(std::move(other.owned)) {}
  Tracked& operator=(Tracked&& other) noexcept {
    if (owned) --live;
    value = other.value;
    owned = std::move(other.owned);
    return *this;
  }
  ~Tracked() {
    if (owned) --live;
  }
};

// Item counts around the default block of 31 slots: inside one block, exactly one and two
// blocks, and many blocks (blocks recycled through the spares and beyond them).
class QueueCounts : public ::testing::TestWithParam<int> {};

TEST_P(QueueCounts, ItemsLeaveInPushOrderAndEmptyOnlyWhenDrained) {
  MpmcQueue<Tracked> queue;
  const int n = GetParam();
  for (int i = 0; i < n; ++i) queue.push(Tracked(i));
  EXPECT_EQ(queue.empty(), n == 0);
  Tracked out;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(queue.pop(out)) << "reported empty with " << (n - i) << " items queued";
    EXPECT_EQ(out.value, i);
  }
  EXPECT_FALSE(queue.pop(out));
  EXPECT_TRUE(queue.empty());
}

TEST_P(QueueCounts, DestructionReleasesItemsStillQueued) {
  const int n = GetParam();
  {
    MpmcQueue<Tracked> queue;
    for (int i = 0; i < n; ++i) queue.push(Tracked(i));
    Tracked out;
    // Take some, so the head sits inside a block when the queue goes.
    for (int i = 0; i < n / 3; ++i) ASSERT_TRUE(queue.pop(out));
    out = Tracked();
    EXPECT_EQ(Tracked::live.load(), n - n / 3);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, QueueCounts, ::testing::Values(0, 1, 30, 31, 32, 62, 63, 1000));

TEST(MpmcQueue, InterleavedPushAndPopAcrossManyBlocksKeepOrder) {
  MpmcQueue<int> queue;
  int next_in = 0;
  int next_out = 0;
  int out = 0;
  // Keep between 0 and 40 items queued so the head crosses block ends while producers link.
  for (int round = 0; round < 500; ++round) {
    for (int i = 0; i < round % 41; ++i) queue.push(next_in++);
    while (queue.pop(out)) {
      ASSERT_EQ(out, next_out);
      ++next_out;
    }
  }
  EXPECT_EQ(next_out, next_in);
}

TEST_P(QueueCounts, PopWithUsesEachItemInItsSlotInPushOrderAndReleasesItAfterwards) {
  MpmcQueue<Tracked> queue;
  const int n = GetParam();
  for (int i = 0; i < n; ++i) queue.emplace_with([i]() noexcept { return Tracked(i); });
  for (int i = 0; i < n; ++i) {
    int seen = -1;
    ASSERT_TRUE(queue.pop_with([&](Tracked& item) {
      seen = item.value;
      EXPECT_EQ(Tracked::live.load(), n - i) << "released before its use ended";
    }));
    EXPECT_EQ(seen, i);
    EXPECT_EQ(Tracked::live.load(), n - i - 1) << "not released after its use";
  }
  EXPECT_FALSE(queue.pop_with([](Tracked&) { ADD_FAILURE() << "used an item of an empty queue"; }));
}

// The thread pool's shape: pointers, blocks of 63 slots. Counts around that block size; two
// passes, the second over recycled blocks.
struct PointerCase {
  const char* name;
  std::size_t count;
};
void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.name; }

class PoolShapeOrder : public ::testing::TestWithParam<PointerCase> {};

TEST_P(PoolShapeOrder, PointersKeepArrivalOrderOverRecycledBlocks) {
  std::vector<int> items(GetParam().count);
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i);
  MpmcQueue<int*, 64, 8> queue;
  for (int pass = 0; pass < 2; ++pass) {
    for (int& item : items) queue.push(&item);
    std::vector<int> taken;
    for (int* item = nullptr; queue.pop(item);) taken.push_back(*item);
    EXPECT_EQ(taken, items) << "pass " << pass;
    EXPECT_TRUE(queue.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, PoolShapeOrder,
                         ::testing::Values(PointerCase{"Empty", 0}, PointerCase{"One", 1},
                                           PointerCase{"OneBlock", 63},
                                           PointerCase{"BlockPlusOne", 64},
                                           PointerCase{"ManyBlocks", 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korva::scheduler
