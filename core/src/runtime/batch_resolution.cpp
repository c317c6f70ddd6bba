/*
 * Resolves the completions of a batch on the calling thread and dispatches what they make ready.
 * drive_batch collects the batch's slots in a 64-bit mask, raises their processing_count, runs
 * process_batch_inner, writes an optional record and then lowers the counts again.
 * process_batch_inner takes the items in order: it stores the value, settles the counters through
 * count_off and lets walk follow the successor edges. Ready records gather first in a list per
 * item and then in a dispatch list that spans items. FlushBeforePark shares both lists, so a
 * condition evaluation that is about to sleep can send them early.
 */
#include "runtime/batch_resolution.hpp"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <string>

#include "runtime/arg_resolution.hpp"
#include "runtime/conditions.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/successor_walk.hpp"
#include "runtime/thread_locals.hpp"
#include "scheduler/async_recorder.hpp"
#include "support/debug.hpp"
#include "support/fatal.hpp"

namespace korva::batch_resolution {
namespace {

using node_cache::NodeCacheEntry;
using runtime::BatchItem;
using runtime::SharedData;
using successor_arena::SuccessorEntry;
using task::NodeInfo;

// The ready list of one item as "(node, first instance)" pairs, formatted only when written.
struct ReadyText {
  const std::vector<NodeInfo>& ready;
};

// Bit (slot mod 64) of every stream-slot item of the batch; post-node items stay outside.
std::uint64_t slot_mask(const SharedData& data, const std::vector<BatchItem>& batch) {
  const std::uint64_t slots = data.slot_data.counters.size();
  std::uint64_t mask = 0;
  for (const BatchItem& item : batch) {
    // A post-node item's slot can lie beyond the stream slots, so it has to be skipped before the
    // range check.
    if (item.info.is_post) continue;
    // The whole batch is checked before drive_batch raises a processing_count, so a bad slot is
    // refused while this batch has marked none.
    if (item.info.slot >= slots) [[unlikely]]
      fatal("assertion failed: batch item of slot {} beyond the {} slots", item.info.slot, slots);
    // Items that share a slot set the same bit: slots 1, 3 and 3 give 0b1010, and slot 3 is marked
    // once.
    mask |= std::uint64_t{1} << (item.info.slot % 64);
  }
  return mask;
}

// Calls f with the position of each set bit, lowest first: 0b1010 gives 1 and then 3, and an empty
// mask gives no call.
template <class F>
void for_each_slot(std::uint64_t mask, F&& f) {
  while (mask != 0) {
    const auto s = static_cast<std::uint64_t>(std::countr_zero(mask));
    f(s);
    // Clears the lowest set bit: 0b1010 & 0b1001 leaves 0b1000.
    mask &= mask - 1;
  }
}

// drive_batch calls this while processing_count is still raised, so the batch's slots are still
// marked when their stream ids are read.
void record_batch(const SharedData& data, std::uint64_t mask, std::uint64_t core,
                  std::uint64_t timing_slot, unsigned __int128 start_ns) {
  if (!data.telemetry.recorder) return;
  if (const auto& rs = data.settings.record_stream) {
    bool holds = false;
    for_each_slot(mask, [&](std::uint64_t s) {
      holds = holds || data.slot_data.stream_id[s].load(std::memory_order_acquire) == *rs;
    });
    // Returning before the fetch_add keeps job ids for recorded batches only.
    if (!holds) return;
  }
  const std::uint64_t job = data.telemetry.jobs_recorded->fetch_add(1);
  async_recorder::send_record(async_recorder::Record{timing_slot, job, start_ns,
                                                     scheduling::nanos_since_start(data.telemetry),
                                                     core, kBatchTaskId, 0});
}

// A conditional instance is settled through its cond_settled bit, any other non-initial instance
// lowers pending_tasks, and an initial one changes no counter.
void count_off(const SharedData& data, const NodeInfo& info, const NodeCacheEntry& entry,
               std::uint32_t g) {
  runtime::SlotCounters& counters = data.slot_data.counters[info.slot];
  if (entry.is_conditional) {
    const std::optional<std::uint64_t> before =
        conditions::settle_instance(data.slot_data, info.slot, info.node, info.index, g);
    // Thins the trace to counts 1 to 10 and multiples of 100. A present count is at least 1, since
    // count_down_pending_cond refuses 0, so the subtraction below cannot wrap.
    if (before && (*before < 11 || *before % 100 == 0)) {
      debug::print_debug(
          "COND task completed: slot={}, node_id={} ({}), prev_pending_cond={}, new={}", info.slot,
          info.node, entry.name, *before, *before - 1);
    }
  } else if (!entry.is_initial) {
    counters.pending_tasks.fetch_sub(1);
  }
}

// Walks the successor edges of the completed instance `info` in generation `g`.
void walk(const SharedData& data, const NodeInfo& info, std::uint32_t g,
          const CondIndexList& cond_indexes, std::vector<NodeInfo>& ready,
          std::vector<std::uint64_t>& ready_indexes) {
  const auto& cache = data.graph_cache.node_cache;
  const auto& arena = data.graph_cache.successor_arena;
  // A node past the end of the range table has no edges to walk.
  if (info.node >= arena.ranges.size()) return;
  const auto range = arena.ranges[info.node];
  // The range is half open: 4..7 visits entries 4, 5 and 6, and an end equal to the entry count is
  // allowed.
  if (range.start > range.end || range.end > arena.entries.size()) [[unlikely]]
    fatal("assertion failed: edge range {}..{} of node {} outside the {} edges", range.start,
          range.end, info.node, arena.entries.size());
  const std::uint64_t pred_factor = cache[info.node].factor;
  const runtime::RuntimeSettings& s = data.settings;
  // Fan-out chunks only: coalescing belongs to worker-side resolution.
  const successor_walk::WalkInputs in{
      *data.exec.dependency_counter, cache, arena, &data.slot_data.bulk_ready.at(info.slot, 0),
      successor_walk::WalkSettings{s.workers, false, s.inline_continuation, s.no_fanout_bulk}};
  runtime::DependencyCounter& counter = *data.exec.dependency_counter;

  for (std::uint32_t pos = range.start; pos < range.end; ++pos) {
    const SuccessorEntry& e = arena.entries[pos];
    // A filtered edge is left before any countdown, so this completion does not touch the
    // successor's dependency count through it.
    if (!e.accepts(info.index, pred_factor)) {
      debug::print_debug("SUCC_FILTER: pred={} index={} succ={} FILTERED", info.node, info.index,
                         e.node);
      continue;
    }
    if (e.node >= cache.size()) [[unlikely]]
      fatal("assertion failed: successor {} beyond the node cache", e.node);
    // A conditional successor with no passes left in g is skipped before its dependency is counted
    // down, so this edge causes no evaluation.
    if (e.is_conditional &&
        !conditions::check_remaining_spawns(data, info.slot, info.node, info.index, e.node, g)) {
      continue;
    }
    if (e.has_offset && e.factor < 2) [[unlikely]]
      fatal("assertion failed: edge {} -> {} has a target offset with factor {}", info.node, e.node,
            e.factor);
    const std::optional<std::uint64_t> group =
        e.group_by != 0 ? std::optional(e.group_of(info.index, pred_factor)) : std::nullopt;
    const std::optional<std::uint64_t> target =
        e.has_offset ? std::optional(e.target_instance(info.index)) : std::nullopt;
    // One index list serves the whole walk, and both branches below read it before the next edge's
    // call.
    counter.decrease_and_get_ready_into(info.slot, e.node, g, group, 1, target, ready_indexes);
    debug::print_debug("DECREMENT: pred={} index={} succ={} ({}) ready_count={}", info.node,
                       info.index, e.node, cache[e.node].name, ready_indexes.size());
    NodeInfo proto;
    proto.slot = info.slot;
    proto.source_index = info.index;
    proto.generation = g;
    proto.node = e.node;
    if (!e.is_conditional) {
      successor_walk::emit_ready(in, e, proto, ready_indexes, ready);
      continue;
    }
    // Conditions are decided instance by instance, so each record covers exactly one, and only
    // those that pass reach ready.
    for (const std::uint64_t i : ready_indexes) {
      NodeInfo r = proto;
      r.index = i;
      r.count = 1;
      conditions::evaluate_instance(data, r, g, cond_indexes, ready);
    }
  }
}

}  // namespace
}  // namespace korva::batch_resolution

