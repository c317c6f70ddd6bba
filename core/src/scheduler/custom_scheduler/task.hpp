// The units of work that the custom scheduler carries: `NodeTaskDesc`, one typed node task that
// the runtime's dispatch copies into a channel and a worker hands to the installed
// `NodeExecutor`; and `BoxedTask`, the owned one-shot closure of every other task (for node
// tasks, the runtime's `BoxedNodeTask`). The runtime makes both; the scheduler only carries
// them and reads the slot, first instance index and node id of a typed task for its record.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>

#include "korva/plugin.h"
#include "task/node_info.hpp"

namespace korva::custom_scheduler {

// One typed node task: a plain record, copied into the channel with no allocation.
struct NodeTaskDesc {
  // Nanoseconds from the run's start instant to the moment dispatch made the task (0 when the
  // clock read earlier than the start).
  unsigned __int128 enqueue_ns = 0;
  // Set by `spawn_node`; whatever the caller put here is overwritten.
  std::uint64_t job_id = 0;
  KorvaNodeFn func = nullptr;  // the function the instances run
  task::NodeInfo info;         // slot, first instance, count, generation, node, post flag
  bool record = false;         // write a task record when the scheduler holds a recorder
};

static_assert(std::is_trivially_copyable_v<NodeTaskDesc>);

// The runtime's executor of typed tasks, installed once; called concurrently by every worker,
// so its target must be safe to call from many threads at once.
using NodeExecutor = std::function<void(const NodeTaskDesc&)>;

// Owned one-shot work with no arguments and no result; released unrun when dropped.
using BoxedTask = std::move_only_function<void()>;

static_assert(std::is_same_v<BoxedTask, task::BoxedNodeTask>);

}  // namespace korva::custom_scheduler
