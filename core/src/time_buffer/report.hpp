// The JSON performance report: what the timing store (time_buffer/buffer) collected during a
// timed run, condensed after the run into one document: latency figures with the
// scheduling-overhead diagnostic, a per-task table, the critical path, worker utilisation,
// bottleneck hints (time_buffer/critical_path) and optimisation suggestions. The runtime's
// report entry point asks the timing manager for it (`TimeBufferManager::write_json_report`),
// which calls `write_json_report` here under the store's lock.
//
// Streams: those of the stream slots, slot by slot and oldest first within a slot, after the
// first `exclude_streams` of that list; streams still open and the resolution threads' slots
// never count. Worker numbers are the cores that workers pinned to (`WORKER_ID`). Given the
// scheduler's worker cores, the utilisation list has one entry per worker core in ascending
// order, so the cores of the main, resolution and receiver threads never show as idle
// workers; without them (a store used alone) it runs over every number from 0 to the largest
// one met.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "time_buffer/buffer.hpp"
#include "time_buffer/critical_path.hpp"

namespace korva::time_buffer::report {

using critical_path::GraphEdges;
using critical_path::ReportCriticalPath;

// Tuning advice from six fixed rules over the largest per-stream factor on the critical path
// (F), the tasks per stream (T), the path's length, the worker utilisation (unrounded) and the
// overhead percentage (P, unrounded). At most three objects, in rule order; a P that is not a
// number satisfies no rule.
std::vector<nlohmann::json> generate_optimization_suggestions(
    std::uint64_t max_node_factor, std::uint64_t total_tasks_per_stream,
    const std::optional<ReportCriticalPath>& path, std::span<const double> utilisation,
    double overhead_pct);

// The document, or none when no stream is left after the exclusion. `worker_cores` is the
// scheduler's set of worker cores (taken sorted and distinct); none or empty: the numbers met.
std::optional<nlohmann::json> build_document(
    const TimeBuffer& buffer, const GraphEdges& graph_edges, std::uint64_t exclude_streams,
    const std::optional<std::vector<std::uint64_t>>& worker_cores = std::nullopt);

// Builds the document and writes it to `path` (created or emptied, mode 0666 before the
// umask), with no line end after the last brace. Every outcome is a log event under
// time_buffer::kTarget and nothing reaches the caller: WARN "no streams to report after
// exclusion" (no file touched), ERROR "failed to create report file" (`path`, `error`), ERROR
// "failed to write JSON report" (`error`; what was written stays), INFO "report written"
// (`path`).
void write_json_report(
    const TimeBuffer& buffer, const GraphEdges& graph_edges, const std::string& path,
    std::uint64_t exclude_streams,
    const std::optional<std::vector<std::uint64_t>>& worker_cores = std::nullopt);

}  // namespace korva::time_buffer::report
