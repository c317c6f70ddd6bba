#include "graph/graph_compiled.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "support/debug.hpp"
#include "support/fatal.hpp"

namespace korva::graph_compiled {
namespace {

using graph_struct::Arg;
using graph_struct::Node;
using index_maps::IndexRange;
using index_maps::PairFacts;
using node_cache::ArgCacheBuild;
using node_cache::ArgFault;
using node_cache::NodeCacheEntry;
using node_cache::NodeConditionCache;
using node_cache::PredOffsetCounts;
using successor_arena::EdgeRange;
using successor_arena::kNoRange;
using successor_arena::SuccessorEntry;

constexpr std::uint64_t kArenaMax = std::numeric_limits<std::uint32_t>::max();

bool is_source(const Node& node) { return node.name == graph_struct::kNetworkNodeName; }

bool has_conditional_arg(const Node& node) {
  return std::any_of(node.args.begin(), node.args.end(),
                     [](const Arg& a) { return a.condition.has_value(); });
}

[[noreturn]] void arg_fatal(const Node& node, std::string_view list, const ArgFault& fault) {
  fatal("Node '{}' {} {}: {}", node.name, list, fault.arg_index, fault.message);
}

func_reg::NodeFn bind(const func_reg::FuncRegistry& registry, const std::string& name) {
  const func_reg::Entry* entry = registry.lookup(name);
  if (entry == nullptr) fatal("Function '{}' not found in registry", name);
  return entry->function;
}

// Non-negative x mod m for m > 0.
std::uint64_t floor_mod(Int128 x, std::uint64_t m) {
  Int128 r = x % static_cast<Int128>(m);
  if (r < 0) r += static_cast<Int128>(m);
  return static_cast<std::uint64_t>(r);
}

NodeCacheEntry source_entry(const Node& node) {
  NodeCacheEntry e;
  e.name = node.name;
  e.function_name = node.function;
  e.function = func_reg::noop;
  e.factor = node.factor;
  return e;
}

NodeCacheEntry node_entry(const Node& node, const std::vector<std::vector<CmTypes>>& init_values,
                          const func_reg::FuncRegistry& registry) {
  NodeCacheEntry e;
  std::expected<ArgCacheBuild, ArgFault> built =
      node_cache::build_arg_cache(node.args, init_values, /*skip_conditional=*/true);
  if (!built) arg_fatal(node, "argument", built.error());
  e.args = std::move(built->entry);
  e.pred_offset_counts = PredOffsetCounts::from(built->offset_counts);

  e.function = bind(registry, node.function);
  e.name = node.name;
  e.function_name = node.function;
  e.factor = node.factor;

  if (node.condition) {
    const graph_struct::NodeCondition& cond = *node.condition;
    std::expected<ArgCacheBuild, ArgFault> cond_built =
        node_cache::build_arg_cache(cond.args, init_values, /*skip_conditional=*/false);
    if (!cond_built) arg_fatal(node, "condition argument", cond_built.error());
    NodeConditionCache cc;
    cc.op = cond.op;
    cc.value = cond.value;
    cc.function = bind(registry, cond.function);
    cc.args = std::move(cond_built->entry);
    e.condition = std::move(cc);
  }
  return e;
}

// One row of the index maps: for each predecessor the consumer's arguments name (conditional
// ones included), the facts of the one argument its dependency count is taken from: the
// first barrier argument naming it, else the first argument naming it. The edge then passes
// exactly the completions the count waits for. Mixing facts of several arguments does not:
// a "$res" of instance 0 beside a "$barrier" over all instances filtered the edge down to
// instance 0 while the count waited for every instance, and the stream never completed.
std::vector<PairFacts> index_row(std::span<const Node> nodes, const Node& consumer) {
  struct Seen {
    PairFacts facts;
    bool barrier;
  };
  std::vector<Seen> seen;
  const std::uint64_t fc = consumer.factor;
  for (std::size_t i = 0; i < consumer.args.size(); ++i) {
    const Arg& arg = consumer.args[i];
    if (!arg.predecessor) continue;
    const graph_struct::PredecessorRef& ref = *arg.predecessor;
    const std::uint64_t fp = nodes[ref.node].factor;
    const std::size_t count = ref.indexes.size();
    PairFacts f;
    f.pred = ref.node;
    if (count != 0 && fp != 0) {
      const auto [lo_it, hi_it] = std::minmax_element(ref.indexes.begin(), ref.indexes.end());
      const Int128 width = static_cast<Int128>(*hi_it) - *lo_it + 1;
      const bool block = width == static_cast<Int128>(fc) && width < static_cast<Int128>(fp) &&
                         width == static_cast<Int128>(count);
      if (ref.group_by || block) {
        // Kept modulo the predecessor's factor, so a block that begins below 0 or ends past
        // fp - 1 still passes the instances its offsets name.
        const Int128 span = std::min(width, static_cast<Int128>(fp));
        f.range = IndexRange{floor_mod(*lo_it, fp), static_cast<std::uint64_t>(span)};
      }
    }
    if (ref.group_by) {
      if (*ref.group_by > kArenaMax) {
        fatal(
            "Node '{}' argument {}: group_by {} does not fit the successor arena's 32-bit "
            "fields",
            consumer.name, i, *ref.group_by);
      }
      f.group_by = ref.group_by;
    } else if (!arg.value.is(Kind::Barrier) && fc > 1 && fc == fp && count == 1) {
      // Reduced modulo the consumer's factor: the target (index - offset) mod fc is the
      // same, and the reduced offset fits 32 bits for any factor that does.
      f.offset = static_cast<std::int64_t>(floor_mod(ref.indexes.front(), fc));
    }
    seen.push_back(Seen{std::move(f), arg.value.is(Kind::Barrier)});
  }
  // Stable: arguments naming one predecessor stay in argument order.
  std::stable_sort(seen.begin(), seen.end(),
                   [](const Seen& a, const Seen& b) { return a.facts.pred < b.facts.pred; });
  std::vector<PairFacts> row;
  bool row_barrier = false;
  for (Seen& s : seen) {
    if (row.empty() || row.back().pred != s.facts.pred) {
      row.push_back(std::move(s.facts));
      row_barrier = s.barrier;
    } else if (s.barrier && !row_barrier) {
      row.back() = std::move(s.facts);
      row_barrier = true;
    }
  }
  return row;
}

// The loader only lets a node name nodes loaded before it; every table below indexes by
// these ids.
void check_predecessor_ids(std::span<const Node> nodes) {
  for (const Node& node : nodes) {
    for (const Arg& a : node.args) {
      if (a.predecessor && a.predecessor->node >= nodes.size()) {
        fatal("assertion failed: node '{}' names predecessor {}, but the graph has {} nodes",
              node.name, a.predecessor->node, nodes.size());
      }
    }
  }
}

// The position of each node's list in get_condition_indexes: both walk the one set in its
// one iteration order.
std::vector<std::uint64_t> condition_list_positions(const graph::Graph& graph) {
  const std::span<const Node> nodes = graph.nodes();
  std::vector<std::uint64_t> positions(nodes.size(), 0);
  std::uint64_t next = 0;
  for (std::uint16_t id : graph.conditional_nodes()) {
    if (has_conditional_arg(nodes[id])) positions[id] = next++;
  }
  return positions;
}

// One entry per node, its function bound and its argument lists built.
std::vector<NodeCacheEntry> node_entries(const graph::Graph& graph,
                                         const std::vector<std::vector<CmTypes>>& init_values,
                                         const func_reg::FuncRegistry& registry) {
  const std::span<const Node> nodes = graph.nodes();
  const std::size_t n = nodes.size();
  std::vector<bool> initial(n, false);
  for (std::uint16_t id : graph.initial_nodes()) initial[id] = true;
  const std::vector<std::uint64_t> cond_list_pos = condition_list_positions(graph);

  std::vector<NodeCacheEntry> cache;
  cache.reserve(n);
  for (std::size_t id = 0; id < n; ++id) {
    const Node& node = nodes[id];
    debug::print_debug("Creating node cache entry for node {} name {}", node.id, node.name);
    if (node.factor > kArenaMax) {
      fatal(
          "Node '{}' has factor {}, more than the {} instances the successor arena can "
          "address",
          node.name, node.factor, kArenaMax);
    }
    if (is_source(node)) {
      cache.push_back(source_entry(node));
      continue;
    }
    NodeCacheEntry e = node_entry(node, init_values, registry);
    e.cond_list_pos = has_conditional_arg(node) ? cond_list_pos[id] : 0;
    e.is_initial = initial[id];
    e.is_conditional = graph.conditional_nodes().contains(static_cast<std::uint16_t>(id));
    cache.push_back(std::move(e));
  }
  return cache;
}

// Which results are read and how many successors each node has. A successor
// reads a node's result when one of its "$res" arguments (its own or its condition's) names
// the node; every node a successor's own arguments name has it in its successor list.
// `is_conditional` of every node is set by `node_entries`, before the flags read it here.
void mark_successor_facts(const graph::Graph& graph, std::vector<NodeCacheEntry>& cache) {
  const std::span<const Node> nodes = graph.nodes();
  const std::size_t n = nodes.size();
  std::vector<std::uint16_t> preds_of_s;
  for (std::size_t s = 0; s < n; ++s) {
    const Node& node = nodes[s];
    preds_of_s.clear();
    for (const Arg& a : node.args) {
      if (a.predecessor) preds_of_s.push_back(a.predecessor->node);
    }
    std::sort(preds_of_s.begin(), preds_of_s.end());
    const auto mark_read = [&](const Arg& a) {
      if (!a.predecessor || !a.value.is(Kind::Res)) return;
      const std::uint16_t p = a.predecessor->node;
      if (std::binary_search(preds_of_s.begin(), preds_of_s.end(), p)) cache[p].result_read = true;
    };
    for (const Arg& a : node.args) mark_read(a);
    if (node.condition) {
      for (const Arg& a : node.condition->args) mark_read(a);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto succ = graph.successors_of(static_cast<std::uint16_t>(i));
    cache[i].successor_count = succ.size();
    // A condition on a successor's argument counts as much as one on the node: its ready
    // instances must be judged before they run, which the worker path does not do.
    cache[i].successors_unconditional = std::none_of(
        succ.begin(), succ.end(), [&](std::uint16_t s) { return cache[s].is_conditional; });
  }
}

// One-to-one fan-out.
void mark_fanout_bulk(std::span<const Node> nodes, std::vector<NodeCacheEntry>& cache) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    NodeCacheEntry& e = cache[i];
    if (!e.successors_unconditional || e.is_conditional || is_source(node) || node.factor <= 1) {
      continue;
    }
    bool barrier = false;
    std::size_t res_count = 0;
    const Arg* res_arg = nullptr;
    for (const Arg& a : node.args) {
      if (a.value.is(Kind::Barrier)) barrier = true;
      if (a.value.is(Kind::Res)) {
        ++res_count;
        res_arg = &a;
      }
    }
    e.fanout_bulk = !barrier && res_count == 1 && res_arg->predecessor &&
                    nodes[res_arg->predecessor->node].factor == node.factor;
  }
}

// Priority and worker group.
void assign_priority_and_group(std::span<const Node> nodes,
                               const worker_groups::WorkerGroupSource& groups,
                               std::vector<NodeCacheEntry>& cache) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    cache[i].priority = nodes[i].priority;
    cache[i].group = groups.group_for(nodes[i].use_workers);
  }
}

