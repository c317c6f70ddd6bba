// Graph compilation: turns the loaded graph into the `GraphCompiled` that the runtime runs:
// one `NodeCacheEntry` per node (bound function, argument templates, worker group,
// priority, dispatch flags), the successor arena, the index maps, the dependency counts and
// the per-stream totals. The front end compiles once, on the main thread, after the
// scheduler exists and before the runtime is built, and moves the result into the
// runtime's builder.
//
// Every node function is bound here: a node or node condition naming an unregistered
// function is the fatal error "Function '{}' not found in registry" (lowest id first, a
// node's own function before its condition's). So is an argument no template can be built
// for (a Ref or Res number naming nothing), and a factor or group_by that does not fit the
// arena's 32-bit fields: those are refused naming the node and the value rather than
// truncated.
//
// Compilation reads no environment: the caller passes the options, and
// `compile_options_from_env` gives the front end the ones its environment asks for.
//
// The compiled graph is never changed afterwards; the runtime's resolution and worker
// threads read it concurrently without locks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "graph/func_reg.hpp"
#include "graph/graph.hpp"
#include "graph/graph_gen.hpp"
#include "graph/index_maps.hpp"
#include "graph/node_cache.hpp"
#include "graph/successor_arena.hpp"
#include "graph/worker_groups.hpp"
#include "korva/types/cm_types.hpp"

namespace korva::graph_compiled {

inline constexpr const char* kDisableArgTemplatesEnv = "KORVA_DISABLE_ARG_TEMPLATES";

struct GraphCompiled {
  graph::Graph graph;
  // At the position equal to the node's id.
  std::vector<node_cache::NodeCacheEntry> node_cache;
  successor_arena::SuccessorArena successor_arena;
  // range(c, p), group_by(c, p) and offset(c, p) of consumer c reading predecessor p.
  index_maps::IndexMaps index_maps;
  std::vector<std::vector<CmTypes>> init_values;
  std::vector<std::uint64_t> dependency_counts;  // one per node
  // Sum of the factors of the nodes neither initial nor conditional, the source node
  // included: where every slot's pending-task counter starts.
  std::uint64_t total_tasks_per_stream = 0;
  // Sum of the factors of the conditional nodes.
  std::uint64_t total_cond_tasks_per_stream = 0;
  std::uint64_t max_factor = 1;  // 1 for a graph without nodes
  std::uint64_t node_count = 0;
};

struct CompileOptions {
  // Off: no node runs from a per-worker argument template.
  bool arg_templates = true;
};

// The options the environment asks for: KORVA_DISABLE_ARG_TEMPLATES, present with any value
// (the empty one included), turns the argument templates off.
CompileOptions compile_options_from_env();

// Compiles `graph` with its initialisation values; `groups` gives every node's worker group
// from its worker set, `registry` binds the functions.
GraphCompiled compile(graph::Graph graph, std::vector<std::vector<CmTypes>> init_values,
                      const worker_groups::WorkerGroupSource& groups,
                      const func_reg::FuncRegistry& registry = func_reg::installed(),
                      const CompileOptions& options = {});

// Compiles a loaded graph, taking it over.
inline GraphCompiled compile(graph_gen::GraphSpec spec,
                             const worker_groups::WorkerGroupSource& groups,
                             const func_reg::FuncRegistry& registry = func_reg::installed(),
                             const CompileOptions& options = {}) {
  return compile(std::move(spec.graph), std::move(spec.init_values), groups, registry, options);
}

}  // namespace korva::graph_compiled
