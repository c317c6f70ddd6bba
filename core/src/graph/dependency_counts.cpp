#include "graph/dependency_counts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

#include "support/debug.hpp"
#include "support/fatal.hpp"

namespace korva::dependency_counts {
namespace {

using graph_struct::Arg;

constexpr UInt128 kU64Max = std::numeric_limits<std::uint64_t>::max();
// Counts saturate here: anything above 2^64 - 1 is refused, so the exact excess is of no
// interest, and the sum of up to 65,536 products below 2^128 cannot wrap this way.
constexpr UInt128 kCap = kU64Max + 1;

bool is_barrier(const Arg& arg) { return arg.value.is(Kind::Barrier); }

// The predecessors already counted for one node. Nodes have a handful of arguments, so a
// short list searched linearly beats hashing; a node with many predecessors switches to a
// hash set so that loading stays linear in the file.
class CountedSet {
 public:
  // True when `id` was not in the set.
  bool insert(std::uint16_t id) {
    if (!large_.empty()) return large_.insert(id).second;
    if (std::find(small_.begin(), small_.end(), id) != small_.end()) return false;
    if (small_.size() < kSmall) {
      small_.push_back(id);
    } else {
      large_.insert(small_.begin(), small_.end());
      large_.insert(id);
    }
    return true;
  }

 private:
  static constexpr std::size_t kSmall = 32;
  std::vector<std::uint16_t> small_;
  std::unordered_set<std::uint16_t> large_;
};

// Whether an offset list is a block of the consumer: hi - lo + 1 equals the consumer's
// factor and the number of offsets, and is smaller than the predecessor's factor. The span
// is taken in 128 bits: offsets such as INT64_MIN and INT64_MAX span 2^64.
bool is_block(const std::vector<std::int64_t>& offsets, std::uint64_t factor,
              std::uint64_t pred_factor) {
  if (offsets.empty()) return false;
  const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
  const Int128 span = static_cast<Int128>(*hi) - static_cast<Int128>(*lo) + 1;
  return span == static_cast<Int128>(factor) && span < static_cast<Int128>(pred_factor) &&
         span == static_cast<Int128>(offsets.size());
}

std::string group_size_text(const std::optional<std::uint64_t>& group_size) {
  return group_size ? fmt::format("Some({})", *group_size) : std::string("None");
}

struct Outcome {
  UInt128 count = 0;
  // The first counted barrier argument that adds nothing, by position in `args`.
  std::optional<std::size_t> dead_barrier;
};

void add_saturating(UInt128& count, UInt128 amount) {
  count = (amount >= kCap || count >= kCap - amount) ? kCap : count + amount;
}

template <bool kTrace>
Outcome count_node(std::span<const Node> nodes, const Node& node) {
  const std::uint64_t factor = node.factor;
  const std::uint64_t groups =
      (node.group_size && *node.group_size != 0 && *node.group_size < factor)
          ? factor / *node.group_size
          : 1;
  Outcome out;
  CountedSet counted;

  for (std::size_t i = 0; i < node.args.size(); ++i) {
    const Arg& arg = node.args[i];
    if (!arg.predecessor || !is_barrier(arg)) continue;
    if (!counted.insert(arg.predecessor->node)) continue;
    const std::vector<std::int64_t>& offsets = arg.predecessor->indexes;
    const std::uint64_t pred_factor = nodes[arg.predecessor->node].factor;
    const std::uint64_t length = offsets.size();
    UInt128 adding = 0;
    if (const auto& group_by = arg.predecessor->group_by) {
      const std::uint64_t barrier_groups = *group_by != 0 ? length / *group_by : 1;
      if (*group_by != 0) adding = static_cast<UInt128>(length / *group_by) * *group_by;
      if constexpr (kTrace) {
        debug::print_debug(
            "DEPCOUNT: node={}, factor={}, group_size={}, num_barrier_groups={}, group_by={}, "
            "indexes.len()={}, dep_count_before={}, adding={}",
            node.name, factor, group_size_text(node.group_size), barrier_groups, *group_by, length,
            out.count, adding);
      }
    } else {
      const std::uint64_t contributing =
          is_block(offsets, factor, pred_factor) ? length : pred_factor;
      if (groups == 1) {
        adding = contributing;
        if constexpr (kTrace) {
          debug::print_debug(
              "DEPCOUNT: node={}, factor={}, group_size={}, num_groups={} (<=1), "
              "contributing={}, dep_count_before={}, adding={}",
              node.name, factor, group_size_text(node.group_size), groups, contributing, out.count,
              adding);
        }
      } else {
        adding = static_cast<UInt128>(groups) * contributing;
        if constexpr (kTrace) {
          debug::print_debug(
              "DEPCOUNT: node={}, factor={}, group_size={}, num_groups={}, group_by=None, "
              "contributing={}, dep_count_before={}, adding={}",
              node.name, factor, group_size_text(node.group_size), groups, contributing, out.count,
              adding);
        }
      }
    }
    if (adding == 0 && !out.dead_barrier) out.dead_barrier = i;
    add_saturating(out.count, adding);
  }

  for (const Arg& arg : node.args) {
    if (!arg.predecessor || is_barrier(arg)) continue;
    if (!counted.insert(arg.predecessor->node)) continue;
    const std::vector<std::int64_t>& offsets = arg.predecessor->indexes;
    const std::uint64_t pred_factor = nodes[arg.predecessor->node].factor;
    std::uint64_t adding = pred_factor;
    if (!offsets.empty() && (arg.predecessor->group_by || is_block(offsets, factor, pred_factor))) {
      adding = offsets.size();
    }
    add_saturating(out.count, adding);
  }

  if constexpr (kTrace) {
    const UInt128 threshold = factor == 0 ? 0 : out.count / factor;
    debug::print_debug("DEPCOUNT FINAL: node={}, factor={}, total_dep_count={}, threshold={}",
                       node.name, factor, out.count, threshold);
  }
  return out;
}

}  // namespace

std::vector<std::uint64_t> dependency_counts(std::span<const Node> nodes) {
  std::vector<std::uint64_t> counts;
  counts.reserve(nodes.size());
  for (const Node& node : nodes) {
    const Outcome out = count_node<true>(nodes, node);
    if (out.count > kU64Max) {
      fatal("Dependency count of node '{}' does not fit in 64 bits", node.name);
    }
    counts.push_back(static_cast<std::uint64_t>(out.count));
  }
  return counts;
}

std::string check_node(std::span<const Node> nodes, const Node& node) {
  const Outcome out = count_node<false>(nodes, node);
  if (out.dead_barrier) {
    const std::size_t position = *out.dead_barrier;
    const graph_struct::PredecessorRef& pred = *node.args[position].predecessor;
    const std::string& pred_name = nodes[pred.node].name;
    if (pred.group_by) {
      return fmt::format(
          "Barrier argument {} of node '{}' on predecessor '{}' forms no barrier group "
          "(group_by {}, {} offsets), so the node would never run",
          position, node.name, pred_name, *pred.group_by, pred.indexes.size());
    }
    return fmt::format(
        "Barrier argument {} of node '{}' on predecessor '{}' waits for no completion (the "
        "predecessor has factor 0), so the node would never run",
        position, node.name, pred_name);
  }
  if (out.count > kU64Max) {
    return fmt::format("Dependency count of node '{}' does not fit in 64 bits", node.name);
  }
  return {};
}

}  // namespace korva::dependency_counts
