// The successor walk of one finished task: counts the task's instances off every successor
// edge of its node in the dependency counters and turns the successor instances that became
// ready into task records (single instances, coalesced runs, or the chunks of a one-to-one
// fan-out). Worker-side successor resolution (runtime/task_execution) runs it for every task
// it resolves; it touches no per-slot counter of the completion protocol, so its caller
// brackets it with `processing_count` and `needs_check`.
//
// A multi-instance completion is cut, per edge, into runs that share one filter range and one
// barrier group before it is counted, and on edges with a target instance into one call per
// instance: a chunk that spans two groups completes both, and the counter is told exactly
// which successor instances were fed instead of handing out instances by count.
//
// Memory ordering: the counter words are the counter's own (runtime/dependency_counter). A
// `bulk_ready` word (generation in the upper half, ready count in the lower half) changes
// only by one compare-and-swap (acq_rel) per report, so two threads reporting instances of
// the same successor add without loss and exactly one sees the count cross the factor.
//
// Nothing here allocates once the caller's lists have grown, takes a lock or waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/node_cache.hpp"
#include "graph/successor_arena.hpp"
#include "runtime/dependency_counter.hpp"
#include "task/node_info.hpp"

namespace korva::successor_walk {

// The run settings the walk reads.
struct WalkSettings {
  std::uint64_t workers = 1;
  bool coalesce_barriers = false;
  bool inline_continuation = false;
  bool no_fanout_bulk = false;
};

// What one walk reads and changes, for one slot.
struct WalkInputs {
  runtime::DependencyCounter& counter;
  std::span<const node_cache::NodeCacheEntry> node_cache;
  const successor_arena::SuccessorArena& arena;
  // The slot's `bulk_ready` words, indexed by node id.
  std::atomic<std::uint64_t>* bulk_ready_row;
  WalkSettings settings;
};

// Appends to `ready` the records of the successor instances that `task` (slot, first
// instance, count, node) made ready, all stamped with `generation`; `ready_indexes` is
// scratch. A node beyond the node cache, or an edge range outside the edge list, is fatal.
void walk_successors(const WalkInputs& in, const task::NodeInfo& task, std::uint32_t generation,
                     std::vector<std::uint64_t>& ready_indexes,
                     std::vector<task::NodeInfo>& ready);

// Appends the records of `indexes`, the successor instances that one counter call on edge
// `e` made ready: the fan-out chunks once every instance of a one-to-one successor is ready
// (edges with `fanout_bulk`, unless switched off), `workers` coalesced runs of a consecutive
// run longer than `workers` (with `coalesce_barriers`, for a successor whose own successors
// are unconditional), else one record per index. `proto` gives slot, source index,
// generation and node of every record.
void emit_ready(const WalkInputs& in, const successor_arena::SuccessorEntry& e,
                const task::NodeInfo& proto, std::span<const std::uint64_t> indexes,
                std::vector<task::NodeInfo>& ready);

// Appends `parts` records covering instances [first, first + total) in order, chunk c holding
// one instance more than the later ones while c < total mod parts. `proto` gives slot,
// source index, generation and node.
void append_chunks(const task::NodeInfo& proto, std::uint64_t first, std::uint64_t total,
                   std::uint64_t parts, std::vector<task::NodeInfo>& out);

// Adds `n` ready instances to a `bulk_ready` word of `generation` and tells whether this
// report made the count cross `factor` (old < factor <= new, the count saturating at
// 2^32 - 1): true for exactly one report per generation.
bool add_bulk_ready(std::atomic<std::uint64_t>& word, std::uint32_t generation, std::uint64_t n,
                    std::uint64_t factor) noexcept;

}  // namespace korva::successor_walk
