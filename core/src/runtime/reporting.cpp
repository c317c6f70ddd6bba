/*
 * Turns the graph into lists of node names and hands them to the timing manager, which writes the
 * report, together with the scheduler's worker cores when there is a scheduler.
 */
#include "runtime/reporting.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::reporting {

time_buffer::critical_path::GraphEdges graph_edges(const graph::Graph& graph) {
  const std::vector<graph::Node>& nodes = graph.nodes();
  time_buffer::critical_path::GraphEdges edges;
  edges.reserve(nodes.size());
  for (std::size_t id = 0; id < nodes.size(); ++id) {
    std::vector<std::string> successors;
    for (const std::uint16_t s : graph.successors_of(static_cast<std::uint16_t>(id))) {
      // Successor ids index `nodes` two lines down, so the bound comes first: with 3 nodes, ids 0
      // to 2 pass and 3 is fatal.
      if (s >= nodes.size()) {
        fatal(fmt::format("node {} names successor {} outside the graph's {} nodes", id, s,
                          nodes.size()));
      }
      successors.push_back(nodes[s].name);
    }
    edges.emplace_back(nodes[id].name, std::move(successors));
  }
  return edges;
}

void write_json_report(const runtime::KorvaRt& rt, const std::string& path,
                       std::uint64_t exclude_streams) {
  const auto& timing = rt->telemetry.timing;
  if (!timing) return;
  // Stays empty without a scheduler, which the timing manager can tell apart from a scheduler that
  // returned an empty list.
  std::optional<std::vector<std::uint64_t>> worker_cores;
  if (rt->exec.scheduler) worker_cores = rt->exec.scheduler->worker_cores();
  timing->write_json_report(graph_edges(rt->graph), path, exclude_streams, worker_cores);
}

void write_runtime_record(const runtime::KorvaRt& rt) {
  if (rt->telemetry.recorder) {
    log::debug(kTarget, "async_recorder records already written via scheduler");
  } else {
    log::debug(kTarget, "recorder not enabled");
  }
}

}  // namespace korva::reporting
