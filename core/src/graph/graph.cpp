/*
 * Builds the graph incrementally: as each node is added, its arguments are scanned once and the
 * initial, successor and conditional lists are updated, so no later pass over the nodes is needed.
 * Ids double as positions in the node list, which is why nodes must arrive in id order. Post nodes
 * are numbered separately from 0 and stay out of those lists. The remaining methods read this
 * state to give condition positions, dependency counts or printable text.
 */
#include "graph/graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "graph/dependency_counts.hpp"
#include "korva/types/debug_text.hpp"
#include "support/debug.hpp"
#include "support/fatal.hpp"

namespace korva::graph {
namespace {

void append_node_line(std::string& out, const Node& node) {
  fmt::format_to(std::back_inserter(out), "  {}: ", node.id);
  debug_text::append_quoted_str(out, node.name);
  fmt::format_to(std::back_inserter(out), " ({})\n", node.factor);
}

template <class Ids>
void append_id_list(std::string& out, const Ids& ids) {
  out += '[';
  bool first = true;
  for (auto id : ids) {
    if (!first) out += ", ";
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", id);
  }
  out += ']';
}

}  // namespace

void Graph::add_node(Node node) {
  if (node.id != nodes_.size()) {
    fatal("assertion failed: node id {} must equal the number of nodes already added ({})", node.id,
          nodes_.size());
  }

  std::vector<std::uint16_t> preds;
  // A condition on the node counts even when no argument has one; predecessors named by that
  // condition's own arguments are not collected below.
  bool has_condition = node.condition.has_value();
  for (const graph_struct::Arg& arg : node.args) {
    if (arg.predecessor) preds.push_back(arg.predecessor->node);
    if (arg.condition) has_condition = true;
  }
  // Sorting lets unique drop repeats and puts the highest id last for the resize below. Arguments
  // naming 3, 1, 3 leave {1, 3}, so successors_ grows to at least four lists and the node is
  // appended once to lists 1 and 3.
  std::sort(preds.begin(), preds.end());
  preds.erase(std::unique(preds.begin(), preds.end()), preds.end());

  if (!preds.empty() && preds.back() >= successors_.size()) {
    successors_.resize(static_cast<std::size_t>(preds.back()) + 1);
  }
  for (std::uint16_t p : preds) successors_[p].push_back(node.id);

  if (preds.empty() && node.name != graph_struct::kNetworkNodeName) {
    debug::print_debug("Adding initial node: {} with id {} and factor {}", node.name, node.id,
                       node.factor);
    initial_nodes_.push_back(node.id);
  }
  if (has_condition) conditional_nodes_.insert(node.id);
  // Moved last, because the steps above still read the node's id and name.
  nodes_.push_back(std::move(node));
}

void Graph::add_post_node(Node node) {
  if (!post_nodes_) {
    if (node.id != 0) {
      fatal("assertion failed: the first post node's id must be 0 (got {})", node.id);
    }
    post_nodes_.emplace();
  } else if (node.id != post_nodes_->size()) {
    fatal(
        "assertion failed: post node id {} must equal the number of post nodes already added "
        "({})",
        node.id, post_nodes_->size());
  }
  post_nodes_->push_back(std::move(node));
}

void Graph::set_network_config(const GraphNetworkConfig& config) {
  network_config_ = std::make_shared<const GraphNetworkConfig>(config);
}

std::vector<std::vector<std::uint64_t>> Graph::get_condition_indexes() const {
  std::vector<std::vector<std::uint64_t>> result;
  for (std::uint16_t id : conditional_nodes_) {
    std::vector<std::uint64_t> positions;
    const auto& args = nodes_[id].args;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].condition) positions.push_back(i);
    }
    // Skipping empty lists keeps positions in step with condition_list_positions in graph
    // compilation, which numbers just the nodes that have a conditional argument.
    if (!positions.empty()) result.push_back(std::move(positions));
  }
  return result;
}

std::string Graph::graph_text() const {
  std::string out = "Graph:\n";
  for (const Node& node : nodes_) append_node_line(out, node);
  if (post_nodes_) {
    out += "Post Nodes:\n";
    for (const Node& node : *post_nodes_) append_node_line(out, node);
  } else {
    out += "No post nodes.\n";
  }
  out += "Initial Nodes: ";
  append_id_list(out, initial_nodes_);
  out += "\nSuccessors: [";
  // Can print fewer lists than there are nodes, since trailing nodes without successors may have
  // no entry.
  for (std::size_t i = 0; i < successors_.size(); ++i) {
    if (i != 0) out += ", ";
    append_id_list(out, successors_[i]);
  }
  out += "]\n";
  return out;
}

void Graph::print_graph() const {
  const std::string text = graph_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::vector<std::uint64_t> Graph::dependency_count_vec() const {
  return dependency_counts::dependency_counts(nodes_);
}

}  // namespace korva::graph