// Two records of nodes 2 and 3 print as "[(2, 0), (3, 0)]" and an empty list as "[]".
template <>
struct fmt::formatter<korva::batch_resolution::ReadyText> : fmt::formatter<std::string_view> {
  auto format(const korva::batch_resolution::ReadyText& r, format_context& ctx) const {
    auto out = fmt::format_to(ctx.out(), "[");
    for (std::size_t i = 0; i < r.ready.size(); ++i) {
      out =
          fmt::format_to(out, "{}({}, {})", i == 0 ? "" : ", ", r.ready[i].node, r.ready[i].index);
    }
    return fmt::format_to(out, "]");
  }
};

namespace korva::batch_resolution {

namespace {

// Dispatches the records a batch has made ready so far when a condition evaluation's wait for
// a predecessor result is about to sleep: the task that stores the result may be among them,
// and held back it would keep the wait (and the thread) until shutdown. Then parks as the wait
// would have, or through the hook this one stands in for.
class FlushBeforePark final : public arg_resolution::ParkHook {
 public:
  // Installs itself as the park hook and remembers the one it replaced. The lists are held by
  // reference, so both must outlive this object.
  FlushBeforePark(const runtime::KorvaRt& rt, const runtime::TaskCtx& ctx,
                  std::vector<NodeInfo>& dispatch, std::vector<NodeInfo>& ready, std::uint64_t core,
                  std::uint64_t timing_slot)
      : rt_(rt),
        ctx_(ctx),
        dispatch_(dispatch),
        ready_(ready),
        core_(core),
        timing_slot_(timing_slot),
        previous_(arg_resolution::set_park_hook(this)) {}
  // Puts the earlier hook back on every way out of the scope, also when a fatal error unwinds as
  // an exception.
  ~FlushBeforePark() { arg_resolution::set_park_hook(previous_); }
  // A copy would restore the earlier hook a second time, so copying is ruled out.
  FlushBeforePark(const FlushBeforePark&) = delete;
  FlushBeforePark& operator=(const FlushBeforePark&) = delete;

