/*
 * Takes a task from its argument template through the node function to its successors. Normally an
 * executor fills a thread-owned argument list, calls the function, compares the slot's generation
 * with the task's, stores the result if it is read, and then resolves the successors on the same
 * thread. Post tasks, and single tasks whose successors are conditional, go to the completion
 * queue instead. Storing comes before resolving or sending, because a successor may start on
 * another thread as soon as it is released. The slot counters are shared between threads; argument
 * lists and ready records belong to one thread.
 */
#include "runtime/task_execution.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "runtime/arg_resolution.hpp"
#include "runtime/conditions.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/successor_walk.hpp"
#include "runtime/thread_locals.hpp"
#include "scheduler/async_recorder.hpp"
#include "scheduler/custom_scheduler/worker.hpp"
#include "scheduler/worker_ids.hpp"
#include "support/clock.hpp"
#include "support/debug.hpp"
#include "support/fatal.hpp"
#include "time_buffer/buffer.hpp"
#include "time_buffer/manager.hpp"

namespace korva::task_execution {
namespace {

using node_cache::NodeCacheEntry;
using runtime::SharedData;
using runtime::TaskCtx;
using scheduling::nanos_since_start;
using task::NodeInfo;

// The calling thread's identity for claiming a worker's ready argument copies.
constinit thread_local char t_template_owner = 0;

// The calling worker's ready argument copies (claimed on first use), or null on a thread
// that is no worker of this state's scheduler, or whose index another thread claimed.
thread_locals::ArgLists* worker_templates(const SharedData& data) noexcept {
  const std::uint64_t w = worker_ids::worker_index();
  if (w >= data.settings.workers || data.worker_templates == nullptr) return nullptr;
  runtime::WorkerArgTemplates& entry = data.worker_templates[w];
  // The address of a thread-local differs between threads running at the same time, so it serves
  // as an identity; the variable's value is not used.
  const void* const self = &t_template_owner;
  const void* owner = entry.owner.load(std::memory_order_relaxed);
  // The strong form matters: a spurious failure would leave `owner` null and turn the claim into a
  // refusal. After a real failure `owner` holds the winner's address, so the comparison below
  // returns null to the loser.
  if (owner == nullptr &&
      entry.owner.compare_exchange_strong(owner, self, std::memory_order_relaxed)) {
    return &entry.lists;
  }
  return owner == self ? &entry.lists : nullptr;
}

// Returns a reference into the graph cache. The bounds check comes first because the node id is
// used as a plain index.
const NodeCacheEntry& entry_of(const TaskCtx& ctx, std::uint16_t node) {
  const auto& cache = ctx.graph_cache.node_cache;
  if (node >= cache.size()) [[unlikely]] {
    fatal("assertion failed: node {} beyond the node cache of {} nodes", node, cache.size());
  }
  return cache[node];
}

// The function receives the vector's storage as a plain array of `KorvaValue`, so both types must
// have the same size or every argument after the first would be read at a wrong offset. An empty
// list is passed as null with length 0.
CmTypes call(func_reg::NodeFn function, const std::vector<CmTypes>& args) {
  static_assert(sizeof(CmTypes) == sizeof(KorvaValue));
  const KorvaValue* first = args.empty() ? nullptr : &args.front().raw();
  return CmTypes::adopt(function(first, args.size()));
}

// The index is passed separately because a bulk task can go stale at an instance above `t.index`.
void trace_stale(const NodeInfo& t, std::uint64_t index) {
  debug::print_debug("Stale task dropped during arg collection: node {} slot {} index {} gen {}",
                     t.node, t.slot, index, t.generation);
}

// True when the slot still runs the task's stream (post tasks always).
bool current(const SharedData& data, const NodeInfo& t) noexcept {
  return t.is_post || data.generation_of(t.slot) == t.generation;
}

// The result map key of one instance. For a task with index 4 and count 3, instance 5 gives index
// 5 and count 1, with slot, node and generation unchanged.
NodeInfo cell_of(const NodeInfo& t, std::uint64_t index) noexcept {
  NodeInfo c = t;
  c.index = index;
  c.count = 1;
  return c;
}

// The template's values, every CustomType in its AnyHeld form (the functions of a bulk task
// read the held object without taking its lock).
void copy_any_held(const std::vector<CmTypes>& from, std::vector<CmTypes>& to) {
  to.clear();
  for (const CmTypes& v : from) {
    if (v.is(Kind::CustomType)) {
      // When no held form is available, the value falls through and is copied as it is.
      if (std::optional<CmTypes> held = v.to_any_held()) {
        to.push_back(std::move(*held));
        continue;
      }
    }
    to.push_back(v);
  }
}

}  // namespace

void send_completion(const SharedData& data, const NodeInfo& task) {
  // A refusal means shutdown or a closed queue: the record has nobody left to read it.
  (void)data.exec.batch_tx->send(task, *data.shutdown);
}

bool execute_single_task(std::optional<NodeInfo>& continuation, const Runner& run,
                         const TaskCtx& ctx, func_reg::NodeFn function, const NodeInfo& task,
                         std::optional<std::vector<CmTypes>> prepared, unsigned __int128 enqueue_ns,
                         RunMode mode) {
  // Cleared before any return, so a stale or handed-back task does not leave the previous
  // continuation for the caller to run again.
  continuation.reset();
  const SharedData& data = run.data;
  const unsigned __int128 now_ns = nanos_since_start(ctx.telemetry);
  const std::uint64_t w = worker_ids::WORKER_ID;

  if (ctx.telemetry.recorder && !mode.resumed && scheduling::records_task(ctx, task)) {
    const std::uint64_t job = ctx.telemetry.jobs_recorded->fetch_add(1);
    async_recorder::send_record(async_recorder::Record{task.slot, job, enqueue_ns, now_ns, w,
                                                       queue_wait_task_id(task.node), task.index});
  }

  const time_buffer::TimeBufferManager* timing =
      task.is_post ? nullptr : ctx.telemetry.timing.get();
  std::optional<time_buffer::TimeStamp> start;
  // The clock starts before the arguments are collected, so the task time includes filling them
  // and any wait for them.
  if (timing != nullptr) start = time_buffer::TimeStamp::now(timing->method());

  CmTypes result;
  const NodeCacheEntry* entry = nullptr;
  // Tested before `is_post`, because a post task may bring prepared values; only one without them
  // is called with no arguments.
  if (prepared) {
    result = call(function, *prepared);
  } else if (task.is_post) {
    result = call(function, {});
  } else {
    entry = &entry_of(ctx, task.node);
    const arg_resolution::Watch watch{task.slot, task.generation};
    bool stale = false;
    bool gave_back = false;
    // A null pointer tells the fill that it may not hand the task back. `gave_back` then stays
    // false and a failed fill is treated as stale.
    bool* const give_back = mode.give_back ? &gave_back : nullptr;
    if (entry->use_arg_template) {
      // Borrowed even when the worker has its own copies, because `lists` may point into it until
      // the function call returns.
      thread_locals::Borrowed<thread_locals::ArgLists> templates =
          thread_locals::node_arg_templates();
      thread_locals::ArgLists* lists = worker_templates(data);
      if (lists == nullptr) {
        lists = &*templates;
        // Grows to cover the node id, so node 5 needs six entries. A worker's own lists are not
        // grown here and must already have an entry for the node.
        if (lists->size() <= task.node) lists->resize(std::size_t{task.node} + 1);
      }
      std::optional<std::vector<CmTypes>>& copy = (*lists)[task.node];
      // Copied from the template once per list and node. Later tasks refill the same copy, which
      // saves copying the whole template for each task.
      if (!copy) copy = entry->args.values;
      if (!arg_resolution::fill_template(entry->args, *copy, task.index, task.slot,
                                         task.source_index, data, stale, watch, give_back)) {
        // A failed fill means either handed back or stale, so the hand-back is checked first; only
        // the stale case is traced.
        if (gave_back) return true;
        trace_stale(task, task.index);
        return false;
      }
      result = call(function, *copy);
    } else {
      // Nodes without a reusable copy take the template's values afresh into the thread's buffer.
      // It is cleared on each way out so that the argument values are released now and not at the
      // next task.
      thread_locals::Borrowed<std::vector<CmTypes>> args = thread_locals::arg_buf();
      args->clear();
      args->insert(args->end(), entry->args.values.begin(), entry->args.values.end());
      const bool filled =
          arg_resolution::fill_template(entry->args, *args, task.index, task.slot,
                                        task.source_index, data, stale, watch, give_back);
      if (!filled) {
        args->clear();
        if (gave_back) return true;
        trace_stale(task, task.index);
        return false;
      }
      result = call(function, *args);
      args->clear();
    }
  }
  // The slot may have moved on while the arguments were collected or the function ran: its
  // cells then belong to the next stream, and its counters were reset.
  if (!current(data, task)) {
    trace_stale(task, task.index);
    return false;
  }

  if (start) {
    const time_buffer::TimeStamp end = time_buffer::TimeStamp::now(timing->method());
    // The entry is looked up again because `entry` is still null for a task that came with
    // prepared values.
    timing->add_task_time(task.slot, entry_of(ctx, task.node).name, w, end.duration_since(*start));
  }

  if (task.is_post) {
    // Stored before the record is sent, so that whoever receives the record can find the result.
    ctx.exec.result_map->set(task, std::move(result));
    send_completion(data, task);
    return false;
  }
  if (entry == nullptr) entry = &entry_of(ctx, task.node);
  // Must precede the hand-on below: a successor made ready there can start on another worker at
  // once and read this cell.
  if (entry->result_read) ctx.exec.result_map->set(cell_of(task, task.index), std::move(result));
  if (entry->successors_unconditional) {
    worker_resolve_successors(continuation, run, ctx, task);
  } else {
    send_completion(data, task);
  }
  return false;
}

std::optional<std::uint64_t> execute_bulk_task(std::optional<NodeInfo>& continuation,
                                               const Runner& run, const TaskCtx& ctx,
                                               func_reg::NodeFn function, const NodeInfo& task,
                                               RunMode mode) {
  continuation.reset();
  const SharedData& data = run.data;
  const NodeCacheEntry& entry = entry_of(ctx, task.node);
  // Exclusive end: index 4 and count 3 run instances 4, 5 and 6.
  const std::uint64_t end = task.index + task.count;
  {
    // The enclosing block returns the borrowed buffer before the successors are resolved.
    thread_locals::Borrowed<std::vector<CmTypes>> args = thread_locals::arg_buf();
    // The bulk entry point gets the template values without a per-instance fill and covers the
    // whole range in one call. This path does not hand the task back, so `mode.first` plays no
    // part in it.
    if (entry.bulk != nullptr && !entry.result_read) {
      copy_any_held(entry.args.values, *args);
      const KorvaValue* first = args->empty() ? nullptr : &args->front().raw();
      CmTypes released = CmTypes::adopt(entry.bulk(task.index, end, first, args->size()));
      args->clear();
    } else {
      const arg_resolution::Watch watch{task.slot, task.generation};
      bool gave_back = false;
      bool* const give_back = mode.give_back ? &gave_back : nullptr;
      // A fresh task starts at its own index, since `first` is then 0. One with index 10 that was
      // handed back at 12 continues at 12.
      for (std::uint64_t i = std::max(task.index, mode.first); i < end; ++i) {
        // Copied anew for every instance, because the fill changes the list and it is cleared
        // after each call.
        copy_any_held(entry.args.values, *args);
        bool stale = false;
        if (!arg_resolution::fill_template(entry.args, *args, i, task.slot, task.source_index, data,
                                           stale, watch, give_back)) {
          args->clear();
          // Results of earlier instances are already stored and no successor has been counted yet,
          // so the caller only needs the index to continue from.
          if (gave_back) return i;
          trace_stale(task, i);
          return std::nullopt;
        }
        CmTypes result = call(function, *args);
        args->clear();
        if (!entry.result_read) continue;
        // Checked for each instance directly before its store, since the slot can move on between
        // two instances of the same range.
        if (!current(data, task)) {
          trace_stale(task, i);
          return std::nullopt;
        }
        ctx.exec.result_map->set(cell_of(task, i), std::move(result));
      }
    }
  }
  // The task still describes the full range, so instances run before a hand-back are counted here
  // as well: index 10 and count 5, resumed at 12, counts five.
  worker_resolve_successors(continuation, run, ctx, task);
  return std::nullopt;
}

void worker_resolve_successors(std::optional<NodeInfo>& continuation, const Runner& run,
                               const TaskCtx& ctx, const NodeInfo& task) {
  continuation.reset();
  const SharedData& data = run.data;
  if (task.slot >= ctx.slot_data.counters.size()) [[unlikely]] {
    fatal("assertion failed: slot {} beyond the {} slots", task.slot,
          ctx.slot_data.counters.size());
  }
  runtime::SlotCounters& counters = ctx.slot_data.counters[task.slot];
  // Raised before the generation is read. In the other order the slot could be recycled between
  // the two steps, and the work below would change the next stream's counters.
  counters.processing_count.fetch_add(1);
  const std::uint32_t g = data.generation_of(task.slot);
  const auto done = [&] {
    counters.processing_count.fetch_sub(1);
    counters.needs_check.store(1, std::memory_order_release);
  };
  if (task.generation != g) {
    // The stale exit sets the mark too, because a slot check may have been turned away while
    // `processing_count` was raised here.
    done();
    return;
  }
  const NodeCacheEntry& entry = entry_of(ctx, task.node);
  // Single tasks may carry count 0, which stands for one instance.
  const std::uint64_t count = std::max<std::uint64_t>(task.count, 1);
  if (entry.is_conditional) {
    // An instance is counted off once, by whoever settles it first.
    for (std::uint64_t i = task.index; i < task.index + count; ++i) {
      conditions::settle_instance(ctx.slot_data, task.slot, task.node, i, g);
    }
  } else if (!entry.is_initial) {
    // Taken off in one step for the whole range. Initial nodes take nothing off `pending_tasks`.
    counters.pending_tasks.fetch_sub(count);
  }
  {
    thread_locals::Borrowed<thread_locals::WorkerBufs> bufs = thread_locals::worker_bufs();
    // The walk appends, so records left from the previous task must go first or they would be
    // dispatched twice.
    bufs->ready.clear();
    const runtime::RuntimeSettings& s = data.settings;
    // The row starts at node 0 of this slot, because the walk indexes it by node id.
    const successor_walk::WalkInputs in{
        *ctx.exec.dependency_counter, ctx.graph_cache.node_cache, ctx.graph_cache.successor_arena,
        &ctx.slot_data.bulk_ready.at(task.slot, 0),
        successor_walk::WalkSettings{s.workers, s.coalesce_barriers, s.inline_continuation,
                                     s.no_fanout_bulk}};
    successor_walk::walk_successors(in, task, g, bufs->ready_indexes, bufs->ready);
    if (s.inline_continuation && !bufs->ready.empty()) {
      // Only where this worker may run the successor: the global group, or its own.
      const NodeInfo& last = bufs->ready.back();
      const std::uint64_t group = ctx.graph_cache.node_cache[last.node].group;
      if (group == 0 || group == custom_scheduler::worker::WORKER_STATE.group) {
        // `last` refers into the list, so it is copied out before `pop_back` destroys it.
        continuation = last;
        bufs->ready.pop_back();
      }
    }
    if (!bufs->ready.empty()) {
      bufs->prepared.clear();
      // One empty entry per ready record, at the same position. Clearing before resizing resets
      // entries left from an earlier dispatch.
      bufs->prepared.resize(bufs->ready.size());
      scheduling::send_to_scheduler(run, ctx, bufs->ready, bufs->prepared, nullptr);
    }
  }
  // Closed only after the dispatch; otherwise a slot check could see `processing_count` at 0 while
  // ready records still sat in this thread's buffer.
  done();
}

}  // namespace korva::task_execution
