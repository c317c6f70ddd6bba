// A resolution thread's idle loop times its steps on every iteration into its own slot, which
// stays open for the whole run. Ten seconds of that at loop speed must leave the process's
// heap where it was after warm-up: neither the store nor the request queue may grow.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "time_buffer/manager.hpp"
#define KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS
#include "support/test_support.hpp"

namespace korva::time_buffer {
namespace {

using namespace std::chrono_literals;

TEST(ResolutionThreadSlot, TenSecondsOfLoopSpeedStepsKeepTheHeapFlat) {
  if (!test_support::kCountingAllocator) GTEST_SKIP() << "the sanitizers bring their own allocator";
  constexpr std::uint64_t kStreamSlots = 4;
  constexpr std::uint64_t kSlot = kStreamSlots;  // resolution thread 0
  auto manager = TimeBufferManager::new_async(kStreamSlots + 1, 1, false);
  manager.start_slot_processing(kSlot);

  std::uint64_t checks = 0;
  std::int64_t after_warm_up = 0;
  bool warmed_up = false;
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + 10s;
  for (;;) {
    // One idle iteration: time the slot check, and now and then the other steps.
    const TimeStamp t0 = TimeStamp::now(TimingMethod::Instant);
    const TimeStamp t1 = TimeStamp::now(TimingMethod::Instant);
    manager.add_task_time(kSlot, "Slot Check", kNoWorker, t1.duration_since(t0));
    ++checks;
    if (checks % 16 == 0) {
      manager.add_task_time(kSlot, "Batch Resolution", kNoWorker, t1.duration_since(t0));
      manager.add_task_time(kSlot, "Packet Received", kNoWorker, t1.duration_since(t0));
    }
    if (checks % 4096 != 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!warmed_up && now - begin > 1s) {
      // Through one finish of a stream slot the queue is drained up to here.
      manager.start_slot_processing(0);
      ASSERT_TRUE(manager.finish_slot_processing(0).has_value());
      after_warm_up = test_support::allocation_counts().live_bytes;
      warmed_up = true;
    }
    if (now > end) break;
  }
  manager.start_slot_processing(0);
  ASSERT_TRUE(manager.finish_slot_processing(0).has_value());
  const std::int64_t growth = test_support::allocation_counts().live_bytes - after_warm_up;
  // Keeping every entry would have grown the heap by 16 bytes per check: hundreds of MB.
  EXPECT_LT(growth, 256 * 1024) << "after " << checks << " checks";

  auto stats = manager.finish_slot_processing(kSlot);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->task_summaries.at("Slot Check").count(), checks);
  EXPECT_EQ(stats->task_summaries.at("Batch Resolution").count(), checks / 16);
}

}  // namespace
}  // namespace korva::time_buffer
