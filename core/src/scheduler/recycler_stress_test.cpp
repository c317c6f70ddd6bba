// The task recycler under the pattern of a fan-out: one thread makes a burst of objects, three
// others release them and hand their partial batches back at once (as idle pool threads do),
// so batches keep arriving in the shared list while the maker adopts from it. No block may be
// handed out twice while it lives, and none may be lost: after warm-up the maker allocates
// nothing. Every allocation of the process is counted, so this test has its own executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "scheduler/thread_pool.hpp"
#include "support/parker.hpp"
#define KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS
#include "support/test_support.hpp"

namespace korva::scheduler {
namespace {

struct Probe {
  std::array<std::uint64_t, 6> payload{};
};

constexpr std::size_t kBurst = 64;
constexpr std::size_t kReleasers = 3;
constexpr int kWarmUpRounds = 2'000;
constexpr int kCountedRounds = 20'000;

TEST(RecyclerStress, BurstsReleasedElsewhereComeBackWithoutLossOrDuplicate) {
  // Two bursts alternate: the releasers free one while the maker fills the other.
  std::array<std::array<Probe*, kBurst>, 2> bursts{};
  std::atomic<int> round{0};
  std::atomic<std::size_t> released{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> releasers;
  for (std::size_t r = 0; r < kReleasers; ++r) {
    releasers.emplace_back([&, r] {
      int seen = 0;
      for (;;) {
        int now;
        while ((now = round.load(std::memory_order_acquire)) == seen) {
          if (stop.load(std::memory_order_acquire)) {
            flush_recycled_batches();
            return;
          }
          parker::cpu_relax();
        }
        seen = now;
        auto& burst = bursts[static_cast<std::size_t>(now) % 2];
        for (std::size_t i = r; i < kBurst; i += kReleasers) Recycler<Probe>::release(burst[i]);
        flush_recycled_batches();
        released.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  }

  std::uint64_t duplicated_rounds = 0;
  int made = 0;
  // One deadline for the whole run: a release that never ends fails the test instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kWaitLimit;
  bool timed_out = false;
  // The releasers are done with round `made` (the burst made before the current one).
  auto wait_released = [&] {
    if (made == 0) return;
    while (!timed_out && released.load(std::memory_order_acquire) != kReleasers) {
      if (std::chrono::steady_clock::now() > deadline) timed_out = true;
      parker::cpu_relax();
    }
  };
  auto run_rounds = [&](int rounds) {
    for (int n = 0; n < rounds && !timed_out; ++n) {
      auto& burst = bursts[static_cast<std::size_t>(made + 1) % 2];
      for (auto& p : burst) p = Recycler<Probe>::make();
      // Both bursts are live here, the older one perhaps half released.
      std::array<Probe*, kBurst> sorted = burst;
      std::sort(sorted.begin(), sorted.end());
      if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) ++duplicated_rounds;
      wait_released();
      released.store(0, std::memory_order_relaxed);
      round.store(++made, std::memory_order_release);
    }
  };
  run_rounds(kWarmUpRounds);
  const std::uint64_t before = test_support::allocation_counts().allocations;
  run_rounds(kCountedRounds);
  wait_released();
  const std::uint64_t allocated = test_support::allocation_counts().allocations - before;
  stop.store(true, std::memory_order_release);
  for (auto& t : releasers) t.join();

  ASSERT_FALSE(timed_out) << "the releasers did not finish round " << made;
  EXPECT_EQ(duplicated_rounds, 0u);
  if (test_support::kCountingAllocator) {
    EXPECT_EQ(allocated, 0u) << "blocks were lost on their way back to the maker";
  }
}

}  // namespace
}  // namespace korva::scheduler
