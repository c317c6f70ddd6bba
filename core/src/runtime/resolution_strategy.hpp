// `ResolutionStrategy`: how completions are turned into dispatched successors. The runtime
// holds its strategy as a shared object behind this interface; the resolution loop calls
// `drive_batch` for every batch of completion items and slot recycling calls it to replay a
// slot's buffered packets. `MultiSlotBatchStrategy` ("multi-slot-batch") is the one strategy:
// the batch path of runtime/batch_resolution and, for workers, the worker-side successor
// resolution of runtime/task_execution.
//
// Stateless; any number of threads call it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/korva_rt.hpp"
#include "task/node_info.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/task_execution.hpp"

namespace korva::runtime {

class ResolutionStrategy {
 public:
  virtual ~ResolutionStrategy() = default;

  // Applies `batch` (drained); true when it was empty on entry. See batch_resolution.
  virtual bool drive_batch(const KorvaRt& rt, std::vector<BatchItem>& batch, std::uint64_t core,
                           std::uint64_t thread_index, std::uint64_t timing_slot,
                           const std::vector<std::vector<std::uint64_t>>& cond_indexes,
                           unsigned __int128 start_ns) const = 0;
  // Resolves a finished task's successors on the calling worker; the task to run inline.
  virtual std::optional<NodeInfo> worker_resolve(const task_execution::Runner& run,
                                                 const TaskCtx& ctx,
                                                 const NodeInfo& task) const = 0;
  virtual std::uint64_t flush_threshold() const noexcept = 0;
  virtual std::string_view name() const noexcept = 0;
};

class MultiSlotBatchStrategy final : public ResolutionStrategy {
 public:
  bool drive_batch(const KorvaRt& rt, std::vector<BatchItem>& batch, std::uint64_t core,
                   std::uint64_t thread_index, std::uint64_t timing_slot,
                   const std::vector<std::vector<std::uint64_t>>& cond_indexes,
                   unsigned __int128 start_ns) const override;
  std::optional<NodeInfo> worker_resolve(const task_execution::Runner& run, const TaskCtx& ctx,
                                         const NodeInfo& task) const override;
  // Carried, read by nothing: the batch path flushes at `sched_flush_threshold`.
  std::uint64_t flush_threshold() const noexcept override { return 8; }
  std::string_view name() const noexcept override { return "multi-slot-batch"; }
};

}  // namespace korva::runtime
