#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "scheduler/mpmc_queue.hpp"
#include "support/thread.hpp"

namespace korva::scheduler {
namespace {

struct Item {
  std::uint32_t producer;
  std::uint32_t index;
};

// The shapes in use: default blocks of 31 slots, the pool's 63, and the custom scheduler's
// channels (31 slots, 8 spares, back-off up to 1,024 pauses: its losers retry seldom).
template <class Queue>
class MpmcQueueStress : public ::testing::Test {};
using Shapes = ::testing::Types<MpmcQueue<const Item*>, MpmcQueue<const Item*, 64, 8>,
                                MpmcQueue<const Item*, 32, 8, 10>>;
TYPED_TEST_SUITE(MpmcQueueStress, Shapes);

// Producers and consumers hammer one queue across many block ends (and recycled blocks):
// every item arrives exactly once, and each consumer sees every producer's items in the
// order that producer pushed them.
TYPED_TEST(MpmcQueueStress, EveryItemOnceAndPerProducerOrder) {
  struct Case {
    std::uint32_t producers;
    std::uint32_t consumers;
  };
  for (const Case c : {Case{1, 4}, Case{4, 1}, Case{4, 4}}) {
    constexpr std::uint32_t kPerProducer = 100'000;
    const std::uint64_t total = std::uint64_t{c.producers} * kPerProducer;
    std::vector<Item> items(total);
    for (std::uint64_t k = 0; k < total; ++k) {
      items[k] = Item{static_cast<std::uint32_t>(k / kPerProducer),
                      static_cast<std::uint32_t>(k % kPerProducer)};
    }
    TypeParam queue;
    std::vector<std::atomic<std::uint8_t>> seen(total);
    std::atomic<std::uint64_t> taken{0};
    std::atomic<int> order_faults{0};

    std::vector<thread::Thread> threads;
    for (std::uint32_t p = 0; p < c.producers; ++p) {
      threads.push_back(*thread::spawn("producer", thread::kRuntimeStackSize, [&, p] {
        for (std::uint32_t i = 0; i < kPerProducer; ++i) {
          queue.push(&items[std::uint64_t{p} * kPerProducer + i]);
        }
      }));
    }
    for (std::uint32_t k = 0; k < c.consumers; ++k) {
      threads.push_back(*thread::spawn("consumer", thread::kRuntimeStackSize, [&] {
        std::vector<std::int64_t> last(c.producers, -1);
        const Item* item = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (taken.load(std::memory_order_relaxed) < total) {
          if (!queue.pop(item)) {
            // A lost item would keep consumers here forever; the checks below then fail.
            if (std::chrono::steady_clock::now() > deadline) return;
            continue;
          }
          taken.fetch_add(1, std::memory_order_relaxed);
          if (std::int64_t{item->index} <= last[item->producer]) order_faults.fetch_add(1);
          last[item->producer] = item->index;
          seen[std::uint64_t{item->producer} * kPerProducer + item->index].fetch_add(1);
        }
      }));
    }
    for (auto& t : threads) t.join();

    std::uint64_t wrong = 0;
    for (auto& s : seen) wrong += s.load() != 1;
    EXPECT_EQ(wrong, 0u) << c.producers << " producers, " << c.consumers << " consumers";
    EXPECT_EQ(order_faults.load(), 0);
    const Item* rest = nullptr;
    EXPECT_FALSE(queue.pop(rest));
    EXPECT_TRUE(queue.empty());
  }
}

}  // namespace
}  // namespace korva::scheduler
