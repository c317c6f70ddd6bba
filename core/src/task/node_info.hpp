// The runtime's task record and its boxed task closure, the two task types that cross from
// the runtime into the schedulers. `NodeInfo` names one node task to run, one finished task on
// the completion queue, or a continuation; the schedulers carry it unchanged and read only
// its slot, first instance index and node id (for task records). `BoxedNodeTask` is the
// one-shot closure that dispatch builds for a ready node task and hands to the scheduler's
// boxed spawn; it is run once, with no arguments, on the thread that takes it, and is
// consumed by the call. Both live below the runtime and the schedulers, so the schedulers
// carry them without including the runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>

namespace korva::task {

struct NodeInfo {
  std::uint64_t slot = 0;   // slot of the stream
  std::uint64_t index = 0;  // first instance index
  std::uint64_t count = 0;  // consecutive instances: 1 for a single task, more for a bulk task
  // Predecessor instance whose completion made this task ready; 0 for initial, packet and
  // post-node tasks.
  std::uint64_t source_index = 0;
  // Low 32 bits of the slot's generation at dispatch; 0 until dispatch stamps a record made
  // ready by resolution.
  std::uint32_t generation = 0;
  std::uint16_t node = 0;  // node id; for a post-node task, its position among the post nodes
  bool is_post = false;    // post-node task: never stale, looked up among the post nodes

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// Copied into queues and completion batches by value: keep it a plain 40-byte record.
static_assert(std::is_trivially_copyable_v<NodeInfo>);
static_assert(sizeof(NodeInfo) == 40);

using BoxedNodeTask = std::move_only_function<void()>;

}  // namespace korva::task
