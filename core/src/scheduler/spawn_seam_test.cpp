/*
 * Checks the spawn interface twice: against real schedulers, and against the queueing double. The
 * scheduler tests build one facade per kind, spawn through a `SpawnSeam`, and wait on an atomic
 * counter or a locked list that the jobs fill. The double's test runs the jobs itself on the
 * test's thread, so its result list needs neither a wait nor a lock.
 */
#include "scheduler/spawn_seam.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "scheduler/scheduler.hpp"
#include "scheduler/scheduler_test_util.hpp"
#include "scheduler/spawn_seam_test_double.hpp"
#include "support/fatal.hpp"

namespace korva::scheduler {
namespace {

using test_util::wait_for;

constexpr std::uint8_t kHigh = 0;
constexpr std::uint8_t kNormal = 1;

// The worker count is given twice, in `workers` and to the affinity, so a test that overrides one
// must override the other too, as the one-worker test below does.
SchedulerConfig config_for(SchedulerKind kind) {
  SchedulerConfig config;
  config.kind = kind;
  config.workers = 2;
  config.system_threads = 1;
  config.start_time = clock::Monotonic::now();
  config.affinity = WorkerAffinityConfig::from_worker_specs({}, 2);
  return config;
}

// The facade behind the seam: both kinds run boxed tasks and the typed flag says which one
// takes typed tasks; typed tasks reach the custom scheduler's executor.
TEST(SpawnSeam, SchedulerImplServesEverySpawnThroughTheSeam) {
  for (const SchedulerKind kind : {SchedulerKind::WorkStealing, SchedulerKind::Custom}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto impl = std::make_shared<SchedulerImpl>(create_scheduler(config_for(kind)));
    std::atomic<int> typed_runs{0};
    if (impl->custom() != nullptr) {
      // Installed before the first typed spawn. It counts only node 7, the node of the one typed
      // task spawned below.
      impl->custom()->set_node_executor([&](const NodeTaskDesc& t) {
        if (t.info.node == 7) typed_runs.fetch_add(1);
      });
    }
    std::shared_ptr<const SpawnSeam> seam = impl;
    EXPECT_EQ(seam->has_typed_spawn(), kind == SchedulerKind::Custom);
    EXPECT_EQ(seam->group_for(std::nullopt), 0u);
    std::atomic<int> boxed_runs{0};
    TaskMeta meta{1, 2, 3, false};
    seam->spawn_with_meta(0, kNormal, meta, [&] { boxed_runs.fetch_add(1); });
    seam->spawn_with_meta(0, kHigh, std::nullopt, [&] { boxed_runs.fetch_add(1); });
    // Both jobs hold a reference to `boxed_runs`, a local of this loop round, so the round must
    // not end before they have run.
    EXPECT_TRUE(wait_for([&] { return boxed_runs.load() == 2; }));
    if (seam->has_typed_spawn()) {
      NodeTaskDesc task;
      task.info.node = 7;
      task.info.count = 1;
      seam->spawn_node(0, kNormal, task);
      EXPECT_TRUE(wait_for([&] { return typed_runs.load() == 1; }));
    } else {
      EXPECT_THROW(seam->spawn_node(0, kNormal, NodeTaskDesc{}), FatalError);
    }
    impl->shutdown();
  }
}

// A task spawned behind from a worker runs after the tasks that worker queued later the usual
// way: the pool's own slot and queues come before its shared queue, and the custom scheduler
// serves its last level after every other one.
TEST(SpawnSeam, SpawnBehindRunsAfterWhatTheWorkerQueued) {
  for (const SchedulerKind kind :
       {SchedulerKind::WorkStealing, SchedulerKind::Fifo, SchedulerKind::Custom}) {
    SCOPED_TRACE(static_cast<int>(kind));
    SchedulerConfig config = config_for(kind);
    // With a second worker, the task spawned behind could start there while the first worker is
    // still queueing the others, and the order would prove nothing.
    config.workers = 1;
    config.affinity = WorkerAffinityConfig::from_worker_specs({}, 1);
    auto impl = std::make_shared<SchedulerImpl>(create_scheduler(config));
    const SpawnSeam& seam = *impl;
    std::mutex mutex;
    std::vector<int> order;
    const auto note = [&](int v) {
      std::lock_guard lock(mutex);
      order.push_back(v);
    };
    // The three spawns come from inside a task, so they take the worker's own path and not the
    // outside spawner's. The one to run last is queued first: plain arrival order would give 1, 2,
    // 3 and fail the test.
    seam.spawn_with_meta(0, kNormal, std::nullopt, [&] {
      seam.spawn_behind(0, TaskMeta{0, 1, 2, false}, [&] { note(1); });
      seam.spawn_with_meta(0, kNormal, std::nullopt, [&] { note(2); });
      seam.spawn_with_meta(0, kHigh, std::nullopt, [&] { note(3); });
    });
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard lock(mutex);
      return order.size() == 3;
    }));
    std::lock_guard lock(mutex);
    // Only the last place is checked, since the order of 2 and 3 depends on the kind: in the
    // pool's slot 3 displaces 2 and runs first, while first-in-first-out order runs 2 first.
    EXPECT_EQ(order.back(), 1);
    impl->shutdown();
  }
}

