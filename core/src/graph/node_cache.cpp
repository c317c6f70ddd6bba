/*
 * Turns the argument lists of graph nodes into the flat data the runtime reads. `build_arg_cache`
 * places constants and sorts the remaining positions by how they get filled, recording offset
 * counts as it goes; `PredOffsetCounts::from` reduces such counts to one maximum per predecessor.
 * `build_res_preds` describes the Res and Dep arguments of a list. Both builders stop at the first
 * argument they cannot build and return its index in the full list.
 */
#include "graph/node_cache.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace korva::node_cache {

// Counts {2: [1, 3], 5: [2]} become the pairs (2, 3) and (5, 2) with length 6, which `to_vector`
// writes out as 0, 0, 3, 0, 0, 2. The map's ascending order carries over to `named_`, and the
// binary search in `operator[]` relies on it.
PredOffsetCounts PredOffsetCounts::from(const OffsetCounts& counts) {
  PredOffsetCounts out;
  if (counts.empty()) {
    out.size_ = 1;
    return out;
  }
  out.named_.reserve(counts.size());
  for (const auto& [pred, list] : counts) {
    const std::uint64_t largest = list.empty() ? 0 : *std::max_element(list.begin(), list.end());
    out.named_.emplace_back(pred, largest);
  }
  out.size_ = static_cast<std::size_t>(counts.rbegin()->first) + 1;
  return out;
}

std::uint64_t PredOffsetCounts::operator[](std::size_t pred) const noexcept {
  const auto it = std::lower_bound(
      named_.begin(), named_.end(), pred,
      [](const std::pair<std::uint16_t, std::uint64_t>& e, std::size_t p) { return e.first < p; });
  return it != named_.end() && it->first == pred ? it->second : 0;
}

std::vector<std::uint64_t> PredOffsetCounts::to_vector() const {
  std::vector<std::uint64_t> out(size_, 0);
  for (const auto& [pred, count] : named_) out[pred] = count;
  return out;
}

std::expected<ArgCacheBuild, ArgFault> build_arg_cache(
    std::span<const Arg> args, std::span<const std::vector<CmTypes>> init_values,
    bool skip_conditional) {
  ArgCacheBuild out;
  ArgCacheEntry& e = out.entry;
  // Sized by the full list, while `pos` counts kept arguments only: with the second of three left
  // out, positions 0 and 1 are used and element 2 stays None.
  e.values.resize(args.size());
  std::uint64_t pos = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Arg& arg = args[i];
    if (skip_conditional && arg.condition) continue;
    const CmTypes& v = arg.value;
    switch (v.kind()) {
      case Kind::Ref: {
        const std::uint64_t k = *v.as_ref();
        // 0 and 1 are settled before the range check, so they work even with an empty
        // `init_values`, and its first two lists are never read.
        if (k == 0) {
          e.factor_positions.push_back(pos);
        } else if (k == 1) {
          e.worker_positions.push_back(pos);
        } else if (k >= init_values.size()) {
          return std::unexpected(
              ArgFault{i, fmt::format("reference {} names no initialisation object (there are {})",
                                      k, init_values.size())});
        } else if (const auto& list = init_values[k]; list.empty()) {
          return std::unexpected(
              ArgFault{i, fmt::format("initialisation object {} has no values", k)});
        } else if (list.size() == 1) {
          // One value is the same for every instance, so it is placed now as a constant.
          e.values[pos] = list.front();
        } else {
          e.multi_positions.push_back(pos);
          e.multi_values.push_back(list);
        }
        break;
      }
      case Kind::Barrier:
        break;
      case Kind::Res:
      case Kind::Dep:
        e.pred_positions.push_back(pos);
        e.pred_arg_indexes.push_back(i);
        // Repeated references to one predecessor append: offset lists of length 2 and then 1 give
        // [2, 1].
        if (arg.predecessor) {
          out.offset_counts[arg.predecessor->node].push_back(arg.predecessor->indexes.size());
        }
        break;
      default:
        e.values[pos] = v;
        break;
    }
    ++pos;
  }
  return out;
}

// Entry k here belongs to `pred_positions[k]` of `build_arg_cache`, provided both calls get the
// same list and the same `skip_conditional`.
std::expected<std::vector<ResPredCache>, ArgFault> build_res_preds(std::span<const Node> nodes,
                                                                   const Node& owner,
                                                                   std::uint16_t owner_id,
                                                                   std::span<const Arg> args,
                                                                   bool skip_conditional) {
  std::vector<ResPredCache> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Arg& arg = args[i];
    if (skip_conditional && arg.condition) continue;
    if (const auto res = arg.value.as_res()) {
      // Checked before `nodes` is indexed; a Dep copies nothing from the referenced node and is
      // not looked up.
      if (*res >= nodes.size()) {
        return std::unexpected(
            ArgFault{i, fmt::format("predecessor {} is not a node of the graph (it has {} nodes)",
                                    *res, nodes.size())});
      }
      const Node& pred = nodes[*res];
      ResPredCache c;
      c.pred_group_size = pred.group_size;
      c.group_size = owner.group_size;
      if (arg.predecessor) c.indexes = arg.predecessor->indexes;
      c.pred_factor = pred.factor;
      c.factor = owner.factor;
      c.node = owner_id;
      c.pred = static_cast<std::uint16_t>(*res);
      c.is_dep = false;
      out.push_back(std::move(c));
    } else if (const auto dep = arg.value.as_dep()) {
      ResPredCache c;
      c.factor = owner.factor;
      c.node = owner_id;
      c.pred = static_cast<std::uint16_t>(*dep);
      c.is_dep = true;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace korva::node_cache
