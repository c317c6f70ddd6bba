// Holder counting and the lock word under contention; run under the tsan preset too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "korva/types/cm_types.hpp"

namespace korva {
namespace {

std::atomic<int> g_destroyed{0};

void destroy_counted(void*) { g_destroyed.fetch_add(1, std::memory_order_relaxed); }
KorvaTypeId type_id() { return korva_type_id_from_name("korva::test::Stress"); }
const KorvaBoxVTable kTable = {destroy_counted, 8, 8, type_id};

constexpr int kThreads = 8;
constexpr int kRounds = 1'000'000;

void run_on_threads(int n, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) threads.emplace_back(body, t);
  for (auto& t : threads) t.join();
}

TEST(CmTypesStress, ConcurrentCopyReleaseDestroysAndFreesOnce) {
  g_destroyed = 0;
  auto* original = new CmTypes(CmTypes::make_custom_type(KorvaBoxed{korva_alloc(8), &kTable}));
  KorvaBlockHeader* header = korva_value_block(&original->raw());
  // An extra count on the second counter keeps the block's memory readable after the last
  // holder leaves, so the test sees that the payload path dropped it exactly once.
  __atomic_fetch_add(&header->weak, 1, __ATOMIC_RELAXED);

  std::vector<CmTypes> seeds(kThreads, *original);
  delete original;
  run_on_threads(kThreads, [&](int t) {
    CmTypes mine = std::move(seeds[static_cast<std::size_t>(t)]);
    for (int i = 0; i < kRounds; ++i) {
      CmTypes copy = mine;
      CmTypes second = copy;
    }
  });
  EXPECT_EQ(__atomic_load_n(&header->holders, __ATOMIC_ACQUIRE), 0u);  // every seed released
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_EQ(__atomic_load_n(&header->weak, __ATOMIC_ACQUIRE), 1u);
  korva_block_drop_weak(header);  // frees the block; a second free would be reported
}

TEST(CmTypesStress, LockWordKeepsWritersExclusive) {
  // Writers keep both halves equal under the exclusive lock; a reader that ever sees them
  // differ, or two writers inside at once, means the lock let someone in too early.
  std::uint64_t word = 0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::atomic<int> writers_inside{0};
  std::atomic<bool> torn{false};
  constexpr int kOps = 20'000;
  run_on_threads(6, [&](int t) {
    for (int i = 0; i < kOps; ++i) {
      if (t % 2 == 0) {
        ExclusiveLockGuard lock(word);
        if (writers_inside.fetch_add(1, std::memory_order_relaxed) != 0) torn = true;
        ++a;
        ++b;
        writers_inside.fetch_sub(1, std::memory_order_relaxed);
      } else {
        SharedLockGuard lock(word);
        if (a != b || writers_inside.load(std::memory_order_relaxed) != 0) torn = true;
      }
    }
  });
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 3u * kOps);
  EXPECT_EQ(word, 0u);
}

}  // namespace
}  // namespace korva