// The double keeps every job until the test runs it, in the order the test picks, and
// answers `group_for` from its table.
TEST(SpawnSeamDouble, QueuesJobsForTheTestToRunInAnyOrder) {
  SpawnSeamDouble seam(true);
  const auto range = worker_range::WorkerRangeSpec::of_range(worker_range::WorkerRange{2, 4});
  seam.set_group(range, 5);
  EXPECT_EQ(seam.group_for(range), 5u);
  // The table is searched by equality, so a count of 2 does not match the listed range and falls
  // back to 0.
  EXPECT_EQ(seam.group_for(worker_range::WorkerRangeSpec::of_count(2)), 0u);
  EXPECT_EQ(seam.group_for(std::nullopt), 0u);
  EXPECT_TRUE(seam.has_typed_spawn());
  EXPECT_FALSE(SpawnSeamDouble().has_typed_spawn());

  std::vector<int> ran;
  const SpawnSeam& s = seam;
  s.spawn_with_meta(1, 0, TaskMeta{0, 0, 1, true}, [&] { ran.push_back(1); });
  NodeTaskDesc typed;
  typed.info.node = 9;
  s.spawn_node(3, 2, typed);
  s.spawn_with_meta(2, 1, std::nullopt, [&] { ran.push_back(2); });
  ASSERT_EQ(seam.pending(), 3u);
  s.spawn_behind(4, TaskMeta{1, 2, 3, false}, [&] { ran.push_back(3); });
  // Jobs are taken from the back, at positions 3, 2 and 1, because each `take` shifts the later
  // jobs down by one.
  auto behind = seam.take(3);
  ASSERT_TRUE(behind);
  EXPECT_TRUE(behind->behind);
  EXPECT_EQ(behind->group, 4u);
  EXPECT_EQ(behind->meta, (TaskMeta{1, 2, 3, false}));
  std::get<task::BoxedNodeTask>(behind->task)();

  auto last = seam.take(2);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->is_typed());
  EXPECT_FALSE(last->behind);
  EXPECT_EQ(last->group, 2u);
  std::get<task::BoxedNodeTask>(last->task)();
  auto middle = seam.take(1);
  ASSERT_TRUE(middle);
  ASSERT_TRUE(middle->is_typed());
  EXPECT_EQ(middle->typed().info.node, 9);
  EXPECT_EQ(middle->priority, 2);
  auto rest = seam.take_all();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].meta, (TaskMeta{0, 0, 1, true}));
  std::get<task::BoxedNodeTask>(rest[0].task)();
  // The typed job leaves no entry: it is only a description, with nothing to call.
  EXPECT_EQ(ran, (std::vector<int>{3, 2, 1}));
  EXPECT_FALSE(seam.take());
}

}  // namespace
}  // namespace korva::scheduler
