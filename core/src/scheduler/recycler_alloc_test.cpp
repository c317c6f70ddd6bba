// Where the task recycler's spare blocks can be found: a thread that runs dry while spare
// blocks exist must reach them instead of allocating. Every allocation of the process is
// counted, so this test has its own executable; each case recycles a type of its own, so it
// starts with an empty recycler.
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
#define KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS
#include "support/test_support.hpp"

namespace korva::scheduler {
namespace {

template <int Case>
struct Probe {
  std::array<std::uint64_t, 6> payload{};
};

// One thread allocates the first chunk and keeps its block alive (the thread goes on, so
// nothing is handed over at its end); the next thread that makes one finds the chunk's
// spare blocks. Kept whole in the first thread's cache, they made every other thread
// allocate a chunk of its own.
TEST(RecyclerRoom, AChunksSpareBlocksReachTheNextThreadThatRunsDry) {
  if (!test_support::kCountingAllocator) GTEST_SKIP() << "the sanitizers bring their own allocator";
  using P = Probe<0>;
  std::atomic<P*> kept{nullptr};
  std::atomic<bool> done{false};
  std::thread first([&] {
    kept.store(Recycler<P>::make(), std::memory_order_release);
    (void)test_support::wait_until([&] { return done.load(std::memory_order_acquire); });
    Recycler<P>::release(kept.load());
  });
  Recycler<P>::prepare_thread();  // the thread-end hand-over's registration allocates once
  ASSERT_TRUE(test_support::wait_until([&] { return kept.load() != nullptr; }));
  test_support::count_this_thread();
  P* mine = Recycler<P>::make();
  const std::uint64_t allocated = test_support::allocation_counts().thread_allocations;
  done.store(true, std::memory_order_release);
  first.join();
  Recycler<P>::release(mine);
  EXPECT_EQ(allocated, 0u);
}

// Threads that run dry at the same moment adopt from the shared list while the others put
// the rest of what they took back. A thread that read the list empty during another's
// adoption and then saw that adoption over allocated a chunk though the rest was back in
// the list. The blocks alive at once and every thread's room stay far below one chunk, so
// nothing is allocated after the first.
// Under a sanitizer the adoptions run without the count.
TEST(RecyclerRoom, ThreadsAdoptingAtOnceFindTheBlocksTheOthersPutBack) {
  using P = Probe<1>;
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kBurst = 48;  // more than a cache and a batch hold: every round adopts
  constexpr int kRounds = 20'000;
  Recycler<P>::release(Recycler<P>::make());  // the first chunk
  std::atomic<std::size_t> ready{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Recycler<P>::prepare_thread();
      ready.fetch_add(1);
      if (test_support::wait_until([&] { return go.load(std::memory_order_acquire); })) {
        std::array<P*, kBurst> burst{};
        for (int r = 0; r < kRounds; ++r) {
          for (P*& p : burst) p = Recycler<P>::make();
          for (P* p : burst) Recycler<P>::release(p);
          flush_recycled_batches();
        }
      }
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(test_support::wait_until([&] { return ready.load() == kThreads; }));
  const std::uint64_t before = test_support::allocation_counts().allocations;
  go.store(true, std::memory_order_release);
  const bool all_finished = test_support::wait_until([&] { return finished.load() == kThreads; },
                                                     std::chrono::seconds(60));
  const std::uint64_t allocated = test_support::allocation_counts().allocations - before;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(all_finished);
  if (test_support::kCountingAllocator) {
    EXPECT_EQ(allocated, 0u);
  }
}

// A thread that ends hands over what it holds: an adoption's worth of blocks in its cache
// (more than one batch of the shared list takes) and its outgoing batch. The chunk the thread
// allocated is then found whole by another thread, every block once.
TEST(RecyclerRoom, AThreadThatEndsHandsOverEveryBlockOnce) {
  using P = Probe<2>;
  constexpr std::size_t kChunkBlocks = 1024;  // one chunk: the ended thread's make allocated it
  std::thread maker([] { Recycler<P>::release(Recycler<P>::make()); });
  maker.join();
  Recycler<P>::prepare_thread();
  test_support::count_this_thread();
  std::vector<P*> made;
  made.reserve(kChunkBlocks);
  const std::uint64_t before = test_support::allocation_counts().thread_allocations;
  for (std::size_t i = 0; i < kChunkBlocks; ++i) made.push_back(Recycler<P>::make());
  const std::uint64_t allocated = test_support::allocation_counts().thread_allocations - before;
  std::vector<P*> sorted = made;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << "a block was handed out twice";
  for (P* p : made) Recycler<P>::release(p);
  if (test_support::kCountingAllocator) {
    EXPECT_EQ(allocated, 0u);
  }
}

}  // namespace
}  // namespace korva::scheduler
