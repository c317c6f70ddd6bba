// Builds a runtime state for tests on one thread: a compiled graph, the given settings, real
// dependency counters and result map, and the queueing spawn double in place of a scheduler.
// Test-only: no library source includes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph_compiled.hpp"
#include "runtime/counter_figures.hpp"
#include "runtime/dependency_counter.hpp"
#include "runtime/korva_rt.hpp"
#include "runtime/result_map.hpp"
#include "runtime/shared_data.hpp"
#include "scheduler/spawn_seam_test_double.hpp"

namespace korva::runtime::testing {

inline graph_struct::Node node(std::string name, std::uint64_t factor,
                               std::vector<graph_struct::Arg> args = {},
                               std::optional<std::uint64_t> group_size = std::nullopt) {
  graph_struct::Node n;
  n.name = std::move(name);
  n.factor = factor;
  n.args = std::move(args);
  n.function = "noop";
  n.group_size = group_size;
  return n;
}

// Compiles `nodes` (ids by position) with `init` as initialisation values (positions 0 and 1
// stand for "$index" and "$workers") and every node in worker group 0.
inline graph_compiled::GraphCompiled compile_nodes(std::vector<graph_struct::Node> nodes,
                                              std::vector<std::vector<CmTypes>> init = {}) {
  init.insert(init.begin(), {{CmTypes::make_usize(0)}, {CmTypes::make_usize(1)}});
  graph::Graph g;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].id = static_cast<std::uint16_t>(i);
    g.add_node(std::move(nodes[i]));
  }
  const scheduler::SpawnSeamDouble groups;
  return graph_compiled::compile(std::move(g), std::move(init), groups);
}

struct TestState {
  std::shared_ptr<scheduler::SpawnSeamDouble> seam;
  KorvaRt rt;

  // A boxed job left in the double holds a runtime handle, and the state holds the double: the
  // jobs a test did not run are dropped first, or the state never goes.
  ~TestState() {
    if (seam) seam->take_all();
  }
};

// `settings.single_slot` is set from `settings.slots`. The result map has `slots` +
// `system_threads` + 1 rows, as in a run.
inline TestState make_test_state(graph_compiled::GraphCompiled compiled, RuntimeSettings settings,
                                 bool typed_spawn = false,
                                 std::uint64_t batch_queue_capacity = 64) {
  settings.single_slot = settings.slots == 1;
  auto seam = std::make_shared<scheduler::SpawnSeamDouble>(typed_spawn);
  StateParts parts;
  parts.settings = settings;
  parts.seam = seam;
  const auto figures = node_counter_figures(compiled.graph, compiled.node_cache);
  parts.dependency_counter =
      std::make_shared<MultiThreadedCounter>(settings.slots, compiled.dependency_counts, figures);
  std::vector<std::uint64_t> factors;
  for (const auto& e : compiled.node_cache) factors.push_back(e.factor);
  parts.result_map =
      std::make_shared<LockFreeResultMap>(factors, settings.slots + settings.system_threads + 1);
  parts.batch_queue_capacity = batch_queue_capacity;
  parts.compiled = std::move(compiled);
  return TestState{std::move(seam), KorvaRt::create(std::move(parts))};
}

}  // namespace korva::runtime::testing
