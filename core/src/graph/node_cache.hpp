// The node cache: one `NodeCacheEntry` per node of a compiled graph, holding everything the
// runtime needs to run an instance without walking the graph's records: the bound function,
// the node's numbers and dispatch flags, and for each argument list an `ArgCacheEntry`, a
// ready argument vector with every constant in place and every position that must be
// filled at run time listed by kind. Graph compilation (graph/graph_compiled) builds the
// entries with `build_arg_cache` and `build_res_preds` and fills the remaining fields; the
// runtime's dispatch, task execution and resolution read them.
//
// Built once on the compiling thread; read-only afterwards and read concurrently by every
// runtime thread without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph/func_reg.hpp"
#include "graph/graph_struct.hpp"
#include "korva/types/cm_types.hpp"

namespace korva::node_cache {

using func_reg::BulkFn;
using func_reg::NodeFn;
using graph_struct::Arg;
using graph_struct::ConditionOp;
using graph_struct::Node;

// What the runtime needs of one Res or Dep argument to find an instance's predecessor
// results without reading the graph.
struct ResPredCache {
  std::optional<std::uint64_t> pred_group_size;  // of the referenced node; absent for Dep
  std::optional<std::uint64_t> group_size;       // of the owning node; absent for Dep
  std::vector<std::int64_t> indexes;             // the reference's offsets; empty for Dep
  std::uint64_t pred_factor = 0;                 // of the referenced node; 0 for Dep
  std::uint64_t factor = 0;                      // of the owning node
  std::uint16_t node = 0;                        // the owning node
  std::uint16_t pred = 0;                        // the referenced node (Dep: low 16 bits)
  bool is_dep = false;

  friend bool operator==(const ResPredCache&, const ResPredCache&) = default;
};

// The template of one argument list. A position is an index into `values`. With
// conditional arguments left out, the kept arguments take positions 0, 1, 2 ... in list
// order and the last elements of `values`, one per argument left out, stay None: the node
// function always receives one value per argument of the list.
struct ArgCacheEntry {
  // Constants in place; None wherever the runtime fills in a value.
  std::vector<CmTypes> values;
  // Positions reading an initialisation object of several values; instance i receives
  // element i mod size of the list at the same index of `multi_values`.
  std::vector<std::uint64_t> multi_positions;
  std::vector<std::vector<CmTypes>> multi_values;
  // Positions of Ref 0: the runtime puts Usize(instance index) there.
  std::vector<std::uint64_t> factor_positions;
  // Positions of Ref 1: the runtime puts Usize(worker count) there.
  std::vector<std::uint64_t> worker_positions;
  // Positions of Res and Dep constants, in argument order, and for each the index of that
  // argument in the full list (left-out arguments counted).
  std::vector<std::uint64_t> pred_positions;
  std::vector<std::uint64_t> pred_arg_indexes;
  // One per Res or Dep argument, in argument order; filled by compilation.
  std::vector<ResPredCache> res_preds;
};

// A node's run condition, ready for evaluation.
struct NodeConditionCache {
  ConditionOp op = ConditionOp::Eq;
  CmTypes value;
  NodeFn function = nullptr;
  ArgCacheEntry args;  // every argument of the condition function, none left out
};

// For each predecessor a list's Res and Dep arguments name, the offset counts they recorded,
// in argument order.
using OffsetCounts = std::map<std::uint16_t, std::vector<std::uint64_t>>;

// A node's largest offset count per predecessor. Logically an array indexed by predecessor
// id, one longer than the highest id named (the single element 0 when none is named, empty
// for the source node), 0 for ids not named. Held sparse: a chain of 20,000 nodes would
// otherwise hold 200 million zeros.
class PredOffsetCounts {
 public:
  PredOffsetCounts() = default;
  // From the offset counts of a node's own arguments.
  static PredOffsetCounts from(const OffsetCounts& counts);

  // The logical length.
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The count of predecessor `pred`; 0 for ids not named (and beyond the logical length).
  std::uint64_t operator[](std::size_t pred) const noexcept;
  // The named predecessors with their largest count, ascending by id.
  std::span<const std::pair<std::uint16_t, std::uint64_t>> named() const noexcept { return named_; }
  // The logical array written out.
  std::vector<std::uint64_t> to_vector() const;

 private:
  std::vector<std::pair<std::uint16_t, std::uint64_t>> named_;
  std::size_t size_ = 0;
};

struct NodeCacheEntry {
  PredOffsetCounts pred_offset_counts;
  std::string name;
  ArgCacheEntry args;  // the node's own arguments, conditional ones left out
  std::optional<NodeConditionCache> condition;
  std::string function_name;
  NodeFn function = nullptr;
  std::uint64_t factor = 0;
  // Position of the node's list in `Graph::get_condition_indexes`; 0 without conditional
  // arguments.
  std::uint64_t cond_list_pos = 0;
  std::uint64_t successor_count = 0;
  std::uint64_t group = 0;  // worker group of the node's tasks
  BulkFn bulk = nullptr;    // nullptr: no bulk form (compilation never sets one)
  bool is_initial = false;
  bool is_conditional = false;
  // No successor is conditional (a node condition or a conditional argument): successors
  // are resolved on the worker that ran it, which judges no condition.
  bool successors_unconditional = false;
  // Some successor reads the result through a "$res" argument: results are stored.
  bool result_read = false;
  // Qualifies for the one-to-one fan-out dispatch.
  bool fanout_bulk = false;
  // The runtime may keep a ready copy of `args.values` per worker thread.
  bool use_arg_template = false;
  bool unchecked_wrapper = false;
  std::uint8_t priority = graph_struct::kPriorityNormal;
};

// An argument that no template can be built for: a Ref that names no initialisation
// object or one without values, or a Res that names no node. Graph files can contain them
// (a "$ref" or "$res" argument with a literal number and no predecessor).
struct ArgFault {
  std::size_t arg_index = 0;  // in the full list
  std::string message;
};

struct ArgCacheBuild {
  ArgCacheEntry entry;  // `res_preds` empty
  OffsetCounts offset_counts;
};

// The template of `args`; with `skip_conditional`, arguments that carry a condition take no
// position and record nothing.
std::expected<ArgCacheBuild, ArgFault> build_arg_cache(
    std::span<const Arg> args, std::span<const std::vector<CmTypes>> init_values,
    bool skip_conditional);

// The `ResPredCache` of every Res and Dep argument of `args`, which belong to `owner` with
// id `owner_id`, in argument order (arguments with a condition passed over with
// `skip_conditional`).
std::expected<std::vector<ResPredCache>, ArgFault> build_res_preds(std::span<const Node> nodes,
                                                                   const Node& owner,
                                                                   std::uint16_t owner_id,
                                                                   std::span<const Arg> args,
                                                                   bool skip_conditional);

}  // namespace korva::node_cache
