// Task execution: runs one node task on the thread that took it from the scheduler (a single
// instance, or a range of instances of one node), fills its arguments from the node's
// template, calls the node function, stores the result when a successor or the run reads
// it, writes the task's queue-wait row and timing entry, and hands the finished task on:
// either this worker resolves the successors itself (`worker_resolve_successors`) or the task
// record goes to the resolution threads over the completion queue. Callers: the node executor
// and the boxed node task (runtime/scheduling), which run the continuation handed back here
// on the same thread.
//
// Generations: a task re-reads its slot's generation after its arguments are collected and
// before it stores its result; a task whose slot moved on stores, times and reports nothing
// (the slot's counters were reset by recycling, and its cells may already hold the next
// stream's values). Post-node tasks are never stale.
//
// Memory ordering of the completion protocol (the slot counters of runtime/shared_data):
// `processing_count` is raised (seq_cst) before any counter work of a worker-side resolution
// and lowered (seq_cst) after its dispatches; `needs_check` is then stored with release, so
// the slot check that swaps it to 0 sees every counter change of the resolution. Lowering
// first and marking second: a mark set before the lowering could be swapped away by a check
// that still sees `processing_count` at 1, and the slot would never be looked at again.
//
// Steady state allocates nothing: argument lists are per-thread (ARG_BUF, the per-node
// template copies), ready records live in WORKER_BUFS, and results of the 14 scalar kinds and
// None are held inline by the result map. A timed task whose node name is longer than
// `time_buffer::TaskName::kInlineBytes` (28 bytes) costs one malloc per timing entry.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/func_reg.hpp"
#include "korva/types/cm_types.hpp"
#include "runtime/korva_rt.hpp"
#include "runtime/shared_data.hpp"
#include "task/node_info.hpp"

namespace korva::task_execution {

// The state a task runs against: the shared state and, when the caller holds one, a runtime
// handle that boxed spawns clone (boxed tasks hold one; the typed executor on the custom
// scheduler does not, and spawns only typed tasks).
struct Runner {
  runtime::SharedData& data;
  const runtime::KorvaRt* handle = nullptr;
};

// How a task runs. On a worker (`give_back`), a wait for an argument that reaches its park
// phase ends the run without a result: the task is handed back to be re-queued behind
// everything queued, its collected arguments dropped. `resumed`: the task was handed back
// before (a single task does not write its queue-wait row again); `first`: the first instance
// a bulk task has not run yet (the ones before it ran already).
struct RunMode {
  bool give_back = false;
  bool resumed = false;
  std::uint64_t first = 0;
};

// Task id of a task's queue-wait row: 65535 - 3 x node, wrapping in 16 bits (node 2: 65529).
constexpr std::uint16_t queue_wait_task_id(std::uint16_t node) noexcept {
  return static_cast<std::uint16_t>(65535u - 3u * node);
}

// Runs a single-instance task (count 0 or 1). `prepared`: argument values collected before
// dispatch (post nodes); `enqueue_ns`: when dispatch queued the task, in nanoseconds since
// the run's start. Writes the continuation that the caller runs next, or nothing. Returns
// true when the task was handed back (see `RunMode`): nothing stored, timed or reported.
bool execute_single_task(std::optional<task::NodeInfo>& continuation, const Runner& run,
                         const runtime::TaskCtx& ctx, func_reg::NodeFn function,
                         const task::NodeInfo& task, std::optional<std::vector<CmTypes>> prepared,
                         unsigned __int128 enqueue_ns, RunMode mode = {});

// Runs instances index .. index + count - 1 (count at least 2), through the node's bulk entry
// point when it has one and no successor reads its results, else one call per instance; then
// resolves the successors on this worker. No queue-wait row, no timing entry. Starts at
// instance `mode.first` when it is above `task.index`. Returns the first instance not run when
// the task was handed back (successors are resolved once, by the run that ends the range).
std::optional<std::uint64_t> execute_bulk_task(std::optional<task::NodeInfo>& continuation,
                                               const Runner& run, const runtime::TaskCtx& ctx,
                                               func_reg::NodeFn function,
                                               const task::NodeInfo& task, RunMode mode = {});

// Counts a finished task off its slot, counts its successors' dependencies down and
// dispatches the successor instances that became ready, keeping the last one as the
// continuation with `inline_continuation` when its worker group is 0 or this worker's.
void worker_resolve_successors(std::optional<task::NodeInfo>& continuation, const Runner& run,
                               const runtime::TaskCtx& ctx, const task::NodeInfo& task);

// Sends a finished task's record to the resolution threads, waiting while the completion
// queue is full; gives the record up once the runtime shuts down (nobody drains the queue
// then) or the queue is closed.
void send_completion(const runtime::SharedData& data, const task::NodeInfo& task);

}  // namespace korva::task_execution
