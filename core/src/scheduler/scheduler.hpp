// The scheduler facade: `SchedulerImpl` is the one scheduler value of a run, wrapping either
// the pool scheduler (kinds `Fifo` and `WorkStealing`) or the custom priority scheduler (every
// other kind). The front end fills a `SchedulerConfig` and calls `create_scheduler` once at
// start-up. It is the run's `SpawnSeam`: graph compilation takes every node's worker group
// from `group_for`; the runtime's builder takes over the core layout and worker count and installs
// the node executor on the custom scheduler (`custom()`); dispatch spawns typed tasks
// (`spawn_node`, only when `has_typed_spawn`) or boxed ones (`spawn_with_meta`); the state dump
// reads the counters; the front end writes the task-record CSV and calls `shutdown` before the
// process ends.
//
// Read-only after creation and shared across threads; every operation may be called from any
// thread at the same time, `shutdown` included.
//
// Shutdown: the custom scheduler stops and joins its workers and releases its queued jobs; the
// pool scheduler is terminated (its threads finish the task they run and leave; its queues,
// and the tasks still in them, are released when the last thread has left). A spawn after
// shutdown releases its task at once on both. For the pool, spawns pass a gate so that the
// pool is never released while a spawn is still pushing into it.
//
// Memory ordering of the pool's spawn gate: a spawner increments its thread's stripe counter,
// then reads `closed_` (both sequentially consistent); `shutdown` stores `closed_`, then
// waits until every stripe reads 0 (all sequentially consistent; the spawners' decrements are
// releases, so a stripe read as 0 also shows the spawn's pushes done). In the single total
// order a spawner either sees the gate closed or is seen by `shutdown`, which then waits for
// it to leave; an acquire read of the stripes would not be bound by that order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graph/worker_groups.hpp"
#include "graph/worker_range.hpp"
#include "scheduler/async_recorder.hpp"
#include "scheduler/core_alloc.hpp"
#include "scheduler/custom_scheduler/custom_scheduler.hpp"
#include "scheduler/pool_scheduler.hpp"
#include "scheduler/spawn_seam.hpp"
#include "scheduler/task_meta.hpp"
#include "scheduler/worker_affinity.hpp"
#include "support/clock.hpp"
#include "task/node_info.hpp"

namespace korva::scheduler {

using custom_scheduler::NodeExecutor;
using custom_scheduler::NodeTaskDesc;

// Everything `create_scheduler` needs, taken by value.
struct SchedulerConfig {
  std::optional<WorkerAffinityConfig> affinity;  // worker groups from the nodes' worker ranges
  clock::TimePoint start_time{};                 // the run's start instant
  std::uint64_t core_offset = 0;                 // first core the division may use
  std::uint64_t workers = 0;                     // requested worker threads, at least 1
  std::shared_ptr<async_recorder::AsyncRecorder> recorder;  // the front end's, with --record
  std::uint64_t system_threads = 0;                         // requested resolution threads
  std::uint64_t receiver_threads = 0;                       // requested receiver threads
  bool record = false;                                      // task recording on
  SchedulerKind kind = SchedulerKind::WorkStealing;
};

class SchedulerImpl final : public SpawnSeam {
 public:
  explicit SchedulerImpl(PoolScheduler pool);
  explicit SchedulerImpl(custom_scheduler::CustomScheduler custom);
  SchedulerImpl(SchedulerImpl&&) noexcept;
  SchedulerImpl& operator=(SchedulerImpl&&) noexcept;
  // Runs `shutdown`.
  ~SchedulerImpl() override;

  // True exactly for the custom scheduler.
  bool has_typed_spawn() const noexcept override;

  // Queues a typed node task (custom scheduler). On the pool scheduler this is the fatal error
  // "spawn_node requires has_typed_spawn() == true".
  void spawn_node(std::uint64_t group, std::uint8_t priority, NodeTaskDesc task) const override;

  // Queues a boxed node task: on the pool with the meta only (group and priority ignored), on
  // the custom scheduler in `group`'s set at `priority`'s level (group 0 or an unknown one: the
  // global set).
  void spawn_with_meta(std::uint64_t group, std::uint8_t priority, std::optional<TaskMeta> meta,
                       task::BoxedNodeTask task) const override;

  // Queues a boxed node task behind everything queued: on the pool into the shared queue, also
  // from a pool thread (its own queues are served first, so a task pushed there would be the
  // next it takes); on the custom scheduler at `group`'s last level.
  void spawn_behind(std::uint64_t group, std::optional<TaskMeta> meta,
                    task::BoxedNodeTask task) const override;

  // The worker group of a node's worker set: the custom scheduler's affinity groups (0 when it
  // keeps none); always 0 on the pool.
  std::uint64_t group_for(const std::optional<worker_range::WorkerRangeSpec>& spec) const override;

  std::optional<core_alloc::CoreId> main_core() const noexcept;
  std::uint64_t num_workers() const noexcept;
  std::uint64_t system_core_start() const noexcept;
  std::uint64_t system_threads() const noexcept;
  std::uint64_t receiver_core_start() const noexcept;
  std::uint64_t receiver_threads() const noexcept;
  // The sorted, distinct cores that the worker threads pin to and set as `WORKER_ID`: pool
  // threads, or custom workers of every group. The report's utilisation runs over them.
  const std::vector<std::uint64_t>& worker_cores() const noexcept;
  // Approximate live values; after shutdown, the pool's are those of the moment it stopped.
  std::uint64_t total_spawned() const noexcept;
  std::uint64_t total_completed() const noexcept;
  // True when every task spawned so far has finished running (also after shutdown). Meant for
  // a caller that knows nothing but the scheduler's own tasks can spawn any more: then a
  // true answer stays true. The completion counts are read before the spawn counts, each sum
  // with acquire loads; a task is counted as spawned before it is published and as completed
  // after it has run, and a task's own spawns happen before its completion. So a completion
  // seen implies its spawn seen, and equal sums mean that no task counted in them was queued
  // or running at the moment the completions were read; a task spawned by a running one is
  // caught through its parent.
  bool idle() const noexcept;

  // Writes the task-record CSV to `path` when the scheduler holds a recorder. Failures are
  // logged and otherwise ignored.
  void write_record(const std::string& path) const;

  // Stops the scheduler (see the top of this file). Never joins the calling thread; a second
  // call returns at once.
  void shutdown();

  // The custom scheduler, or null for the pool (the runtime builder installs its executor).
  const custom_scheduler::CustomScheduler* custom() const noexcept;
  // The pool scheduler, or null for the custom one or after shutdown.
  const PoolScheduler* pool() const noexcept;

  struct PoolSide;

 private:
  std::variant<std::unique_ptr<PoolSide>, custom_scheduler::CustomScheduler> impl_;
};

// Builds the scheduler `config.kind` names: kinds 0 and 1 the pool scheduler (the affinity
// configuration is released unread), any other value the custom scheduler. A worker count of
// 0 is the fatal error "worker count must be at least 1": no job would ever run.
SchedulerImpl create_scheduler(SchedulerConfig config);

}  // namespace korva::scheduler