// Predecessor facts of the templates; the source node's stays empty.
void build_template_preds(std::span<const Node> nodes, std::vector<NodeCacheEntry>& cache) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    if (is_source(node)) continue;
    const auto id = static_cast<std::uint16_t>(i);
    auto preds = node_cache::build_res_preds(nodes, node, id, node.args, true);
    if (!preds) arg_fatal(node, "argument", preds.error());
    cache[i].args.res_preds = std::move(*preds);
    if (node.condition) {
      auto cond_preds = node_cache::build_res_preds(nodes, node, id, node.condition->args, false);
      if (!cond_preds) arg_fatal(node, "condition argument", cond_preds.error());
      cache[i].condition->args.res_preds = std::move(*cond_preds);
    }
  }
}

// Which nodes run from a per-worker argument template.
void choose_arg_templates(std::span<const Node> nodes, const CompileOptions& options,
                          std::vector<NodeCacheEntry>& cache) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    NodeCacheEntry& e = cache[i];
    const bool multi_valued =
        std::any_of(e.args.res_preds.begin(), e.args.res_preds.end(), [&](const auto& r) {
          return !r.is_dep && r.indexes.size() >= 2 && r.indexes.size() != e.factor;
        });
    e.use_arg_template = !multi_valued && options.arg_templates && !is_source(nodes[i]);
  }
}

