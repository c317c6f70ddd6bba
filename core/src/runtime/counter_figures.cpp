/*
 * Joins two sources by index, the graph's node records and the cache entry at the same position,
 * into one self-contained record per node for the dependency counters.
 */
#include "runtime/counter_figures.hpp"

#include "support/fatal.hpp"

namespace korva::runtime {

std::vector<NodeCounterFigures> node_counter_figures(
    const graph::Graph& graph, std::span<const node_cache::NodeCacheEntry> cache) {
  const auto& nodes = graph.nodes();
  // A longer cache is accepted; its extra entries are not read.
  if (cache.size() < nodes.size()) {
    fatal("node cache holds {} entries for {} nodes", cache.size(), nodes.size());
  }
  std::vector<NodeCounterFigures> out;
  out.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const graph_struct::Node& n = nodes[i];
    NodeCounterFigures f;
    f.name = n.name;
    f.factor = n.factor;
    if (n.group_size && *n.group_size != 0) f.group_size = n.group_size;
    for (const graph_struct::Arg& a : n.args) {
      if (!a.value.is(Kind::Barrier)) continue;
      BarrierArgFigures b;
      // A barrier argument without a predecessor still adds a default entry, since a non-empty
      // list is what marks the node as having a barrier.
      if (a.predecessor) {
        b.group_by = a.predecessor->group_by;
        b.num_indexes = a.predecessor->indexes.size();
      }
      f.barrier_args.push_back(b);
    }
    f.is_conditional = cache[i].is_conditional;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace korva::runtime
