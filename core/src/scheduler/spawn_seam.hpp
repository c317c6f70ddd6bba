// `SpawnSeam`: what the runtime needs of a scheduler to hand it node tasks, and what graph
// compilation needs of it (`group_for`, also asked for post nodes at run time). The scheduler
// facade (`SchedulerImpl`) implements it for a run; runtime tests implement it with the
// queueing double beside this header and run the queued jobs themselves, in any order, on
// the test's thread. The runtime state keeps one seam for every spawn and keeps the facade
// apart for what only a real scheduler has (core division, executor, counters, shutdown).
//
// Every operation may be called from any thread at once.
#pragma once

#include <cstdint>
#include <optional>

#include "graph/worker_groups.hpp"
#include "scheduler/custom_scheduler/task.hpp"
#include "scheduler/task_meta.hpp"
#include "task/node_info.hpp"

namespace korva::scheduler {

class SpawnSeam : public worker_groups::WorkerGroupSource {
 public:
  // True when `spawn_node` takes typed tasks; otherwise dispatch spawns boxed ones.
  virtual bool has_typed_spawn() const noexcept = 0;

  // Queues a typed node task in `group`'s set at `priority`'s level. Only when
  // `has_typed_spawn`.
  virtual void spawn_node(std::uint64_t group, std::uint8_t priority,
                          custom_scheduler::NodeTaskDesc task) const = 0;

  // Queues a boxed node task; the meta (when present) names it in task records.
  virtual void spawn_with_meta(std::uint64_t group, std::uint8_t priority,
                               std::optional<TaskMeta> meta, task::BoxedNodeTask task) const = 0;

  // Queues a boxed node task behind every task already queued where `group`'s workers look,
  // also when called from one of those workers: a task handed back by a worker that cannot
  // finish it yet must not be the next thing that worker takes.
  virtual void spawn_behind(std::uint64_t group, std::optional<TaskMeta> meta,
                            task::BoxedNodeTask task) const = 0;

 protected:
  SpawnSeam() = default;
  SpawnSeam(const SpawnSeam&) = default;
  SpawnSeam& operator=(const SpawnSeam&) = default;
};

}  // namespace korva::scheduler
