/*
 * Turns a finished task into records of the successor instances it made ready. walk_successors
 * goes over the outgoing edges of the task's node, reports the finished instances to the
 * dependency counter in as few calls as the edge's rules allow, and passes the indexes that come
 * back to emit_ready. That appends them to the caller's list one by one, as coalesced runs, or as
 * a whole node once enough instances are ready. Threads walking at the same time meet in the
 * counter and in the atomic words of the bulk row.
 */
#include "runtime/successor_walk.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "support/fatal.hpp"

namespace korva::successor_walk {
namespace {

using task::NodeInfo;
using successor_arena::kNoRange;
using successor_arena::SuccessorEntry;

// Serves both as the mask of the low 32 bits and as the cap of the count kept there.
constexpr std::uint64_t kCountMax = std::numeric_limits<std::uint32_t>::max();

// Order matters: {4, 5, 6} passes, {5, 4} does not. Empty and single-element spans pass.
bool consecutive(std::span<const std::uint64_t> indexes) noexcept {
  for (std::size_t i = 1; i < indexes.size(); ++i) {
    if (indexes[i] != indexes[i - 1] + 1) return false;
  }
  return true;
}

}  // namespace

void emit_ready(const WalkInputs& in, const SuccessorEntry& e, const NodeInfo& proto,
                std::span<const std::uint64_t> indexes, std::vector<NodeInfo>& ready) {
  const std::uint64_t n = indexes.size();
  if (n == 0) return;
  const WalkSettings& s = in.settings;
  const bool fanout =
      e.fanout_bulk && !s.no_fanout_bulk && (!s.inline_continuation || s.workers == 1);
  if (fanout) {
    if (e.node >= in.node_cache.size()) {
      fatal("assertion failed: successor {} beyond the node cache", e.node);
    }
    // Below the threshold nothing is emitted, though instances are ready: the call that crosses it
    // emits the whole node from index 0, including those counted earlier.
    if (!add_bulk_ready(in.bulk_ready_row[e.node], proto.generation, n, e.factor)) return;
    const std::uint64_t parts =
        std::max<std::uint64_t>(std::min<std::uint64_t>(e.factor, s.workers), 1);
    append_chunks(proto, 0, e.factor, parts, ready);
    return;
  }
  // A coalesced run becomes a multi-instance task, and those resolve their successors on the
  // worker without judging conditions: only a successor whose own successors are all
  // unconditional may be coalesced.
  if (s.coalesce_barriers && s.workers != 0 && n > s.workers &&
      in.node_cache[e.node].successors_unconditional && consecutive(indexes)) {
    append_chunks(proto, indexes.front(), n, s.workers, ready);
    return;
  }
  for (const std::uint64_t i : indexes) {
    NodeInfo r = proto;
    r.index = i;
    r.count = 1;
    ready.push_back(r);
  }
}

// Splits [first, first + total) into adjacent chunks whose sizes differ by at most one, the larger
// ones first: first 0, total 10, parts 4 gives starts 0, 3, 6, 8 and counts 3, 3, 2, 2. parts must
// not be 0.
void append_chunks(const NodeInfo& proto, std::uint64_t first, std::uint64_t total,
                   std::uint64_t parts, std::vector<NodeInfo>& out) {
  const std::uint64_t q = total / parts;
  const std::uint64_t r = total % parts;
  std::uint64_t start = first;
  for (std::uint64_t c = 0; c < parts; ++c) {
    NodeInfo rec = proto;
    rec.index = start;
    rec.count = q + (c < r ? 1 : 0);
    start += rec.count;
    out.push_back(rec);
  }
}

// The word holds the generation in its high half and the ready count in its low half. True goes to
// the one call that carries the count across factor: with factor 8, adding 5 returns false, adding
// 5 more returns true, and later calls see 10 and return false.
bool add_bulk_ready(std::atomic<std::uint64_t>& word, std::uint32_t generation, std::uint64_t n,
                    std::uint64_t factor) noexcept {
  std::uint64_t seen = word.load(std::memory_order_acquire);
  for (;;) {
    // A count left by another generation reads as 0, so the word needs no separate reset.
    const std::uint64_t before =
        static_cast<std::uint32_t>(seen >> 32) == generation ? (seen & kCountMax) : 0;
    // Saturating keeps a large count from carrying into the generation bits.
    const std::uint64_t after = std::min(before + n, kCountMax);
    const std::uint64_t next = (std::uint64_t{generation} << 32) | after;
    if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return before < factor && factor <= after;
    }
  }
}

