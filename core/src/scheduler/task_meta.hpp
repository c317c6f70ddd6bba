// The two small records that both schedulers and the scheduler facade share: the front
// end's choice of scheduler, and the metadata the runtime's dispatch passes with every boxed
// node task so the scheduler can write a task record for it.
#pragma once

#include <cstdint>

namespace korva::scheduler {

// The scheduler to build. Every value other than `Fifo` and `WorkStealing` builds the
// custom scheduler.
enum class SchedulerKind : std::uint8_t {
  Fifo = 0,          // pool scheduler, first-in-first-out spawn
  WorkStealing = 1,  // pool scheduler, plain work-stealing spawn
  Custom = 2,        // custom priority scheduler with worker groups
};

// The kind the command line asks for: `--fifo` wins over `--custom`; neither gives
// `WorkStealing`.
SchedulerKind scheduler_kind_from_options(bool fifo, bool custom) noexcept;

// True when `kind` builds the pool scheduler (0 or 1), false for the custom scheduler.
bool is_pool_kind(SchedulerKind kind) noexcept;

// Optional metadata of a boxed spawn; an absent meta means all zero and nothing recorded.
struct TaskMeta {
  std::uint64_t slot = 0;     // slot of the stream the task serves
  std::uint64_t index = 0;    // first instance index the task runs
  std::uint16_t node_id = 0;  // node whose instance runs (CSV column task_id)
  bool record = false;        // write a task record when the scheduler holds a recorder

  friend bool operator==(const TaskMeta&, const TaskMeta&) = default;
};

}  // namespace korva::scheduler
