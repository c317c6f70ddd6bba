// The runtime's two outputs written once the run is over, called by the front end on the main
// thread after the run returned: the JSON performance report, for which the runtime supplies
// the graph's structure, and the runtime's step of the task-record output (the records
// themselves are written by the scheduler, which shares the recorder).
#pragma once

#include <cstdint>
#include <string>

#include "graph/graph.hpp"
#include "runtime/korva_rt.hpp"
#include "time_buffer/critical_path.hpp"

namespace korva::reporting {

inline constexpr const char* kTarget = "korva_core::runtime::reporting";

// One entry per node of the node list, in id order ("$network" first when the graph has a
// network configuration; post nodes are not in it): the node's name and its successors'
// names in the order of its successor list.
time_buffer::critical_path::GraphEdges graph_edges(const graph::Graph& graph);

// Writes the JSON performance report to `path`, leaving out the first `exclude_streams`
// streams. Does nothing, silently, when timing is off. Every failure is reported by the
// timing manager and the report writer; this returns normally.
void write_json_report(const runtime::KorvaRt& rt, const std::string& path,
                       std::uint64_t exclude_streams);

// States at debug level whether the runtime records tasks; writes no file.
void write_runtime_record(const runtime::KorvaRt& rt);

}  // namespace korva::reporting
