// Batch resolution: applies a batch of completion items on a resolution thread. For each
// item it stores the carried value, counts the instance off its slot, walks the completed
// node's successor edges, counts their dependencies down, puts ready condition-node
// instances through condition evaluation (runtime/conditions) and hands the ready records to
// dispatch in runs of `sched_flush_threshold`. The resolution loop calls `drive_batch` (through
// `ResolutionStrategy`) for every batch it takes from the completion queue or builds from
// packets; slot recycling calls it to replay a slot's buffered packets.
//
// A condition evaluation that waits for a predecessor result dispatches the records the batch
// holds (accumulator and the item's ready list so far) before the wait sleeps: the task that
// stores the result may be one of them. The item's trace still lists its whole ready list.
//
// Generations: an item whose generation is not its slot's, read once per item after the
// batch raised the slot's `processing_count`, is dropped before it touches the result map or
// a counter; every record made ready for it carries that same generation. Post-node items
// only store their value and stay outside the slot marking.
//
// Memory ordering: `pending_tasks`, `pending_cond_tasks`, `processing_count` and
// `jobs_recorded` change by seq_cst read-modify-writes; `generation` is read with acquire;
// `needs_check` is stored with release after `processing_count` was lowered, so the slot check
// that swaps it sees every effect of the batch. `bulk_ready` and `remaining_spawns` words
// change only by compare-and-swap of generation and count together.
//
// No lock; nothing allocates once the thread's scratch lists (BATCH_INNER_BUFS) have grown.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/korva_rt.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/shared_data.hpp"
#include "task/node_info.hpp"

namespace korva::batch_resolution {

using CondIndexList = std::vector<std::vector<std::uint64_t>>;

// Task id of the record row a recorded batch writes.
inline constexpr std::uint16_t kBatchTaskId = 0xFFFF;

// Applies `batch` and leaves it empty; true when it was empty on entry (nothing done then).
// `core`: the calling thread's core (the record's worker); `timing_slot`: its timing slot
// (the record's slot); `start_ns`: the batch's start since the run's start instant.
bool drive_batch(const runtime::ResolutionStrategy& strategy, const runtime::KorvaRt& rt,
                 std::vector<runtime::BatchItem>& batch, std::uint64_t core,
                 std::uint64_t thread_index, std::uint64_t timing_slot,
                 const CondIndexList& cond_indexes, unsigned __int128 start_ns);

// The per-item work of `drive_batch`, with the thread's three scratch lists.
void process_batch_inner(const runtime::KorvaRt& rt, std::vector<runtime::BatchItem>& batch,
                         std::uint64_t core, std::uint64_t thread_index, std::uint64_t timing_slot,
                         const CondIndexList& cond_indexes, std::vector<task::NodeInfo>& ready,
                         std::vector<std::uint64_t>& ready_indexes,
                         std::vector<task::NodeInfo>& dispatch);

}  // namespace korva::batch_resolution
