/*
 * Turns a run's task samples and its graph into the report's analysis. Samples are first reduced
 * to figures per node; the mean times then weight the nodes in the search for the heaviest path
 * through the graph. The remaining functions set those figures and that path against measured
 * latency, stream count and worker use to produce hints, per-stream counts and an overhead
 * diagnosis. No state is kept between calls, so the caller computes the node figures first, then
 * the path, and passes them on.
 */
#include "time_buffer/critical_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_map>

#include "time_buffer/figures.hpp"

namespace korva::time_buffer::critical_path {
namespace {

// Carries its own space on both sides, so the format strings below leave none around its
// placeholder.
constexpr std::string_view kDash = " \xe2\x80\x94 ";

// The set holds views into the strings of `path` and must not outlive it; no path gives an empty
// set.
std::set<std::string_view> names_on(const std::optional<ReportCriticalPath>& path) {
  std::set<std::string_view> names;
  if (path) names.insert(path->nodes.begin(), path->nodes.end());
  return names;
}

}  // namespace

NodeStatsMap compute_node_stats(const TaskSamples& samples, double latency_sum_us, double workers) {
  NodeStatsMap stats;
  // Worker time on offer: 1'000 us of latency with 4 workers gives 4'000 us, so a node totalling
  // 1'000 us gets 25%.
  const double offered = latency_sum_us * workers;
  for (const auto& [name, list] : samples) {
    // A name without samples gets no entry; going on would wrap size() - 1 and divide by zero.
    if (list.empty()) continue;
    NodeStats s;
    s.invocations = list.size();
    double total = -0.0;
    std::vector<double> times;
    times.reserve(list.size());
    for (const Sample& sample : list) {
      total += sample.us;
      times.push_back(sample.us);
    }
    std::sort(times.begin(), times.end());
    const double last = static_cast<double>(list.size() - 1);
    // Picks a real sample, without interpolation: for 100 samples, 99 * 0.99 = 98.01 gives index
    // 98, the second largest; for 10 samples, 8.91 gives index 9, the largest.
    const auto index = static_cast<std::size_t>(std::min(std::round(last * 0.99), last));
    s.total_exec_us = total;
    s.mean_exec_us = total / static_cast<double>(s.invocations);
    s.p99_exec_us = times[index];
    s.pct_of_total = offered > 0.0 ? total / offered * 100.0 : 0.0;
    stats.emplace(name, s);
  }
  return stats;
}

// Longest path by node weight over a topological order. With A = 10, B = 5, C = 20 and edges A to
// B and A to C, the distances are 10, 15 and 30, so the path is A, C with 30 us.
std::optional<ReportCriticalPath> compute_critical_path(const GraphEdges& graph,
                                                        const NodeStatsMap& stats) {
  const std::size_t n = graph.size();
  if (n == 0) return std::nullopt;

  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < n; ++i) position[graph[i].first] = i;  // the later entry wins

  std::vector<std::vector<std::size_t>> edges(n);
  std::vector<std::size_t> remaining(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::string& successor : graph[i].second) {
      auto it = position.find(successor);
      if (it == position.end()) continue;
      edges[i].push_back(it->second);
      // A successor listed twice is counted twice here and released twice below, so the counts
      // still reach zero.
      ++remaining[it->second];
    }
  }

  std::vector<std::size_t> order;
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < n; ++i) {
    // Nodes on a cycle, or reachable from one, never drop to zero and stay out of the order; their
    // outgoing edges are then not followed.
    if (remaining[i] == 0) queue.push_back(i);
  }
  while (!queue.empty()) {
    const std::size_t u = queue.front();
    queue.pop_front();
    order.push_back(u);
    for (std::size_t v : edges[u]) {
      if (--remaining[v] == 0) queue.push_back(v);
    }
  }

  std::vector<double> weight(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    auto it = stats.find(graph[i].first);
    // A node without figures weighs 0 but still links the nodes around it.
    if (it != stats.end()) weight[i] = it->second.mean_exec_us;
  }
  constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<double> dist = weight;
  std::vector<std::size_t> pred(n, kNone);
  for (std::size_t u : order) {
    for (std::size_t v : edges[u]) {
      // The order makes dist[u] final before its edges are used. The strict comparison keeps the
      // first of equal predecessors and leaves zero-weight nodes off the front of a path.
      if (dist[u] + weight[v] > dist[v]) {
        dist[v] = dist[u] + weight[v];
        pred[v] = u;
      }
    }
  }

  std::size_t end = 0;
  for (std::size_t i = 1; i < n; ++i) {
    // On a tie the later node in graph order wins.
    if (dist[i] >= dist[end]) end = i;
  }
  // A pred chain only ever steps to a node of the order that was processed earlier, so it
  // ends; the bound is a guard all the same.
  std::vector<std::size_t> chain;
  for (std::size_t at = end; at != kNone && chain.size() < n; at = pred[at]) chain.push_back(at);
  std::reverse(chain.begin(), chain.end());

  ReportCriticalPath path;
  for (std::size_t i : chain) path.nodes.push_back(graph[i].first);
  path.length_nodes = path.nodes.size();
  path.estimated_latency_us = dist[end];
  return path;
}

