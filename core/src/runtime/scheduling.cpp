/*
 * Hands node tasks to the scheduler and runs them when their turn comes. A batch enters through
 * dispatch_nodes or schedule_post_nodes, and send_to_scheduler spawns each task either as a plain
 * descriptor or as a boxed closure with its own state. Descriptors run through the executor from
 * make_node_executor, and both routes end in run_task_chain. That loop carries on with a successor
 * on the same thread, or puts the task back behind the queue when execution asks for it. Post
 * nodes go out one node at a time, and the sender waits for their results in the result map.
 */
#include "runtime/scheduling.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "runtime/arg_resolution.hpp"

#include "scheduler/async_recorder.hpp"
#include "scheduler/thread_pool.hpp"
#include "scheduler/worker_ids.hpp"
#include "scheduler/worker_prep.hpp"
#include "support/clock.hpp"
#include "support/debug.hpp"
#include "support/fatal.hpp"
#include "time_buffer/buffer.hpp"
#include "time_buffer/manager.hpp"

namespace korva::scheduling {
namespace {

using runtime::SharedData;
using runtime::TaskCtx;
using task::NodeInfo;

// What a boxed node task carries. `rt` is empty only for a task handed back by the typed
// executor, which runs against `data` alone.
struct BoxedState {
  BoxedState(runtime::KorvaRt handle, SharedData* shared, NodeInfo task, func_reg::NodeFn fn,
             unsigned __int128 enqueued) noexcept
      : enqueue_ns(enqueued), info(task), rt(std::move(handle)), data(shared), function(fn) {}

