// The analysis steps of the JSON performance report (time_buffer/report): per-task statistics
// from the execution samples of the counted streams, the critical path through the graph (the
// heaviest chain of nodes, weighted by mean execution time), the two figures the optimisation
// suggestions read, the scheduling-overhead diagnostic and the bottleneck hints. Pure
// computations on what the report hands in: no store, no file, no log event. Every time is in
// microseconds as a double, and every value stays unrounded unless said otherwise; the report
// rounds what it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace korva::time_buffer::critical_path {

// The graph as the report sees it: one entry per graph node in node order, the node's name
// and the names of its successors.
using GraphEdges = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One execution sample of a task: the worker number it ran on (all ones for no worker) and
// its time.
struct Sample {
  std::uint64_t worker = 0;
  double us = 0.0;
};

// Task name to its samples in the order they were met; every list holds at least one.
using TaskSamples = std::map<std::string, std::vector<Sample>, std::less<>>;

struct NodeStats {
  std::uint64_t invocations = 0;
  double mean_exec_us = 0.0;
  double p99_exec_us = 0.0;
  double total_exec_us = 0.0;
  double pct_of_total = 0.0;  // share of the worker time W workers offered over the latency sum
};

// Ordered by task name, so hints and per-task entries come out the same in every run.
using NodeStatsMap = std::map<std::string, NodeStats, std::less<>>;

struct ReportCriticalPath {
  std::vector<std::string> nodes;  // from the start of the path to its end
  std::uint64_t length_nodes = 0;  // at least 1
  double estimated_latency_us = 0.0;
};

struct OverheadDiagnostic {
  double critical_path_exec_us = 0.0;  // rounded to 2 decimals
  double overhead_us = 0.0;
  double overhead_pct = 0.0;
  std::string interpretation;
};

inline constexpr std::string_view kUnavailable =
    "critical path unavailable \xe2\x80\x94 pass graph edges to enable diagnostics";

// `latency_sum_us` is the summed latency of the counted streams, `workers` the worker count
// (at least 1.0).
NodeStatsMap compute_node_stats(const TaskSamples& samples, double latency_sum_us, double workers);

// The longest path by summed mean time through the acyclic part of the graph, from a node
// without predecessors (ties: the first predecessor found stays, the highest end position
// wins). Nodes on or behind a cycle never enter the order, so their edges are not followed,
// though one can still be reached and be the end. A name given twice resolves to its later
// entry; successor names that name no node are skipped. None for an empty graph.
std::optional<ReportCriticalPath> compute_critical_path(const GraphEdges& graph,
                                                        const NodeStatsMap& stats);

// Hints in this order: critical-path nodes above 20% of the total compute time; workers more
// than 10 points below the mean utilisation; a critical path above 80% of the average latency.
// `worker_numbers` names the worker of each utilisation entry; empty, entry w is worker w.
std::vector<std::string> collect_bottleneck_hints(const NodeStatsMap& stats,
                                                  const std::optional<ReportCriticalPath>& path,
                                                  std::span<const double> utilisation,
                                                  std::span<const std::uint64_t> worker_numbers,
                                                  double avg_latency_us);

// Sum over the tasks of invocations / streams, each rounded down.
std::uint64_t total_tasks_per_stream(const NodeStatsMap& stats, std::uint64_t streams);

// The largest invocations / streams (rounded down) over the path's names that have
// statistics; 0 without a path or without such a name.
std::uint64_t max_node_factor(const NodeStatsMap& stats,
                              const std::optional<ReportCriticalPath>& path, std::uint64_t streams);

OverheadDiagnostic overhead_diagnostic(const std::optional<ReportCriticalPath>& path,
                                       double avg_latency_us);

}  // namespace korva::time_buffer::critical_path
