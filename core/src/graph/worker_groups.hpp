// The worker-group lookup that graph compilation uses: every node's worker set (its
// `use_workers` spec, or none) maps to the worker group whose channels its tasks go to. Group 0
// is the global group. The scheduler facade (`SchedulerImpl`) implements it: the custom
// scheduler answers from its worker affinity groups, the pool scheduler always 0. Tests of
// compilation can supply their own table. The graph layer owns the interface so that it
// never includes the scheduler, which sits above it.
#pragma once

#include <cstdint>
#include <optional>

#include "graph/worker_range.hpp"

namespace korva::worker_groups {

class WorkerGroupSource {
 public:
  virtual ~WorkerGroupSource() = default;

  // The group of a node's worker set; 0 for none, a count, or a range without a group.
  // Read-only and safe to call from any thread.
  virtual std::uint64_t group_for(
      const std::optional<worker_range::WorkerRangeSpec>& spec) const = 0;

 protected:
  WorkerGroupSource() = default;
  WorkerGroupSource(const WorkerGroupSource&) = default;
  WorkerGroupSource& operator=(const WorkerGroupSource&) = default;
};

}  // namespace korva::worker_groups
