// Steady-state spawning allocates nothing: the per-task object is recycled and the queues
// reuse their blocks. Every allocation of the process is counted through the replaceable
// global operator new, so this test lives in its own executable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>

#include "scheduler/pool_scheduler.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};

void* counted(std::size_t size, std::size_t align) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (size == 0) size = 1;
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(align, (size + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return counted(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return counted(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t align) {
  return counted(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return counted(size, static_cast<std::size_t>(align));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace korva::scheduler {
namespace {

using namespace std::chrono_literals;

bool wait_done(const PoolScheduler& s) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (s.total_completed() != s.total_spawned()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Batches of tasks spawned from outside, half of which spawn a child from the pool thread.
void run_batches(PoolScheduler& scheduler, int batches, int batch_size) {
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < batch_size; ++i) {
      scheduler.spawn_task_with_meta(TaskMeta{1, static_cast<std::uint64_t>(i), 2, false},
                                     [&scheduler, i] {
                                       if (i % 2 == 0)
                                         scheduler.spawn_task_with_meta(std::nullopt, [] {});
                                     });
    }
    ASSERT_TRUE(wait_done(scheduler));
  }
}

class SteadyStateTest : public ::testing::TestWithParam<SchedulerKind> {};

TEST_P(SteadyStateTest, SpawningAndRunningTasksAllocatesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
  PoolScheduler scheduler(GetParam(), 0, 2, false, nullptr, clock::Monotonic::now(), 1, 0);
  // Warm-up with bigger batches than the measured ones: however the threads interleave
  // later, no more task objects, queue blocks or deque slots are in use at once than now.
  run_batches(scheduler, 20, 1024);
  g_allocations = 0;
  g_counting = true;
  run_batches(scheduler, 40, 256);
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SteadyStateTest,
                         ::testing::Values(SchedulerKind::WorkStealing, SchedulerKind::Fifo),
                         [](const auto& info) {
                           return info.param == SchedulerKind::Fifo ? "Fifo" : "WorkStealing";
                         });

}  // namespace
}  // namespace korva::scheduler
