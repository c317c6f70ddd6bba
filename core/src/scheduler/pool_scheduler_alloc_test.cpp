// Steady-state spawning allocates nothing: the per-task object is recycled and the queues
// reuse their blocks. Every allocation of the process (malloc and its relatives, every
// operator new) is counted by the test-support allocator, so this test lives in its own
// executable.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "scheduler/pool_scheduler.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/worker_prep.hpp"
#define KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS
#include "support/test_support.hpp"

namespace korva::scheduler {

void PrintTo(SchedulerKind kind, std::ostream* os) {
  *os << (kind == SchedulerKind::Fifo     ? "Fifo"
          : kind == SchedulerKind::Custom ? "Custom"
                                          : "WorkStealing");
}

namespace {

bool wait_done(const PoolScheduler& s) {
  return test_support::wait_until([&] { return s.total_completed() == s.total_spawned(); });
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

// Every one of the `workers` pool threads spawns a child from itself: each task holds its
// thread until all of them are held, so no thread runs two. A thread's first spawn registers
// its task cache's thread-exit flush with the C library, which allocates once (calloc); the
// steady state starts after that.
bool spawn_from_every_worker(PoolScheduler& scheduler, int workers) {
  std::atomic<int> held{0};
  std::atomic<bool> all_held{true};
  for (int i = 0; i < workers; ++i) {
    scheduler.spawn_task_with_meta(std::nullopt, [&] {
      held.fetch_add(1);
      if (!test_support::wait_until([&] { return held.load() >= workers; })) all_held = false;
      scheduler.spawn_task_with_meta(std::nullopt, [] {});
    });
  }
  return wait_done(scheduler) && all_held.load();
}

class SteadyStateTest : public ::testing::TestWithParam<SchedulerKind> {};

TEST_P(SteadyStateTest, SpawningAndRunningTasksAllocatesNothing) {
  if (!test_support::kCountingAllocator) GTEST_SKIP() << "the sanitizers bring their own allocator";
  constexpr int kWorkers = 2;
  PoolScheduler scheduler(GetParam(), 0, kWorkers, false, nullptr, clock::Monotonic::now(), 1, 0);
  ASSERT_TRUE(spawn_from_every_worker(scheduler, kWorkers));
  // Warm-up with bigger batches than the measured ones: however the threads interleave
  // later, no more task objects, queue blocks or deque slots are in use at once than now.
  run_batches(scheduler, 20, 1024);
  const std::uint64_t before = test_support::allocation_counts().allocations;
  run_batches(scheduler, 40, 256);
  EXPECT_EQ(test_support::allocation_counts().allocations - before, 0u);
}

// A pool thread's task cache is set up as the thread starts: releasing the first task that
// the thread runs allocates nothing on it. Set up on first use, the cache's thread-end
// hand-over was registered with the C library (one calloc) by the first task each thread
// happened to run, late in a steady state for threads that ran tasks only now and then.
TEST_P(SteadyStateTest, APoolThreadsFirstTaskAllocatesNothingOnIt) {
  if (!test_support::kCountingAllocator) GTEST_SKIP() << "the sanitizers bring their own allocator";
  PoolScheduler scheduler(GetParam(), 0, 1, false, nullptr, clock::Monotonic::now(), 1, 0);
  std::atomic<std::uint64_t> allocated{~std::uint64_t{0}};
  // One pool thread and outside spawns: the second task runs after the first was released.
  scheduler.spawn_task_with_meta(std::nullopt, [] { test_support::count_this_thread(); });
  scheduler.spawn_task_with_meta(
      std::nullopt, [&] { allocated.store(test_support::allocation_counts().thread_allocations); });
  ASSERT_TRUE(wait_done(scheduler));
  EXPECT_EQ(allocated.load(), 0u);
}

// A per-thread list of a layer above the scheduler, with its working room, registered to be
// set up as every worker starts.
std::vector<int>& scratch() {
  thread_local std::vector<int> list = [] {
    std::vector<int> v;
    v.reserve(64);
    return v;
  }();
  return list;
}
[[maybe_unused]] const bool kScratchPrepared = worker_prep::add([]() noexcept { (void)scratch(); });

// What the layers above register is made as a worker starts, on either scheduler: the first
// task that uses it allocates nothing on its thread, however late it comes. Made on first
// use, the lists of a worker that slept through a run's warm-up (and the C library's
// hand-over record of each) were allocated in the steady state.
class WorkerPrepTest : public ::testing::TestWithParam<SchedulerKind> {};

TEST_P(WorkerPrepTest, WhatTheLayersAboveRegisterIsMadeAsAWorkerStarts) {
  if (!test_support::kCountingAllocator) GTEST_SKIP() << "the sanitizers bring their own allocator";
  SchedulerConfig config;
  config.kind = GetParam();
  config.workers = 1;
  config.system_threads = 1;
  config.start_time = clock::Monotonic::now();
  SchedulerImpl scheduler = create_scheduler(config);
  std::atomic<std::uint64_t> allocated{~std::uint64_t{0}};
  scheduler.spawn_with_meta(0, 0, std::nullopt, [&] {
    test_support::count_this_thread();
    scratch().push_back(1);
    allocated.store(test_support::allocation_counts().thread_allocations);
  });
  ASSERT_TRUE(test_support::wait_until([&] { return allocated.load() != ~std::uint64_t{0}; }));
  EXPECT_EQ(allocated.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WorkerPrepTest,
                         ::testing::Values(SchedulerKind::WorkStealing, SchedulerKind::Custom),
                         [](const auto& info) {
                           return info.param == SchedulerKind::Custom ? "Custom" : "Pool";
                         });

INSTANTIATE_TEST_SUITE_P(Kinds, SteadyStateTest,
                         ::testing::Values(SchedulerKind::WorkStealing, SchedulerKind::Fifo),
                         [](const auto& info) {
                           return info.param == SchedulerKind::Fifo ? "Fifo" : "WorkStealing";
                         });

}  // namespace
}  // namespace korva::scheduler