void walk_successors(const WalkInputs& in, const NodeInfo& task, std::uint32_t generation,
                     std::vector<std::uint64_t>& ready_indexes, std::vector<NodeInfo>& ready) {
  if (task.node >= in.node_cache.size()) {
    fatal("assertion failed: node {} beyond the node cache of {} nodes", task.node,
          in.node_cache.size());
  }
  // A node past the end of the ranges has no edges to walk.
  if (task.node >= in.arena.ranges.size()) return;
  const auto range = in.arena.ranges[task.node];
  if (range.start > range.end || range.end > in.arena.entries.size()) {
    fatal("assertion failed: edge range {}..{} of node {} outside the {} edges", range.start,
          range.end, task.node, in.arena.entries.size());
  }
  const std::uint64_t pred_factor = in.node_cache[task.node].factor;
  // A count of 0 stands for a single instance.
  const std::uint64_t count = std::max<std::uint64_t>(task.count, 1);
  const std::uint64_t last = task.index + count;

  for (std::uint32_t pos = range.start; pos < range.end; ++pos) {
    const SuccessorEntry& e = in.arena.entries[pos];
    NodeInfo proto;
    proto.slot = task.slot;
    proto.source_index = task.index;
    proto.generation = generation;
    proto.node = e.node;
    const auto count_off = [&](std::optional<std::uint64_t> group, std::uint64_t amount,
                               std::optional<std::uint64_t> target) {
      in.counter.decrease_and_get_ready_into(task.slot, e.node, generation, group,
                                             static_cast<std::uint32_t>(amount), target,
                                             ready_indexes);
      // Every call fills the same ready_indexes, so they become records before the next count.
      emit_ready(in, e, proto, ready_indexes, ready);
    };
    if (e.has_offset) {
      // Compilation sets an offset only when both factors agree and are at least 2.
      if (e.factor < 2) {
        fatal("assertion failed: edge {} -> {} has a target offset with factor {}", task.node,
              e.node, e.factor);
      }
      // Each instance has its own target here, so instances are counted singly and never merged
      // into a run.
      for (std::uint64_t i = task.index; i < last; ++i) {
        if (!e.accepts(i, pred_factor)) continue;
        const std::optional<std::uint64_t> group =
            e.group_by != 0 ? std::optional(e.group_of(i, pred_factor)) : std::nullopt;
        count_off(group, 1, e.target_instance(i));
      }
      continue;
    }
    if (e.range_span == kNoRange && e.group_by == 0) {
      count_off(std::nullopt, count, std::nullopt);
      continue;
    }
    // Runs of accepted instances in one group, each counted with one call.
    std::uint64_t run = 0;
    std::uint64_t run_group = 0;
    for (std::uint64_t i = task.index; i < last; ++i) {
      if (!e.accepts(i, pred_factor)) {
        if (run != 0) {
          count_off(e.group_by != 0 ? std::optional(run_group) : std::nullopt, run, std::nullopt);
          run = 0;
        }
        continue;
      }
      // Ungrouped edges keep g at 0, so the group-change branch below is reached only with
      // grouping on. Four accepted instances in groups 0, 0, 1, 1 make two calls of amount 2.
      const std::uint64_t g = e.group_by != 0 ? e.group_of(i, pred_factor) : 0;
      if (run != 0 && g != run_group) {
        count_off(std::optional(run_group), run, std::nullopt);
        run = 0;
      }
      run_group = g;
      ++run;
    }
    // The last run has no rejected instance or group change after it to flush it.
    if (run != 0) {
      count_off(e.group_by != 0 ? std::optional(run_group) : std::nullopt, run, std::nullopt);
    }
  }
}

}  // namespace korva::successor_walk
