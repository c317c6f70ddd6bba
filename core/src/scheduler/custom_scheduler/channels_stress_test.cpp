#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "scheduler/custom_scheduler/channels.hpp"
#include "support/thread.hpp"

namespace korva::custom_scheduler {
namespace {

// Producers and consumers hammer one queue across many block ends (and recycled blocks):
// every item arrives exactly once, and each consumer sees every producer's items in the
// order that producer pushed them.
TEST(MpmcQueueStress, EveryItemOnceAndPerProducerOrder) {
  struct Case {
    int producers;
    int consumers;
  };
  for (const Case c : {Case{1, 4}, Case{4, 1}, Case{4, 4}}) {
    constexpr std::uint64_t kPerProducer = 100'000;
    MpmcQueue<std::uint64_t> queue;
    std::vector<std::atomic<std::uint8_t>> seen(c.producers * kPerProducer);
    std::atomic<std::uint64_t> taken{0};
    std::atomic<int> order_faults{0};
    const std::uint64_t total = c.producers * kPerProducer;

    std::vector<thread::Thread> threads;
    for (int p = 0; p < c.producers; ++p) {
      threads.push_back(*thread::spawn("producer", thread::kRuntimeStackSize, [&, p] {
        for (std::uint64_t i = 0; i < kPerProducer; ++i) queue.push((std::uint64_t(p) << 32) | i);
      }));
    }
    for (int k = 0; k < c.consumers; ++k) {
      threads.push_back(*thread::spawn("consumer", thread::kRuntimeStackSize, [&] {
        std::vector<std::int64_t> last(c.producers, -1);
        std::uint64_t item = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (taken.load(std::memory_order_relaxed) < total) {
          if (!queue.pop(item)) {
            // A lost item would keep consumers here forever; the checks below then fail.
            if (std::chrono::steady_clock::now() > deadline) return;
            continue;
          }
          taken.fetch_add(1, std::memory_order_relaxed);
          const auto p = static_cast<std::size_t>(item >> 32);
          const auto i = static_cast<std::int64_t>(item & 0xffffffffu);
          if (i <= last[p]) order_faults.fetch_add(1);
          last[p] = i;
          seen[p * kPerProducer + static_cast<std::uint64_t>(i)].fetch_add(1);
        }
      }));
    }
    for (auto& t : threads) t.join();

    std::uint64_t wrong = 0;
    for (auto& s : seen) wrong += s.load() != 1;
    EXPECT_EQ(wrong, 0u) << c.producers << " producers, " << c.consumers << " consumers";
    EXPECT_EQ(order_faults.load(), 0);
    std::uint64_t rest = 0;
    EXPECT_FALSE(queue.pop(rest));
  }
}

}  // namespace
}  // namespace korva::custom_scheduler
