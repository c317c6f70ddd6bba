// The custom lock-free priority scheduler (kind `Custom`): runs ready node tasks on pinned
// "worker-{}" threads, ordered by the node's priority byte (0 high, 1 normal, 2 low), with
// worker groups for nodes limited to a worker range. Every group owns three unbounded
// channels (one per level); group 0 is the global group, whose set every worker serves after
// its own levels 0 and 1 and before its own level 2.
//
// Users: the scheduler facade holds it by value and forwards the runtime's spawns (typed
// `spawn_node` from dispatch, boxed spawns for everything else), the runtime builder's
// `set_node_executor`, the front end's `write_record`, and `shutdown` at the end of the run.
// `CustomSchedulerBuilder::build` makes it.
//
// Spawning takes no lock: a job id from one relaxed fetch-and-add, a push into the channel
// (no allocation for a typed job; the boxed task is moved in), and a wake-up of one sleeping
// worker of that set when there is one.
//
// Shutdown, and spawns that race with it: `shutdown` stores the flag (sequentially
// consistent), wakes and joins the workers, then releases every queued job unrun. A spawn
// pushes its job and then reads the flag (sequentially consistent); seeing it set, it takes
// back everything queued on that set and releases it. In the single total order either the
// spawn sees the flag or `shutdown`'s final drain sees the job, so no job queued at or after
// shutdown stays queued, and queued boxed tasks that hold the runtime cannot keep it alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/core_alloc.hpp"
#include "scheduler/custom_scheduler/builder.hpp"
#include "scheduler/custom_scheduler/channels.hpp"
#include "scheduler/custom_scheduler/task.hpp"
#include "scheduler/custom_scheduler/worker.hpp"
#include "scheduler/task_meta.hpp"
#include "scheduler/worker_affinity.hpp"

namespace korva::custom_scheduler {

inline constexpr std::string_view kTarget = "korva_core::custom_scheduler";

class CustomScheduler {
 public:
  CustomScheduler(CustomScheduler&&) noexcept = default;
  CustomScheduler& operator=(CustomScheduler&& other) noexcept;
  CustomScheduler(const CustomScheduler&) = delete;
  CustomScheduler& operator=(const CustomScheduler&) = delete;
  // Runs `shutdown`, then releases the shared state (with it the queued jobs), the groups and
  // the affinity configuration.
  ~CustomScheduler();

  // Queues a typed node task for `group` at the level of `priority`; `task.job_id` is
  // overwritten with the next job id. Group 0, or a group this scheduler does not know, goes
  // to the global set.
  void spawn_node(std::uint64_t group, std::uint8_t priority, NodeTaskDesc task) const;

  // Queues a boxed task in the global set. The job keeps slot, index and node id of `meta`
  // only when the meta is present and its record flag is set.
  void spawn_with_meta_priority(std::uint8_t priority, std::optional<scheduler::TaskMeta> meta,
                                BoxedTask task) const;

  // Queues a boxed task for `group`; group 0, or one this scheduler does not know, is
  // `spawn_with_meta_priority`.
  void spawn_with_meta_in_group(std::uint64_t group, std::uint8_t priority,
                                std::optional<scheduler::TaskMeta> meta, BoxedTask task) const;

  // Installs the node executor once; a second one is released with the WARN "node executor
  // already installed; ignoring" and the first stays.
  void set_node_executor(NodeExecutor executor) const;

  // Writes the task-record CSV when the scheduler holds a recorder; a failure is logged
  // (WARN "failed to write scheduler records") and otherwise ignored.
  void write_record(const std::string& path) const;

  // Stops and joins the workers (a worker that calls it is detached instead: a thread cannot
  // join itself), then releases every queued job unrun. A second call returns at once. Safe
  // to call while other threads spawn.
  void shutdown();

  const std::optional<core_alloc::CoreId>& main_core() const noexcept { return main_core_; }
  const std::optional<scheduler::WorkerAffinityConfig>& affinity() const noexcept {
    return affinity_;
  }
  std::uint64_t system_core_start() const noexcept { return system_core_start_; }
  std::uint64_t system_threads() const noexcept { return system_threads_; }
  std::uint64_t receiver_core_start() const noexcept { return receiver_core_start_; }
  std::uint64_t receiver_threads() const noexcept { return receiver_threads_; }
  std::uint64_t num_workers() const noexcept { return num_workers_; }
  // The cores the workers pin to, sorted and distinct, over every group.
  const std::vector<std::uint64_t>& worker_cores() const noexcept { return worker_cores_; }
  std::uint64_t total_spawned() const noexcept { return shared_->total_spawned(); }
  std::uint64_t total_completed() const noexcept { return shared_->total_completed(); }
  // True when every job spawned so far has run or was dropped (see `SchedulerImpl::idle`):
  // the completions are read first, with acquire.
  bool idle() const noexcept {
    const std::uint64_t completed = shared_->total_completed();
    return shared_->total_spawned() == completed;
  }

  const std::vector<WorkerGroup>& worker_groups() const noexcept { return worker_groups_; }
  const std::shared_ptr<SharedWorkerState>& shared() const noexcept { return shared_; }

 private:
  friend struct CustomSchedulerBuilder;
  CustomScheduler(std::shared_ptr<SharedWorkerState> shared, std::vector<WorkerGroup> worker_groups,
                  std::optional<scheduler::WorkerAffinityConfig> affinity,
                  const core_alloc::CoreAllocation& allocation);

  // Queues the job that `make()` builds in its slot, then takes it back when shut down.
  template <class Make>
  void send(ChannelSet& set, std::uint8_t priority, Make&& make) const;
  // Both boxed spawns: the task is moved once, into its job.
  void spawn_boxed(std::uint64_t group, std::uint8_t priority,
                   const std::optional<scheduler::TaskMeta>& meta, BoxedTask&& task) const;

  std::shared_ptr<SharedWorkerState> shared_;
  std::vector<WorkerGroup> worker_groups_;
  std::optional<scheduler::WorkerAffinityConfig> affinity_;
  std::optional<core_alloc::CoreId> main_core_;
  std::uint64_t system_core_start_ = 0;
  std::uint64_t system_threads_ = 0;
  std::uint64_t receiver_core_start_ = 0;
  std::uint64_t receiver_threads_ = 0;
  std::uint64_t num_workers_ = 0;
  std::vector<std::uint64_t> worker_cores_;
};

}  // namespace korva::custom_scheduler
