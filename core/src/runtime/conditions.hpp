// Condition evaluation: decides, on a resolution thread, whether a ready instance of a
// condition node (a node with a node condition, or with arguments that carry a condition)
// is spawned. Batch resolution (runtime/batch_resolution) calls `check_remaining_spawns`
// before it counts an edge into a condition node and `evaluate_instance` for every instance
// that edge made ready. A passing instance goes to the ready list and uses up one of the
// node's passes for the stream (`remaining_spawns`); a failing one is counted as settled
// and re-armed in the dependency counters, so a later predecessor completion of the same
// stream can make it ready again.
//
// Settling. `pending_cond_tasks` counts each condition instance once per stream: the first
// of a failed evaluation, a completion on the batch path and a completion on the worker path
// sets the instance's `cond_settled` bit (fetch_or, acq_rel), and only the call that set it
// counts the slot down (seq_cst fetch_sub). A count-down below 0 is a fatal error: the
// counter is never allowed to wrap.
//
// Memory ordering: `remaining_spawns` words (generation over count) change only by
// compare-and-swap (acq_rel) after an acquire load; the check reads without reserving a
// pass, so two threads that both see one pass left may both evaluate, and the count stops
// at 0. Condition-argument waits watch the slot's generation and the shutdown flag (both
// acquire loads) and give up, failing the instance, when either moves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/graph_struct.hpp"
#include "graph/node_cache.hpp"
#include "korva/types/cm_types.hpp"
#include "task/node_info.hpp"
#include "runtime/shared_data.hpp"

namespace korva::conditions {

using CondIndexList = std::vector<std::vector<std::uint64_t>>;

// Whether `value` satisfies `op` against `expected`: Eq and Neq by value equality (same kind,
// equal payloads); Gt and Lt only between two values of the same numeric kind (NaN never).
bool compare(graph_struct::ConditionOp op, const CmTypes& value, const CmTypes& expected);

// Whether the edge from instance `pred_index` of `pred` to condition node `succ` is counted
// in generation `g`: false once `succ` has no passes left in this stream.
bool check_remaining_spawns(const runtime::SharedData& rt, std::uint64_t slot, std::uint16_t pred,
                            std::uint64_t pred_index, std::uint16_t succ, std::uint32_t g);

// Evaluates the ready instance `record` (slot, index, count 1, source index, node) of a
// condition node in generation `g` and appends it to `ready` when it passes; a failure
// settles and re-arms the instance. `cond_indexes`: the graph's condition index list.
void evaluate_instance(const runtime::SharedData& rt, const task::NodeInfo& record,
                       std::uint32_t g, const CondIndexList& cond_indexes,
                       std::vector<task::NodeInfo>& ready);

// Sets the settle bit of instance `index` of condition node `node` in `slot` and, when this
// call set it, counts `pending_cond_tasks` of the slot down by 1 and returns the value before
// (nothing otherwise, and for an instance without a bit). A count-down from 0 is fatal.
std::optional<std::uint64_t> settle_instance(const runtime::SlotData& slots, std::uint64_t slot,
                                             std::uint16_t node, std::uint64_t index,
                                             std::uint32_t g);

// Counts `pending_cond_tasks` of `slot` down by 1 (seq_cst) and returns the value before; a
// count-down from 0 is fatal with the slot, node and generation named.
std::uint64_t count_down_pending_cond(const runtime::SlotData& slots, std::uint64_t slot,
                                      std::uint16_t node, std::uint32_t g);

}  // namespace korva::conditions
