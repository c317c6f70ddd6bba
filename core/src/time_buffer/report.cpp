/*
 * Turns the stream timings held in a TimeBuffer into a JSON report and writes it to a file.
 * build_document picks the streams, derives latency and busy-time figures, passes the task samples
 * to the critical_path functions, and assembles the result. generate_optimization_suggestions then
 * applies fixed thresholds to those figures. write_json_report is the outer step: it builds,
 * serialises and stores the document, and logs the outcome. No state is kept between calls, and
 * most figures are rounded only when they enter the document.
 */
#include "time_buffer/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/out_file.hpp"
#include "time_buffer/figures.hpp"
#include "time_buffer/manager.hpp"

namespace korva::time_buffer::report {
namespace {

using nlohmann::json;

// Gives every suggestion the same eight keys. suggested_value is a json, not a string, because the
// rules pass numbers, a boolean and null.
json suggestion(std::uint64_t priority, std::string_view category, std::string description,
                std::string action, std::string_view knob, json suggested_value,
                std::string estimated_speedup, std::string_view confidence) {
  json s = json::object();
  s["priority"] = priority;
  s["category"] = category;
  s["description"] = std::move(description);
  s["action"] = std::move(action);
  s["knob"] = knob;
  s["suggested_value"] = std::move(suggested_value);
  s["estimated_speedup"] = std::move(estimated_speedup);
  s["confidence"] = confidence;
  return s;
}

// The hex escapes are the UTF-8 bytes of a section sign and an em dash. A hex escape takes in
// every hex digit that follows, so in the texts below a literal is split where a digit comes right
// after one, as in the 3 to 10x range.
constexpr std::string_view kRestructureAction =
    "Rewrite your graph builder to create one node per parallel work unit with factor = "
    "number_of_parallel_items. For a wavefront sweep: loop over anti-diagonals (d in 0..2N-1), "
    "one node per diagonal with factor = min(d+1, N, 2N-1-d), then apply coarsening as shown in "
    "AGENT.md \xc2\xa7 Graph Coarsening Recipe. Do NOT simply change tile_size \xe2\x80\x94 the "
    "graph loop structure itself needs to change.";

// Percentile element of an ascending list: index round((n - 1) * q), halves away from zero,
// at most n - 1.
double percentile(const std::vector<double>& sorted, double q) {
  // The list must not be empty: size() - 1 would wrap around. build_document returns before this
  // point when it has no streams.
  const double last = static_cast<double>(sorted.size() - 1);
  // With 10 values, q = 0.5 gives 4.5, which rounds to index 5, the upper of the two middle
  // elements; q = 0.99 gives 8.91 and so index 9. No interpolation takes place.
  return sorted[static_cast<std::size_t>(std::min(std::round(last * q), last))];
}

double round2(double x) { return figures::round_to(x, 2); }
double round1(double x) { return figures::round_to(x, 1); }

}  // namespace

// f is the largest node factor, t the tasks per stream and p the overhead in percent, as
// build_document passes them. Each rule is tested on its own, so several may apply; they stand in
// ascending priority number, which is also the order of the result. A NaN p fails every comparison
// and yields no suggestions.
std::vector<json> generate_optimization_suggestions(std::uint64_t f, std::uint64_t t,
                                                    const std::optional<ReportCriticalPath>& path,
                                                    std::span<const double> utilisation, double p) {
  const std::uint64_t l = path ? path->length_nodes : 0;
  // Shifts divide and round down. For f = 64, f8 is 8 and f16 is 4, so the first rule proposes
  // tile_size 8 and a speedup of 4 to 8x.
  const std::uint64_t f8 = f >> 3;
  const std::uint64_t f16 = f >> 4;
  const std::uint64_t f4 = f >> 2;
  // The floor of 8 matters for small factors: f = 3 proposes 8, not 6, while f = 7 proposes 14.
  const std::uint64_t doubled = std::max<std::uint64_t>(f * 2, 8);
  // Negative infinity is the start value for a maximum. The last rule tests for an empty list
  // first, so this value is not mistaken for a low peak there.
  double peak = -std::numeric_limits<double>::infinity();
  for (double u : utilisation) peak = std::fmax(peak, u);  // fmax passes over NaN
  const std::string pct = figures::fixed(p, 0);

  std::vector<json> out;
  // The lower bound on f keeps f8 at 8 or more and f16 at 4 or more, so the text never proposes a
  // factor of zero. It also excludes the next rule, which needs f of at most 15.
  if (p > 60.0 && f >= 64 && path) {
    out.push_back(suggestion(
        1, "graph_topology",
        fmt::format("Critical path has {} nodes; highest-factor critical-path node has factor {} "
                    "({} total tasks/stream). Graph coarsening will cut scheduling overhead by "
                    "~{}x.",
                    l, f, t, f8),
        fmt::format("In your graph builder, reduce the per-node factor from {} to ~{} by "
                    "increasing tile_size from 1 to {}.",
                    f, f8, f8),
        "tile_size", f8, fmt::format("{}\xe2\x80\x93{}x", f16, f8), "high"));
  }
  // Long path, many tasks, little width: no single setting expresses the remedy, so the suggested
  // value is null and the action is the restructuring text.
  if (p > 60.0 && path && f <= 15 && t >= 201 && l >= 51) {
    out.push_back(suggestion(
        1, "graph_topology",
        fmt::format("Critical path has {} nodes with max per-node factor {} ({}% overhead). The "
                    "graph is too sequential: the critical path is long but each node does "
                    "little parallel work. Restructure so each node covers one parallel work unit "
                    "with a large factor (e.g. one node per diagonal, factor = "
                    "cells_in_diagonal).",
                    l, f, pct),
        std::string(kRestructureAction), "graph_structure", nullptr,
        "3\xe2\x80\x93"
        "10x",
        "high"));
  }
  // Both bounds on p are strict, so at exactly 60 neither this rule nor the two above applies.
  // With p = 35, f = 3 and a path of 6 nodes, it proposes a factor of 8.
  if (path && p > 20.0 && p < 60.0 && f >= 1 && f <= 7 && l >= 4) {
    out.push_back(suggestion(
        2, "graph_topology",
        fmt::format("Overhead is {}% (mixed profile) with only {} tasks per CP node. The graph "
                    "may be over-coarsened: too few parallel tasks per node to keep all workers "
                    "busy. Increasing factor to ~{} exposes more parallel work per node.",
                    pct, f, doubled),
        fmt::format("Double the factor on critical-path nodes to ~{} (currently {}). If your "
                    "graph builder uses a tile_size or group_size to compute factor, halve that "
                    "parameter. If you set factor directly in graph.node(), increase it to ~{}. "
                    "Then re-benchmark.",
                    doubled, f, doubled),
        "factor", doubled,
        "1.3\xe2\x80\x93"
        "2x",
        "medium"));
  }
  // Needs no critical path, so it can also fire when the graph had no edges. It may come on top of
  // the first rule: f = 64 with p = 70 yields both.
  if (p > 40.0 && f >= 8) {
    out.push_back(suggestion(
        2, "runtime_flags",
        fmt::format("Barrier fan-out overhead is likely significant with max critical-path factor "
                    "{}. coalesce_barriers groups simultaneous completions into bulk tasks.",
                    f),
        "Set coalesce_barriers=True in graph.run()", "coalesce_barriers", true,
        "1.2\xe2\x80\x93"
        "2x",
        "medium"));
  }
  // Looks at the task count alone, whatever the factor or the path.
  if (p > 40.0 && t > 10000) {
    out.push_back(suggestion(
        3, "runtime_flags",
        fmt::format("{} tasks/stream creates high scheduler-submission pressure. Larger "
                    "batching_size amortizes per-batch overhead.",
                    t),
        "Try batching_size=64 (or 16, 256) in graph.run()", "batching_size", std::uint64_t{64},
        "1.1\xe2\x80\x93"
        "1.5x",
        "medium"));
  }
  // peak is the busiest worker, so a value below 50 means that no worker was busy for half of the
  // time. With f of at least 9 the proposed f4 is at least 2; f = 40 gives 10.
  if (!utilisation.empty() && f >= 9 && p < 60.0 && path && peak < 50.0 && l >= 11) {
    out.push_back(suggestion(
        4, "parallelism",
        fmt::format("Peak worker utilization is only {}% \xe2\x80\x94 workers are mostly idle "
                    "because the critical path serialises execution. Korva workers are the "
                    "threads of the work-stealing thread pool, which consume graph tasks; thread "
                    "parallelism inside a task (for example adding that thread pool inside a "
                    "kernel function) is NOT the fix and will not compile, because of the "
                    "thread-safety constraints on what may be shared between threads.",
                    figures::fixed(peak, 0)),
        "Reduce tile_size to create more parallel tasks per diagonal (e.g. tile_size = "
        "max_node_factor / 4). Do NOT add the work-stealing thread pool or threads inside kernel "
        "functions.",
        "tile_size", f4,
        "1.5\xe2\x80\x93"
        "3x",
        "medium"));
  }
  return out;
}

// Returns nothing when no stream is left after the exclusion; otherwise all sections are present,
// with critical_path set to null when there is no path.
std::optional<json> build_document(const TimeBuffer& buffer, const GraphEdges& graph_edges,
                                   std::uint64_t exclude_streams,
                                   const std::optional<std::vector<std::uint64_t>>& worker_cores) {
  // 1. The counted streams.
  const auto& history = buffer.slot_history();
  // These point into the buffer's own history, so the buffer must not change during the call.
  // Streams are gathered slot by slot, and the exclusion below counts from the front of that
  // order.
  std::vector<const SlotStats*> streams;
  for (std::uint64_t slot = 0; slot < buffer.stream_slots(); ++slot) {
    for (const SlotStats& stats : history[slot]) streams.push_back(&stats);
  }
  // Clamped to the number of streams, so asking to exclude 10 of 4 empties the list and does not
  // erase past its end.
  const std::size_t dropped =
      static_cast<std::size_t>(std::min<std::uint64_t>(exclude_streams, streams.size()));
  streams.erase(streams.begin(), streams.begin() + static_cast<std::ptrdiff_t>(dropped));
  // From here on n is at least 1, which percentile and the divisions by n depend on.
  if (streams.empty()) return std::nullopt;
  const std::uint64_t n = streams.size();

  // 2. Latency figures.
  std::vector<double> latencies;
  latencies.reserve(streams.size());
  for (const SlotStats* stats : streams) latencies.push_back(figures::micros(stats->duration));
  // Negative zero is the exact neutral element of floating-point addition; starting from +0.0
  // would turn a sum of negative zeros positive.
  double latency_sum = -0.0;
  for (double l : latencies) latency_sum += l;
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  // Summed again in ascending order, because floating-point sums depend on the order of their
  // terms. The average uses this sum; throughput and the node statistics use the one in stream
  // order.
  double sorted_sum = -0.0;
  for (double l : sorted) sorted_sum += l;
  const double avg = sorted_sum / static_cast<double>(n);
  const double p50 = percentile(sorted, 0.5);
  const double p99 = percentile(sorted, 0.99);
  // The latencies are in microseconds, so dividing by a million gives seconds: 4 streams of 500 us
  // make 0.002 s and 2000 streams per second. A zero sum reports 0 and avoids the division.
  const double throughput =
      latency_sum > 0.0 ? round1(static_cast<double>(n) / (latency_sum / 1'000'000.0)) : 0.0;

  // 3. Samples and busy time.
  critical_path::TaskSamples samples;
  // Ordered by worker number, so rbegin() below is the highest worker seen.
  std::map<std::uint64_t, double> busy;
  for (const SlotStats* stats : streams) {
    for (const auto& [name, entries] : stats->task_times) {
      auto& list = samples[name];
      for (const TaskTime& entry : entries) {
        const double us = figures::micros(entry.duration);
        list.push_back({entry.worker, us});
        // An entry without a worker still counts as a sample of its task but adds to nobody's busy
        // time.
        if (entry.worker != kNoWorker) busy[entry.worker] += us;
      }
    }
  }
  // Counts up to the highest number seen, idle ones included: entries from workers 0 and 3 give 4.
  // Without any worker it is 1.
  const double workers = busy.empty() ? 1.0 : static_cast<double>(busy.rbegin()->first) + 1.0;

  // 4, 5. Task statistics and the critical path.
  const critical_path::NodeStatsMap stats =
      critical_path::compute_node_stats(samples, latency_sum, workers);
  std::optional<ReportCriticalPath> path;
  // Without edges the path stays empty, which turns off the rules that need one.
  if (!graph_edges.empty()) path = critical_path::compute_critical_path(graph_edges, stats);

  // 6. Utilisation, per worker core when the scheduler named them.
  const double offered = avg * static_cast<double>(n);
  std::vector<std::uint64_t> numbers;
  if (worker_cores && !worker_cores->empty()) {
    // Only the listed numbers are reported, sorted and without repeats: {2, 0, 2} becomes {0, 2}.
    // A listed core with no recorded work gets 0, and busy time under an unlisted number does not
    // appear.
    numbers = *worker_cores;
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  } else if (busy.empty()) {
    // Keeps the list from being empty, so utilisation has at least one entry, here 0 percent.
    numbers.push_back(0);
  } else {
    // Includes the numbers in between that did no work, so in this case position and worker number
    // agree.
    for (std::uint64_t w = 0; w <= busy.rbegin()->first; ++w) numbers.push_back(w);
  }
  std::vector<double> utilisation;
  utilisation.reserve(numbers.size());
  for (std::uint64_t w : numbers) {
    auto it = busy.find(w);
    const double b = it != busy.end() ? it->second : 0.0;
    // A worker busy for 600 us out of 4 streams averaging 500 us gets 600 / 2000, or 30 percent.
    // The results line up with numbers, element by element.
    utilisation.push_back(offered > 0.0 ? b / offered * 100.0 : 0.0);
  }

  // 7-9. Hints, figures, diagnostic, suggestions.
  const std::vector<std::string> hints =
      critical_path::collect_bottleneck_hints(stats, path, utilisation, numbers, avg);
  const std::uint64_t tasks_per_stream = critical_path::total_tasks_per_stream(stats, n);
  const std::uint64_t factor = critical_path::max_node_factor(stats, path, n);
  const critical_path::OverheadDiagnostic diagnostic =
      critical_path::overhead_diagnostic(path, avg);
  // Gets the unrounded overhead. A value of 60.04 is shown as 60.0 in the summary, yet passes the
  // tests for more than 60.
  std::vector<json> suggestions = generate_optimization_suggestions(
      factor, tasks_per_stream, path, utilisation, diagnostic.overhead_pct);

  // 10. Per-task entries, highest rounded total first.
  std::set<std::string_view> on_path;
  if (path) on_path.insert(path->nodes.begin(), path->nodes.end());
  std::vector<json> per_node;
  for (const auto& [name, s] : stats) {
    json entry = json::object();
    // Invocations are summed over the counted streams, so dividing by n gives the factor per
    // stream.
    entry["factor"] = s.invocations / n;
    entry["invocations"] = s.invocations;
    entry["mean_exec_us"] = round2(s.mean_exec_us);
    entry["name"] = name;
    entry["on_critical_path"] = on_path.contains(name);
    entry["p99_exec_us"] = round2(s.p99_exec_us);
    entry["pct_of_total"] = round1(s.pct_of_total);
    entry["total_exec_us"] = round2(s.total_exec_us);
    per_node.push_back(std::move(entry));
  }
  // Reads the rounded total back from the entry, so the order agrees with the numbers a reader
  // sees. Mapping non-finite values to 0 also keeps NaN out of the comparison, which would
  // otherwise not be a valid ordering for the sort.
  auto total_of = [](const json& entry) {
    auto it = entry.find("total_exec_us");
    if (it == entry.end() || !it->is_number()) return 0.0;
    const double v = it->get<double>();
    return std::isfinite(v) ? v : 0.0;  // written as null, so it counts as 0
  };
  // Stable, so tasks whose totals round to the same value, such as 1.231 and 1.234, keep the order
  // they have in stats.
  std::stable_sort(per_node.begin(), per_node.end(),
                   [&](const json& a, const json& b) { return total_of(a) > total_of(b); });

  // 11. The document.
  json doc = json::object();
  doc["bottleneck_hints"] = hints;
  if (path) {
    json sample = json::array();
    // At most five names are listed, then one text entry for the rest: a path of 8 nodes ends with
    // "... (3 more)", one of exactly 5 has no such entry.
    const std::size_t shown = std::min<std::size_t>(path->nodes.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) sample.push_back(path->nodes[i]);
    if (path->nodes.size() > 5)
      sample.push_back(fmt::format("... ({} more)", path->nodes.size() - 5));
    doc["critical_path"] = {{"estimated_latency_us", round2(path->estimated_latency_us)},
                            {"length_nodes", path->length_nodes},
                            {"max_node_factor", factor},
                            {"nodes_sample", std::move(sample)}};
  } else {
    doc["critical_path"] = nullptr;
  }
  doc["optimization_suggestions"] = json(std::move(suggestions));
  doc["per_node"] = json(std::move(per_node));
  // The array carries no worker numbers. Its positions follow numbers, so with cores 4 and 6 the
  // first element belongs to core 4.
  json busy_pct = json::array();
  for (double u : utilisation) busy_pct.push_back(round1(u));
  // The double braces matter: a list holding one key and value pair becomes an object, while
  // single braces would make a two-element array.
  doc["resource_utilization"] = {{"worker_busy_pct", std::move(busy_pct)}};
  // Rounding is applied here, figure by figure; critical_path_exec_us goes in just as the
  // diagnostic delivers it.
  doc["summary"] = {{"avg_latency_us", round2(avg)},
                    {"p50_latency_us", round2(p50)},
                    {"p99_latency_us", round2(p99)},
                    {"scheduling_overhead_diagnostic",
                     {{"critical_path_exec_us", diagnostic.critical_path_exec_us},
                      {"interpretation", diagnostic.interpretation},
                      {"overhead_pct", round1(diagnostic.overhead_pct)},
                      {"overhead_us", round2(diagnostic.overhead_us)}}},
                    {"throughput_streams_per_sec", throughput},
                    {"total_streams", n},
                    {"total_tasks_per_stream", tasks_per_stream}};
  return doc;
}

// Returns nothing to the caller: an empty selection, a failed create and a failed write are each
// visible only in the log.
void write_json_report(const TimeBuffer& buffer, const GraphEdges& graph_edges,
                       const std::string& path, std::uint64_t exclude_streams,
                       const std::optional<std::vector<std::uint64_t>>& worker_cores) {
  const std::optional<json> doc =
      build_document(buffer, graph_edges, exclude_streams, worker_cores);
  if (!doc) {
    log::warn(kTarget, "no streams to report after exclusion");
    return;
  }
  // The text is complete before the file is created, so a run with nothing to report does not
  // touch the path.
  const std::string text = json_writer::to_text(*doc);
  auto file = out_file::create(path);
  if (!file) {
    log::error(kTarget, {{"path", path}, {"error", file.error()}}, "failed to create report file");
    return;
  }
  auto written = file->write_all(text);
  // close runs only after a successful write, and its result replaces the earlier one, so a
  // failing close is logged as a failed write and not as success.
  if (written) written = file->close();
  if (!written) {
    log::error(kTarget, {{"error", written.error()}}, "failed to write JSON report");
    return;
  }
  log::info(kTarget, {{"path", path}}, "report written");
}

}  // namespace korva::time_buffer::report
