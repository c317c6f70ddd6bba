// The pool scheduler: runs the runtime's boxed node tasks on the work-stealing thread pool,
// one pool thread per worker core of the core division. It is the `Pool` variant of the
// scheduler facade, built for the kinds `Fifo` and `WorkStealing`; it has no worker groups and
// no priorities. It divides the cores once (`create_threadpool`), pins every pool thread to
// its worker core as the thread starts, hands each thread its task-record channel, gives
// every task a job id (on a recording scheduler: only a record shows it), times every task
// whose meta asks for a record against the run's start instant and writes that record, and
// counts spawned and completed tasks.
//
// Users: the scheduler facade (construction, spawns, accessors); the runtime's dispatch spawns
// through the facade from resolution threads and from pool threads.
//
// Memory ordering:
//   - `next_job_id`: one sequentially consistent fetch-and-add per spawn, by any spawning
//     thread, on a scheduler that records (its value is then `total_spawned`). Without a
//     recorder no job id is ever seen: every task gets 0 and `total_spawned` sums the pool's
//     spawn counters (one per pool thread, written only by it, and one shared counter for
//     outside spawners), each incremented before its task is queued.
//   - completed tasks: the pool's counts of the tasks it has run (see `ThreadPool`): one
//     counter per pool thread, written only by its thread after the task (a release store of
//     the incremented value, no locked instruction) and summed with acquire loads: a reader
//     that sees a task counted also sees what the task did.
//   - `start_time`: written once before any pool thread exists, read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "scheduler/async_recorder.hpp"
#include "scheduler/core_alloc.hpp"
#include "scheduler/task_meta.hpp"
#include "scheduler/thread_pool.hpp"
#include "support/clock.hpp"
#include "task/node_info.hpp"

namespace korva::scheduler {

inline constexpr std::string_view kSchedulerTarget = "korva_core::scheduler";

// The part of the core division that the pool scheduler reports.
struct PoolLayout {
  std::optional<core_alloc::CoreId> main_core;
  std::uint64_t system_core_start = 0;
  std::uint64_t system_threads = 0;
  std::uint64_t receiver_core_start = 0;
  std::uint64_t receiver_threads = 0;
  std::uint64_t worker_core_start = 0;
  std::vector<std::uint64_t> worker_cores;  // sorted, distinct

  friend bool operator==(const PoolLayout&, const PoolLayout&) = default;
};

struct StartedPool {
  PoolLayout layout;
  std::shared_ptr<ThreadPool> pool;
};

// Divides the cores, logs the division (INFO "core allocation", DEBUG "worker core
// assignment" per worker) and starts one pool thread per worker core. Each thread, before
// its first task, pins itself to its core (a refused pin is ignored), sets `WORKER_ID` to
// the core and `WORKER_INDEX` to its index, and takes record channel core -
// `system_core_start` of `recorder` when that channel exists. `keep_alive` is held by the
// pool until its last thread has ended. A pool that cannot be started is a fatal error.
StartedPool create_threadpool(std::uint64_t core_offset, std::uint64_t workers,
                              std::uint64_t receiver_threads, std::uint64_t system_threads,
                              std::shared_ptr<async_recorder::AsyncRecorder> recorder,
                              std::shared_ptr<const void> keep_alive = {});

class PoolScheduler {
 public:
  // With `record` on, uses `recorder` or, when none is given, creates one with `workers` +
  // `system_threads` + `receiver_threads` channels; with `record` off, releases `recorder`
  // and records nothing.
  PoolScheduler(SchedulerKind kind, std::uint64_t core_offset, std::uint64_t workers, bool record,
                std::shared_ptr<async_recorder::AsyncRecorder> recorder,
                clock::TimePoint start_time, std::uint64_t system_threads,
                std::uint64_t receiver_threads);

  PoolScheduler(PoolScheduler&&) noexcept = default;
  PoolScheduler& operator=(PoolScheduler&&) noexcept = default;
  PoolScheduler(const PoolScheduler&) = delete;
  PoolScheduler& operator=(const PoolScheduler&) = delete;
  // Tells the pool to terminate and returns without waiting: a running task finishes on its
  // thread (its counters stay valid), queued tasks are dropped unrun.
  ~PoolScheduler();

  // Queues `task` and returns at once. From one of this scheduler's pool threads the task
  // goes onto that thread's own queue (newest first in `WorkStealing`, spawn order in
  // `Fifo`); from any other thread into the shared queue, in arrival order. An absent meta
  // counts as slot 0, index 0, node 0, no record.
  void spawn_task_with_meta(std::optional<TaskMeta> meta, task::BoxedNodeTask task);

  // Queues `task` into the shared queue from any thread, pool threads included, so that it
  // runs after every task queued so far on the calling thread.
  void spawn_task_behind(std::optional<TaskMeta> meta, task::BoxedNodeTask task);

  const std::optional<core_alloc::CoreId>& main_core() const noexcept { return main_core_; }
  std::uint64_t num_workers() const noexcept;
  std::uint64_t system_core_start() const noexcept { return system_core_start_; }
  std::uint64_t system_threads() const noexcept { return system_threads_; }
  std::uint64_t receiver_core_start() const noexcept { return receiver_core_start_; }
  std::uint64_t receiver_threads() const noexcept { return receiver_threads_; }
  // The cores the pool threads pin to, sorted and distinct.
  const std::vector<std::uint64_t>& worker_cores() const noexcept { return worker_cores_; }
  std::uint64_t total_spawned() const noexcept;
  std::uint64_t total_completed() const noexcept;
  // True when every task handed to the pool so far has run (see `SchedulerImpl::idle`).
  bool idle() const noexcept;
  const std::shared_ptr<async_recorder::AsyncRecorder>& recorder() const noexcept {
    return recorder_;
  }
  SchedulerKind kind() const noexcept { return kind_; }
  clock::TimePoint start_time() const noexcept;

  struct Shared;

 private:
  std::uint64_t take_job_id() noexcept;

  std::optional<core_alloc::CoreId> main_core_;
  std::shared_ptr<ThreadPool> pool_;
  // Job counter and start instant; the pool keeps it alive for as long as a task can still
  // run or be dropped.
  std::shared_ptr<Shared> shared_;
  std::uint64_t system_core_start_ = 0;
  std::uint64_t system_threads_ = 0;
  std::uint64_t receiver_core_start_ = 0;
  std::uint64_t receiver_threads_ = 0;
  std::vector<std::uint64_t> worker_cores_;
  std::shared_ptr<async_recorder::AsyncRecorder> recorder_;
  SchedulerKind kind_ = SchedulerKind::WorkStealing;
};

// Nanoseconds from `start` to `now`; 0 when `now` is earlier.
unsigned __int128 nanos_since(clock::TimePoint start, clock::TimePoint now) noexcept;

}  // namespace korva::scheduler
