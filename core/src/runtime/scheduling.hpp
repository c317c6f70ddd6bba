// Dispatch: turns ready task records into scheduler tasks through the spawn seam, as typed
// `NodeTaskDesc`s when the scheduler takes them and nothing forces the boxed form (prepared
// arguments, a replaced function, a post node), else as a boxed node task that carries a
// clone of the runtime handle (every task on the pool scheduler). The other half runs on the
// workers: the node executor that the custom scheduler calls with typed tasks, and the boxed
// node task; both drop a task whose slot generation moved on and run the continuation that
// execution hands back on the same thread. Callers: resolution threads (`dispatch_nodes`),
// worker-side successor resolution and the post-node run (`send_to_scheduler`), the runtime
// builder (`make_node_executor`).
//
// Dispatch never stamps a generation: producers stamp a record when it becomes ready, and a
// stamp taken at dispatch would let an old stream's completion pass as fresh.
//
// The node executor holds a plain `SharedData*`: the state outlives the scheduler's explicit
// shutdown (the state shuts its scheduler down before any member goes, and the custom
// scheduler's shutdown joins every worker), so no weak reference is upgraded per task: an
// upgrade and release cost 13, 73 and 210 ns per task with 1, 4 and 8 workers sharing the
// count, against about 1 ns for the load (bench_task_path). A boxed task keeps its own
// runtime clone: the pool's termination does not wait for a task that is running.
//
// Giving back: a task made ready by its first predecessor (a targeted decrement) waits on its
// worker for the others. With every worker holding such a task while the results it waits for
// are queued behind it, the run would stall (one pool worker, a one-to-one join of two initial
// nodes). A worker-side wait that reaches its park phase therefore hands the task back, boxed in
// the same recycled storage (a typed task's executor holds no handle: its re-spawned task runs
// against the same `SharedData*`, valid while the custom scheduler can run it).
//
// Boxed state lives in recycled storage (`scheduler::Recycler`); the task is an 8-byte owning
// pointer inside the small buffer of `std::move_only_function`, so a boxed spawn allocates
// nothing once the recycler is warm (bench_task_path: 0 allocations per pool task, steady
// state). Dispatch takes no lock: generations and stream ids are
// atomic loads, the node cache and the post nodes are immutable, the argument buffer is per
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/func_reg.hpp"
#include "runtime/korva_rt.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/task_execution.hpp"
#include "runtime/thread_locals.hpp"
#include "scheduler/custom_scheduler/task.hpp"
#include "task/node_info.hpp"

namespace korva::scheduling {

// Task id of dispatch's own record row (the pseudo task "Preparation").
inline constexpr std::uint16_t kPreparationTaskId = 65534;

// Hands `tasks` to the scheduler with no prepared arguments, timing the step as
// "Preparation" on `timing_slot` (an empty list too) and recording one row for it with
// `worker` as its worker: without `record_stream` when the list is not empty, with it when a
// task's slot holds that stream (an empty dispatch has no step worth a row).
void dispatch_nodes(const runtime::KorvaRt& rt, const runtime::TaskCtx& ctx,
                    std::span<const task::NodeInfo> tasks, std::uint64_t worker,
                    std::uint64_t timing_slot);

// Spawns every task of `tasks`; `args[i]` (at least one entry per task) holds task i's
// prepared arguments, `functions` (when given, one entry per task) a function replacing the
// node's. A post task names its function through the registry: an unregistered name is the
// fatal error "Post-node function '{}' not found in registry".
void send_to_scheduler(const task_execution::Runner& run, const runtime::TaskCtx& ctx,
                       std::span<const task::NodeInfo> tasks, thread_locals::ArgLists& args,
                       const std::vector<std::optional<func_reg::NodeFn>>* functions);

// Runs the graph's post nodes once, one after the other, in the post-node slot (`slots` +
// `system_threads`): each post node's instances go to the scheduler in one call with their
// arguments collected now (the shutdown flag is set, so a missing predecessor result yields
// nothing instead of being waited for), and the next post node is dispatched only when all
// instances of this one have results; the presence check sleeps 10 ms between looks. Nothing
// without a post-node list.
void schedule_post_nodes(const runtime::KorvaRt& rt);

// Runs `task` and the continuations it hands back on this worker, dropping each one whose
// generation is stale ("Stale task dropped: ..."). `prepared` and `mode` go to the first task
// only. A task whose argument wait reaches its park phase is handed back: re-spawned boxed
// behind everything queued (`SpawnSeam::spawn_behind`), with the same record, function and
// enqueue time, its arguments dropped, a bulk task from its first instance not run.
void run_task_chain(const task_execution::Runner& run, func_reg::NodeFn function,
                    task::NodeInfo task, std::optional<std::vector<CmTypes>> prepared,
                    unsigned __int128 enqueue_ns, task_execution::RunMode mode = {true, false, 0});

// Nanoseconds since the run's start on the monotonic clock, the time base of record rows and
// enqueue times; 0 for a reading that does not come after the start.
unsigned __int128 nanos_since_start(const runtime::Telemetry& t) noexcept;

// Whether task `t` writes rows to the recorder: without `record_stream` always, with it only
// when its slot holds that stream. A post task's slot row indexes no per-slot table, so it is
// recorded exactly without `record_stream`. Dispatch puts it in the task's meta; execution
// asks it again before it writes the task's row.
bool records_task(const runtime::TaskCtx& ctx, const task::NodeInfo& t) noexcept;

// The executor of typed tasks for the custom scheduler; `data` must stay valid until the
// scheduler has been shut down.
custom_scheduler::NodeExecutor make_node_executor(runtime::SharedData* data);

}  // namespace korva::scheduling