std::vector<std::string> collect_bottleneck_hints(const NodeStatsMap& stats,
                                                  const std::optional<ReportCriticalPath>& path,
                                                  std::span<const double> utilisation,
                                                  std::span<const std::uint64_t> worker_numbers,
                                                  double avg_latency_us) {
  std::vector<std::string> hints;
  const std::set<std::string_view> on_path = names_on(path);
  for (const auto& [name, s] : stats) {
    if (on_path.contains(name) && s.pct_of_total > 20.0) {
      hints.push_back(
          fmt::format("node '{}' is on the critical path and accounts for {}% of "
                      "total compute time",
                      name, figures::fixed(s.pct_of_total, 1)));
    }
  }
  if (!utilisation.empty()) {
    double sum = 0.0;
    for (double u : utilisation) sum += u;
    const double mean = sum / static_cast<double>(utilisation.size());
    for (std::size_t w = 0; w < utilisation.size(); ++w) {
      const double u = utilisation[w];
      // Utilisations of 90, 90 and 60 average 80, so the third worker is reported as 20 below; a
      // gap of exactly 10 is not reported.
      if (mean - u > 10.0) {
        // Without a matching worker number the position in the list stands in for it.
        const std::uint64_t worker = w < worker_numbers.size() ? worker_numbers[w] : w;
        hints.push_back(
            fmt::format("worker {} utilization ({}%) is {}% below average{}possible "
                        "load imbalance",
                        worker, figures::fixed(u, 1), figures::fixed(mean - u, 1), kDash));
      }
    }
  }
  if (path && avg_latency_us > 0.0) {
    const double ratio = path->estimated_latency_us / avg_latency_us;
    if (ratio > 0.8) {
      hints.push_back(
          fmt::format("critical path accounts for {}% of average stream latency{}"
                      "limited parallelism gains from adding workers",
                      figures::fixed(ratio * 100.0, 1), kDash));
    }
  }
  return hints;
}

std::uint64_t total_tasks_per_stream(const NodeStatsMap& stats, std::uint64_t streams) {
  if (streams == 0) return 0;
  std::uint64_t total = 0;
  // Divides per node before adding, so remainders are dropped: two nodes with 7 invocations over 2
  // streams give 3 + 3 = 6, not 7.
  for (const auto& [name, s] : stats) total += s.invocations / streams;
  return total;
}

std::uint64_t max_node_factor(const NodeStatsMap& stats,
                              const std::optional<ReportCriticalPath>& path,
                              std::uint64_t streams) {
  if (streams == 0) return 0;
  std::uint64_t factor = 0;
  // Nodes off the path do not count, and without a path the result is 0.
  for (std::string_view name : names_on(path)) {
    auto it = stats.find(name);
    if (it != stats.end()) factor = std::max(factor, it->second.invocations / streams);
  }
  return factor;
}

OverheadDiagnostic overhead_diagnostic(const std::optional<ReportCriticalPath>& path,
                                       double avg_latency_us) {
  OverheadDiagnostic d;
  if (!path) {
    // Without a path, the whole latency counts as overhead.
    d.overhead_us = std::max(avg_latency_us, 0.0);
    d.overhead_pct = avg_latency_us > 0.0 ? d.overhead_us / avg_latency_us * 100.0 : 0.0;
    d.interpretation = std::string(kUnavailable);
    return d;
  }
  d.critical_path_exec_us = figures::round_to(path->estimated_latency_us, 2);
  // Uses the unrounded estimate. A path of 30 us in 100 us of latency leaves 70 us, or 70%; an
  // estimate above the latency gives 0.
  d.overhead_us = std::max(avg_latency_us - path->estimated_latency_us, 0.0);
  d.overhead_pct = avg_latency_us > 0.0 ? d.overhead_us / avg_latency_us * 100.0 : 0.0;
  const std::string pct = figures::fixed(d.overhead_pct, 0);
  std::string_view advice;
  // The bands are tested on the number, not on the text in `pct`; what falls through to the last
  // branch is 20 up to but not including 50.
  if (d.overhead_pct >= 80.0) {
    advice =
        "reducing task count via graph coarsening will have high impact; try larger tile_size or "
        "group_size in your graph builder, or enable coalesce_barriers=True";
  } else if (d.overhead_pct >= 50.0) {
    advice = "consider coalesce_barriers=True, batching_size tuning, or inline_continuation=True";
  } else if (d.overhead_pct < 20.0) {
    advice = "compute-bound; focus on kernel optimization rather than graph structure";
  } else {
    advice = "mixed profile; try both kernel optimization and scheduling knobs";
  }
  d.interpretation = fmt::format("{}% of latency is scheduling overhead{}{}", pct, kDash, advice);
  return d;
}

}  // namespace korva::time_buffer::critical_path
