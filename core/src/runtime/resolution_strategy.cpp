/*
 * Adapts the strategy interface to free functions: each method forwards its arguments to the batch
 * or the worker resolution code and hands back the outcome.
 */
#include "runtime/resolution_strategy.hpp"

#include "runtime/batch_resolution.hpp"

namespace korva::runtime {

bool MultiSlotBatchStrategy::drive_batch(
    const KorvaRt& rt, std::vector<BatchItem>& batch, std::uint64_t core,
    std::uint64_t thread_index, std::uint64_t timing_slot,
    const std::vector<std::vector<std::uint64_t>>& cond_indexes, unsigned __int128 start_ns) const {
  // Passes `*this` along so the batch code has the strategy it was called through; `batch` stays
  // the caller's own vector, which the caller expects drained on return.
  return batch_resolution::drive_batch(*this, rt, batch, core, thread_index, timing_slot,
                                       cond_indexes, start_ns);
}

std::optional<NodeInfo> MultiSlotBatchStrategy::worker_resolve(const task_execution::Runner& run,
                                                               const TaskCtx& ctx,
                                                               const NodeInfo& task) const {
  // Starts empty and is filled through the call's first argument; if the call leaves it unset, the
  // worker gets no task to run inline.
  std::optional<NodeInfo> continuation;
  task_execution::worker_resolve_successors(continuation, run, ctx, task);
  return continuation;
}

}  // namespace korva::runtime