  // The item in hand starts with an empty ready list.
  void start_item() noexcept { ready_sent_ = 0; }
  // How many of the item's ready records went out already.
  std::size_t ready_sent() const noexcept { return ready_sent_; }

  // Sends only what no earlier park of this item sent. If ready holds 3 records at the first park
  // and 5 at the second, the second adds the last 2. The list itself is not cleared, because the
  // item's trace prints it whole.
  void park() override {
    dispatch_.insert(dispatch_.end(), ready_.begin() + static_cast<std::ptrdiff_t>(ready_sent_),
                     ready_.end());
    ready_sent_ = ready_.size();
    if (!dispatch_.empty()) {
      scheduling::dispatch_nodes(rt_, ctx_, dispatch_, core_, timing_slot_);
      dispatch_.clear();
    }
    if (previous_ != nullptr) {
      previous_->park();
    } else {
      arg_resolution::wait_parker().park(arg_resolution::wait_budget(rt_->settings).park_timeout);
    }
  }

 private:
  const runtime::KorvaRt& rt_;
  const runtime::TaskCtx& ctx_;
  std::vector<NodeInfo>& dispatch_;
  std::vector<NodeInfo>& ready_;
  std::uint64_t core_;
  std::uint64_t timing_slot_;
  // An offset into ready_, never beyond its size. start_item must therefore go with each clearing
  // of the list, or the iterator in park would start past the end.
  std::size_t ready_sent_ = 0;
  arg_resolution::ParkHook* previous_;
};

}  // namespace

void process_batch_inner(const runtime::KorvaRt& rt, std::vector<BatchItem>& batch,
                         std::uint64_t core, std::uint64_t thread_index, std::uint64_t timing_slot,
                         const CondIndexList& cond_indexes, std::vector<NodeInfo>& ready,
                         std::vector<std::uint64_t>& ready_indexes,
                         std::vector<NodeInfo>& dispatch) {
  const SharedData& data = *rt;
  const runtime::TaskCtx ctx = rt.ctx();
  const auto& cache = data.graph_cache.node_cache;
  const std::uint64_t threshold = data.settings.sched_flush_threshold;
  runtime::LockFreeResultMap& results = *data.exec.result_map;
  dispatch.clear();
  FlushBeforePark flush(rt, ctx, dispatch, ready, core, timing_slot);
  for (BatchItem& item : batch) {
    const NodeInfo& info = item.info;
    if (info.is_post) {
      // Post-node items are handled before the generation check, so their value is stored whatever
      // generation they carry.
      if (std::optional<CmTypes> v = item.value.take()) results.set(info, std::move(*v));
      continue;
    }
    if (info.node >= cache.size()) [[unlikely]]
      fatal("assertion failed: batch item of node {} beyond the node cache of {} nodes", info.node,
            cache.size());
    // Once per item: a completion of an older stream touches nothing of the current one.
    const std::uint32_t g = data.generation_of(info.slot);
    if (info.generation != g) {
      item.value.reset();
      continue;
    }
    // The value goes into the result map before walk, because a successor dispatched from there
    // may look for it at once.
    if (std::optional<CmTypes> v = item.value.take()) results.set(info, std::move(*v));
    count_off(data, info, cache[info.node], g);
    ready.clear();
    flush.start_item();
    walk(data, info, g, cond_indexes, ready, ready_indexes);
    // Skips the records that a park during walk has already dispatched; without the offset they
    // would run twice.
    dispatch.insert(dispatch.end(), ready.begin() + static_cast<std::ptrdiff_t>(flush.ready_sent()),
                    ready.end());
    debug::print_debug("Thread {} -- Processed node {} in slot {}, scheduled: {}", thread_index,
                       info.node, info.slot, ReadyText{ready});
    // With a threshold of 2 and one ready record per item, the second item triggers a dispatch and
    // a third waits for the end. A threshold of 0 dispatches after each current stream-slot item,
    // even with an empty list.
    if (dispatch.size() >= threshold) {
      scheduling::dispatch_nodes(rt, ctx, dispatch, core, timing_slot);
      dispatch.clear();
    }
  }
  batch.clear();
  if (!dispatch.empty()) scheduling::dispatch_nodes(rt, ctx, dispatch, core, timing_slot);
}

// The raised processing_count has to enclose both the generation reads in process_batch_inner and
// the record. Lowering it earlier would unmark the slots while their items are still being
// applied.
bool drive_batch(const runtime::ResolutionStrategy& /*strategy*/, const runtime::KorvaRt& rt,
                 std::vector<BatchItem>& batch, std::uint64_t core, std::uint64_t thread_index,
                 std::uint64_t timing_slot, const CondIndexList& cond_indexes,
                 unsigned __int128 start_ns) {
  if (batch.empty()) return true;
  const SharedData& data = *rt;
  const std::uint64_t mask = slot_mask(data, batch);
  for_each_slot(mask,
                [&](std::uint64_t s) { data.slot_data.counters[s].processing_count.fetch_add(1); });
  {
    // The inner block gives the scratch lists back to the thread before the record is written and
    // the slots are unmarked.
    thread_locals::Borrowed<thread_locals::BatchInnerBufs> bufs = thread_locals::batch_inner_bufs();
    process_batch_inner(rt, batch, core, thread_index, timing_slot, cond_indexes, bufs->ready,
                        bufs->ready_indexes, bufs->dispatch);
  }
  record_batch(data, mask, core, timing_slot, start_ns);
  for_each_slot(mask, [&](std::uint64_t s) {
    runtime::SlotCounters& c = data.slot_data.counters[s];
    c.processing_count.fetch_sub(1);
    c.needs_check.store(1, std::memory_order_release);
  });
  return false;
}

}  // namespace korva::batch_resolution
