// `Graph`: the loaded graph as the rest of the system reads it. Graph loading (graph_gen)
// creates it empty, stores the network configuration and adds the source node, the nodes
// and the post nodes one by one; while nodes are added the graph derives which nodes start
// a stream (initial nodes), which nodes follow each node (successor lists) and which carry
// a condition. The front end prints it with `--inits`; compilation takes its dependency
// counts and then moves it, unchanged, into the compiled graph.
//
// Built on one thread before the runtime starts and never changed afterwards, so the
// runtime's threads read it concurrently without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "graph/graph_struct.hpp"

namespace korva::graph {

using graph_struct::GraphNetworkConfig;
using graph_struct::Node;

class Graph {
 public:
  Graph() = default;

  // Takes over `node`, whose id must equal the number of nodes already added (fatal error
  // otherwise). Its distinct predecessors (of `args` only) get it as successor; without a
  // predecessor argument, and unless it is the source node "$network", it becomes initial
  // (developer trace "Adding initial node: ..."); with a conditional argument or a node
  // condition it becomes conditional.
  void add_node(Node node);

  // Takes over a post node, whose id must equal the number of post nodes already added
  // (fatal error otherwise). Post nodes take no part in the derived lists.
  void add_post_node(Node node);

  // Keeps its own copy of `config` in a new shared record.
  void set_network_config(const GraphNetworkConfig& config);

  // For every conditional node, in the set's iteration order, the positions of its
  // arguments that carry a condition, increasing; a node conditional through its node
  // condition alone adds no list.
  std::vector<std::vector<std::uint64_t>> get_condition_indexes() const;

  // The text `print_graph` writes: the nodes, the post nodes, the initial nodes and the
  // successor lists.
  std::string graph_text() const;
  // Writes `graph_text()` to standard output.
  void print_graph() const;

  // Per node, in id order, the number of predecessor completions all its instances together
  // wait for in one stream, with the "DEPCOUNT" developer traces. A count that does not fit
  // 64 bits is a fatal error; graph loading refuses such graphs before they get here.
  std::vector<std::uint64_t> dependency_count_vec() const;

  // Every node, at the position equal to its id.
  const std::vector<Node>& nodes() const noexcept { return nodes_; }
  // Ids of the nodes without predecessor argument, in the order they were added.
  const std::vector<std::uint16_t>& initial_nodes() const noexcept { return initial_nodes_; }
  // Indexed by predecessor id, each successor id once, in the order they were added. Only
  // as long as the highest predecessor id named so far plus one.
  const std::vector<std::vector<std::uint16_t>>& successors() const noexcept { return successors_; }
  // The successors of `id`; empty when the list does not reach it.
  std::span<const std::uint16_t> successors_of(std::uint16_t id) const noexcept {
    if (id >= successors_.size()) return {};
    return successors_[id];
  }
  // Ids of the nodes with a conditional argument or a node condition. Its iteration order
  // is fixed while the set is unchanged, and the set never changes after loading, so
  // `get_condition_indexes` and compilation see its members in one and the same order.
  const std::unordered_set<std::uint16_t>& conditional_nodes() const noexcept {
    return conditional_nodes_;
  }
  // The post nodes at the position equal to their id; absent until the first is added.
  const std::optional<std::vector<Node>>& post_nodes() const noexcept { return post_nodes_; }
  const std::shared_ptr<const GraphNetworkConfig>& network_config() const noexcept {
    return network_config_;
  }

 private:
  std::vector<Node> nodes_;
  std::vector<std::uint16_t> initial_nodes_;
  std::vector<std::vector<std::uint16_t>> successors_;
  std::unordered_set<std::uint16_t> conditional_nodes_;
  std::optional<std::vector<Node>> post_nodes_;
  std::shared_ptr<const GraphNetworkConfig> network_config_;
};

}  // namespace korva::graph
