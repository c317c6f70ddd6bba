// The dependency counters' figures of a compiled graph: one `NodeCounterFigures` per node, in
// node id order, from the graph's node records and the node cache. The runtime builder passes
// them, with the graph's dependency counts, to `MultiThreadedCounter`.
#pragma once

#include <span>
#include <vector>

#include "graph/graph.hpp"
#include "graph/node_cache.hpp"
#include "runtime/dependency_counter.hpp"

namespace korva::runtime {

// `cache` holds one entry per node of `graph` (fewer is a fatal error). A `group_size` of 0
// means no group.
std::vector<NodeCounterFigures> node_counter_figures(
    const graph::Graph& graph, std::span<const node_cache::NodeCacheEntry> cache);

}  // namespace korva::runtime