// The index maps, one row per consumer.
index_maps::IndexMaps build_index_maps(std::span<const Node> nodes) {
  std::vector<std::vector<PairFacts>> rows;
  rows.reserve(nodes.size());
  for (const Node& node : nodes) rows.push_back(index_row(nodes, node));
  return index_maps::IndexMaps::from_rows(std::move(rows));
}

// The successor arena, every edge in predecessor order.
successor_arena::SuccessorArena build_successor_arena(const graph::Graph& graph,
                                                      const std::vector<NodeCacheEntry>& cache,
                                                      const index_maps::IndexMaps& maps) {
  const std::size_t n = graph.nodes().size();
  successor_arena::SuccessorArena arena;
  std::size_t edges = 0;
  for (const auto& list : graph.successors()) edges += list.size();
  if (edges > kArenaMax) {
    fatal(
        "The graph has {} successor edges, more than the successor arena's 32-bit positions "
        "can address",
        edges);
  }
  arena.entries.reserve(edges);
  arena.ranges.reserve(n);
  for (std::size_t p = 0; p < n; ++p) {
    const auto start = static_cast<std::uint32_t>(arena.entries.size());
    for (std::uint16_t s : graph.successors_of(static_cast<std::uint16_t>(p))) {
      const NodeCacheEntry& se = cache[s];
      SuccessorEntry edge;
      edge.factor = static_cast<std::uint32_t>(se.factor);
      edge.node = s;
      edge.is_conditional = se.is_conditional;
      edge.fanout_bulk = se.fanout_bulk;
      if (const PairFacts* f = maps.find(s, static_cast<std::uint16_t>(p))) {
        if (f->range) {
          edge.range_start = static_cast<std::uint32_t>(f->range->start);
          edge.range_span = static_cast<std::uint32_t>(f->range->span);
        }
        if (f->group_by) edge.group_by = static_cast<std::uint32_t>(*f->group_by);
        if (f->offset) {
          edge.offset = static_cast<std::uint32_t>(*f->offset);
          edge.has_offset = true;
        }
      }
      arena.entries.push_back(edge);
    }
    arena.ranges.push_back(EdgeRange{start, static_cast<std::uint32_t>(arena.entries.size())});
  }
  return arena;
}