  unsigned __int128 enqueue_ns = 0;
  // Empty means that the sender prepared no arguments; a present but empty list means that they
  // were prepared and there are none.
  std::optional<std::vector<CmTypes>> args;
  NodeInfo info;
  runtime::KorvaRt rt;
  // Not owned through this pointer: when rt is empty, nothing in this state keeps the data alive,
  // so it must outlive the task.
  SharedData* data = nullptr;
  func_reg::NodeFn function = nullptr;
  task_execution::RunMode mode{true, false, 0};
};

// States come from the recycler's make and must go back through its release, never through plain
// delete.
struct ReleaseBoxed {
  void operator()(BoxedState* s) const noexcept { scheduler::Recycler<BoxedState>::release(s); }
};
using BoxedPtr = std::unique_ptr<BoxedState, ReleaseBoxed>;
// The deleter holds no data, so the owning pointer is as small as a raw 64-bit one and the task
// closure captures a single word.
static_assert(sizeof(BoxedPtr) == 8);

// Workers make and release boxed states for the tasks they spawn: their caches are set up as
// they start (see `Recycler::prepare_thread`).
[[maybe_unused]] const bool kBoxedPrepared =
    worker_prep::add([]() noexcept { scheduler::Recycler<BoxedState>::prepare_thread(); });

task::BoxedNodeTask boxed_task(BoxedPtr state) {
  return task::BoxedNodeTask([s = std::move(state)]() mutable {
    // Taking the state out of the closure frees it when this run ends, and leaves the closure
    // empty, so it can be called only once. The handle below points into the state, which
    // therefore has to stay alive until the chain returns.
    BoxedPtr owned = std::move(s);
    const runtime::KorvaRt* handle = owned->rt.shared() ? &owned->rt : nullptr;
    run_task_chain(task_execution::Runner{*owned->data, handle}, owned->function, owned->info,
                   std::move(owned->args), owned->enqueue_ns, owned->mode);
  });
}

}  // namespace

// A start time that is not in the past gives 0; casting a negative difference to the unsigned type
// would turn it into a huge number.
unsigned __int128 nanos_since_start(const runtime::Telemetry& t) noexcept {
  const auto d = clock::Monotonic::now() - *t.start_time;
  return d.count() > 0 ? static_cast<unsigned __int128>(d.count()) : 0;
}

// Without a stream filter every task is recorded. With one, post nodes are turned down before
// their slot is used to look up a stream id, and other tasks count only while their slot carries
// the chosen stream.
bool records_task(const TaskCtx& ctx, const NodeInfo& t) noexcept {
  const auto& rs = ctx.rt.settings.record_stream;
  if (!rs) return true;
  if (t.is_post) return false;
  return ctx.slot_data.stream_id[t.slot].load(std::memory_order_acquire) == *rs;
}

void dispatch_nodes(const runtime::KorvaRt& rt, const TaskCtx& ctx, std::span<const NodeInfo> tasks,
                    std::uint64_t worker, std::uint64_t timing_slot) {
  const time_buffer::TimeBufferManager* timing = ctx.telemetry.timing.get();
  std::optional<time_buffer::TimeStamp> start;
  if (timing != nullptr) start = time_buffer::TimeStamp::now(timing->method());
  const unsigned __int128 record_start = nanos_since_start(ctx.telemetry);
  {
    // The borrowed buffer is given back at the end of this block. It is cleared first to drop
    // leftovers, then sized to one empty entry per task, which tells send_to_scheduler that no
    // arguments are prepared.
    thread_locals::Borrowed<thread_locals::ArgLists> args = thread_locals::prep_args_buf();
    args->clear();
    args->resize(tasks.size());
    send_to_scheduler(task_execution::Runner{*rt, &rt}, ctx, tasks, *args, nullptr);
    args->clear();
  }
  if (timing != nullptr) {
    const time_buffer::TimeStamp end = time_buffer::TimeStamp::now(timing->method());
    timing->add_task_time(timing_slot, "Preparation", worker_ids::kNoWorker,
                          end.duration_since(*start));
  }
  if (!ctx.telemetry.recorder) return;
  // With a stream filter the batch is recorded if at least one ordinary task belongs to that
  // stream; without one, any batch that is not empty is.
  if (const auto& rs = ctx.rt.settings.record_stream) {
    bool holds = false;
    for (const NodeInfo& t : tasks) {
      if (!t.is_post && ctx.slot_data.stream_id[t.slot].load(std::memory_order_acquire) == *rs) {
        holds = true;
        break;
      }
    }
    if (!holds) return;
  } else if (tasks.empty()) {
    return;
  }
  // The job number is drawn only after the filters, so batches that are not recorded use none up.
  const std::uint64_t job = ctx.telemetry.jobs_recorded->fetch_add(1);
  async_recorder::send_record(async_recorder::Record{timing_slot, job, record_start,
                                                     nanos_since_start(ctx.telemetry), worker,
                                                     kPreparationTaskId, 0});
}

// Needs at least one args entry per task, and the same of functions when it is given; a shorter
// list is fatal. An entry set in functions replaces the task's usual function, while priority and
// group still come from the node.
void send_to_scheduler(const task_execution::Runner& run, const TaskCtx& ctx,
                       std::span<const NodeInfo> tasks, thread_locals::ArgLists& args,
                       const std::vector<std::optional<func_reg::NodeFn>>* functions) {
  const SharedData& data = ctx.rt;
  const scheduler::SpawnSeam& seam = *ctx.exec.seam;
  const bool typed = seam.has_typed_spawn();
  if (args.size() < tasks.size()) {
    fatal("assertion failed: {} argument lists for {} tasks", args.size(), tasks.size());
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    NodeInfo t = tasks[i];
    std::optional<func_reg::NodeFn> override_fn;
    if (functions != nullptr) {
      if (i >= functions->size()) {
        fatal("assertion failed: {} functions for {} tasks", functions->size(), tasks.size());
      }
      override_fn = (*functions)[i];
    }
    func_reg::NodeFn function = nullptr;
    std::uint8_t priority = 0;
    std::uint64_t group = 0;
    // For a post node, t.node indexes the graph's post nodes and the function is looked up by
    // name; for others it indexes the node cache, where function and group are already resolved.
    if (t.is_post) {
      const auto& posts = data.graph.post_nodes();
      if (!posts) fatal("Post nodes not initialized");
      if (t.node >= posts->size()) {
        fatal("assertion failed: post node {} beyond the {} post nodes", t.node, posts->size());
      }
      const graph_struct::Node& post = (*posts)[t.node];
      if (override_fn) {
        function = *override_fn;
      } else {
        const func_reg::Entry* entry = func_reg::lookup(post.function);
        if (entry == nullptr) fatal("Post-node function '{}' not found in registry", post.function);
        function = entry->function;
      }
      priority = post.priority;
      group = seam.group_for(post.use_workers);
    } else {
      const auto& cache = ctx.graph_cache.node_cache;
      if (t.node >= cache.size()) {
        fatal("assertion failed: node {} beyond the node cache of {} nodes", t.node, cache.size());
      }
      const node_cache::NodeCacheEntry& e = cache[t.node];
      function = override_fn ? *override_fn : e.function;
      priority = e.priority;
      group = e.group;
    }
    const bool record = records_task(ctx, t);
    const unsigned __int128 enqueue_ns = nanos_since_start(ctx.telemetry);
    // The descriptor has no room for arguments, so a task with prepared ones must be boxed, as
    // must post nodes and overridden functions. An entry holding an empty list counts as prepared.
    if (typed && !override_fn && !t.is_post && !args[i]) {
      custom_scheduler::NodeTaskDesc desc;
      desc.enqueue_ns = enqueue_ns;
      desc.func = function;
      desc.info = t;
      desc.record = record;
      seam.spawn_node(group, priority, desc);
      continue;
    }
    // The boxed state copies the runtime handle, so a runner without one can spawn only tasks that
    // fit the typed route.
    if (run.handle == nullptr) {
      fatal("assertion failed: boxed spawn of node {} without a runtime handle", t.node);
    }
    BoxedPtr state(
        scheduler::Recycler<BoxedState>::make(*run.handle, &**run.handle, t, function, enqueue_ns));
    if (args[i]) state->args = *args[i];
    const scheduler::TaskMeta meta{t.slot, t.index, t.node, record};
    seam.spawn_with_meta(group, priority, meta, boxed_task(std::move(state)));
  }
}

namespace {

// Re-spawns `task` behind everything queued; see the header.
void give_back(const task_execution::Runner& run, const TaskCtx& ctx, func_reg::NodeFn function,
               const NodeInfo& task, unsigned __int128 enqueue_ns, std::uint64_t first) {
  // A task from the typed executor has no handle to pass on, so it gets an empty one, which
  // boxed_task turns back into a null handle when the task runs again.
  runtime::KorvaRt handle =
      run.handle != nullptr ? *run.handle : runtime::KorvaRt(std::shared_ptr<SharedData>());
  BoxedPtr state(scheduler::Recycler<BoxedState>::make(std::move(handle), &run.data, task, function,
                                                       enqueue_ns));
  state->mode = task_execution::RunMode{true, true, first};
  const std::uint64_t group = ctx.graph_cache.node_cache[task.node].group;
  const scheduler::TaskMeta meta{task.slot, task.index, task.node, records_task(ctx, task)};
  ctx.exec.seam->spawn_behind(group, meta, boxed_task(std::move(state)));
}

}  // namespace

void run_task_chain(const task_execution::Runner& run, func_reg::NodeFn function, NodeInfo task,
                    std::optional<std::vector<CmTypes>> prepared, unsigned __int128 enqueue_ns,
                    task_execution::RunMode mode) {
  const SharedData& data = run.data;
  const TaskCtx ctx(data);
  for (;;) {
    // Checked again for each task of the chain, because the slot may have moved on in the
    // meantime. A task of generation 3 in a slot now at 4 is dropped, and the chain ends with it.
    // Post nodes are not tied to a generation.
    if (!task.is_post) {
      const std::uint32_t current = data.generation_of(task.slot);
      if (task.generation != current) {
        debug::print_debug("Stale task dropped: node {} slot {} index {} gen {} (current {})",
                           task.node, task.slot, task.index, task.generation, current);
        return;
      }
    }
    std::optional<NodeInfo> next;
    // A task of count 2 or more covers several instances. When its run has to be handed back, it
    // returns a position, which travels in the new mode; a single task starts again from 0.
    if (task.count >= 2) {
      if (const auto first =
              task_execution::execute_bulk_task(next, run, ctx, function, task, mode)) {
        give_back(run, ctx, function, task, enqueue_ns, *first);
        return;
      }
    } else if (task_execution::execute_single_task(next, run, ctx, function, task,
                                                   std::move(prepared), enqueue_ns, mode)) {
      give_back(run, ctx, function, task, enqueue_ns, 0);
      return;
    }
    // The arguments belong to the first task only. A moved-from optional still counts as holding a
    // value, so without the reset the successor would seem to have prepared arguments. The mode
    // also returns to its default, since a successor is not a resumed task.
    prepared.reset();
    mode = task_execution::RunMode{true, false, 0};
    if (!next) return;
    task = *next;
    function = ctx.graph_cache.node_cache[task.node].function;
  }
}

// The executor keeps a bare pointer, so the shared data must outlive it.
custom_scheduler::NodeExecutor make_node_executor(SharedData* data) {
  return [data](const custom_scheduler::NodeTaskDesc& desc) {
    run_task_chain(task_execution::Runner{*data, nullptr}, desc.func, desc.info, std::nullopt,
                   desc.enqueue_ns);
  };
}

void schedule_post_nodes(const runtime::KorvaRt& rt) {
  runtime::SharedData& d = *rt;
  const std::optional<std::vector<graph_struct::Node>>& posts = d.graph.post_nodes();
  if (!posts) return;
  // Post nodes get the number just after the slots and system threads: with 4 slots and 2 system
  // threads that is slot 6, so their results do not overwrite those of ordinary rows.
  const std::uint64_t slot = d.settings.slots + d.settings.system_threads;
  const runtime::TaskCtx ctx = rt.ctx();
  const task_execution::Runner run{d, &rt};
  std::vector<task::NodeInfo> tasks;
  thread_locals::ArgLists args;
  std::vector<std::optional<func_reg::NodeFn>> functions;
  // Each node is waited for before the arguments of the next are collected, so a later post node
  // can use the results of an earlier one.
  for (const graph_struct::Node& post : *posts) {
    tasks.clear();
    args.clear();
    functions.clear();
    // The no-op is passed directly as an override and needs no registry entry; other names stay
    // empty here and are looked up by send_to_scheduler.
    const std::optional<func_reg::NodeFn> function =
        post.function == func_reg::kNoopName ? std::optional<func_reg::NodeFn>(&func_reg::noop)
                                             : std::nullopt;
    for (std::uint64_t i = 0; i < post.factor; ++i) {
      std::vector<CmTypes> values;
      bool stale = false;
      for (const graph_struct::Arg& arg : post.args) {
        if (arg.condition) continue;
        (void)arg_resolution::collect_arg_result_into(values, arg, 0, i, 0, slot, 0, d, stale);
      }
      task::NodeInfo info;
      info.slot = slot;
      info.index = i;
      info.count = 1;
      info.source_index = 0;
      info.generation = 0;
      info.node = post.id;
      info.is_post = true;
      tasks.push_back(info);
      args.emplace_back(std::move(values));
      functions.push_back(function);
    }
    if (!tasks.empty()) send_to_scheduler(run, ctx, tasks, args, &functions);
    debug::print_debug("Added post node: {}", post.name);
    // Without instances there is nothing to wait for, and the first sleep is saved.
    if (post.factor == 0) continue;
    const runtime::LockFreeResultMap& results = *d.exec.result_map;
    // Polls every 10 ms and counts afresh on each pass. A factor of 3 ends the wait once the cells
    // of indices 0, 1 and 2 are all filled, in whatever order they finish.
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::uint64_t present = 0;
      for (std::uint64_t i = 0; i < post.factor; ++i) {
        if (results.is_present(slot, post.id, i)) ++present;
      }
      if (present >= post.factor) break;
    }
  }
  debug::print_debug("All post-nodes completed");
}

}  // namespace korva::scheduling
