// Dependency thresholds: for every node, the number of predecessor completions that all its
// instances together receive in one stream, which the runtime's dependency counters count
// down from. `Graph::dependency_count_vec` (called once by compilation) computes them here
// with the "DEPCOUNT" developer traces; graph loading uses the same rules without traces to
// refuse nodes whose count cannot work (a barrier that waits for nothing, a count beyond 64
// bits).
//
// Each predecessor counts once per node: through its first barrier argument if it has one,
// else through its first argument. Only `args` count, not loop or condition arguments.
// Counts are computed in 128 bits: factors and offset counts come from the file and their
// products may leave 64 bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "graph/graph_struct.hpp"

namespace korva::dependency_counts {

using graph_struct::Node;

// Per node, in id order, its count, with the traces of every counted barrier argument and
// the "DEPCOUNT FINAL" trace of every node. `nodes[i]` has the id i, and every predecessor
// id is below nodes.size(). A count beyond 64 bits is a fatal error.
std::vector<std::uint64_t> dependency_counts(std::span<const Node> nodes);

// The count of `node`, whose predecessors are elements of `nodes` (indexed by id), without
// traces. Empty string on success; else the reason the loader refuses the node:
//   - a counted barrier argument that adds nothing (group_by 0, a group_by larger than its
//     number of offsets, no offsets with a group_by, or a predecessor of factor 0): its
//     barrier group never falls from a positive count to 0, so the node never runs;
//   - a count that does not fit 64 bits.
std::string check_node(std::span<const Node> nodes, const Node& node);

}  // namespace korva::dependency_counts