// The per-stream totals and the largest factor.
void count_totals(const std::vector<NodeCacheEntry>& cache, GraphCompiled& out) {
  out.node_count = cache.size();
  for (const NodeCacheEntry& e : cache) {
    if (e.is_conditional) {
      out.total_cond_tasks_per_stream += e.factor;
    } else if (!e.is_initial) {
      out.total_tasks_per_stream += e.factor;
    }
  }
  if (!cache.empty()) {
    out.max_factor = std::max_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
                       return a.factor < b.factor;
                     })->factor;
  }
}

}  // namespace

CompileOptions compile_options_from_env() {
  CompileOptions options;
  options.arg_templates = std::getenv(kDisableArgTemplatesEnv) == nullptr;
  return options;
}

GraphCompiled compile(graph::Graph graph, std::vector<std::vector<CmTypes>> init_values,
                      const worker_groups::WorkerGroupSource& groups,
                      const func_reg::FuncRegistry& registry, const CompileOptions& options) {
  const std::span<const Node> nodes = graph.nodes();
  check_predecessor_ids(nodes);
  std::vector<NodeCacheEntry> cache = node_entries(graph, init_values, registry);
  mark_successor_facts(graph, cache);
  mark_fanout_bulk(nodes, cache);
  assign_priority_and_group(nodes, groups, cache);
  build_template_preds(nodes, cache);
  choose_arg_templates(nodes, options, cache);
  index_maps::IndexMaps maps = build_index_maps(nodes);
  successor_arena::SuccessorArena arena = build_successor_arena(graph, cache, maps);

  GraphCompiled out;
  count_totals(cache, out);
  // Last, so that the dependency counts' debug traces follow every node entry's.
  out.dependency_counts = graph.dependency_count_vec();
  out.graph = std::move(graph);
  out.node_cache = std::move(cache);
  out.successor_arena = std::move(arena);
  out.index_maps = std::move(maps);
  out.init_values = std::move(init_values);
  return out;
}

}  // namespace korva::graph_compiled
