// `WorkerGroupSource`: what graph compilation asks of the scheduler facade, the worker group
// on which a node's tasks run, given the node's worker set. The facade implements it (group 0
// for the pool scheduler, the node's affinity group for the custom scheduler); compilation
// calls it once per node on the main thread before the runtime starts.
#pragma once

#include <cstdint>
#include <optional>

#include "graph/worker_range.hpp"

namespace korva::scheduler {

class WorkerGroupSource {
 public:
  virtual ~WorkerGroupSource() = default;
  virtual std::uint64_t group_for(
      const std::optional<worker_range::WorkerRangeSpec>& spec) const = 0;
};

}  // namespace korva::scheduler
