// `SuccessorArena`: every successor edge of a compiled graph in one flat table, grouped by
// predecessor, with the index facts of each edge in 32-bit fields. Graph compilation builds
// it once; the runtime's batch resolution walks a completed node's successors through it on
// every completion, so a node's successors are one contiguous run and an edge is one
// trivially copyable record of at most 32 bytes (two edges per cache line).
//
// Ranges are kept modulo the predecessor's factor P: an edge whose consumer reads the block
// of offsets lo..hi passes a completed instance i exactly when (i - range_start) mod P <
// range_span, which names the same instances as the offsets do modulo P, whether the block
// starts below 0 ("-1,0,1") or ends past P - 1. `kNoRange` as span passes every instance.
//
// Immutable once built and only read afterwards, from any number of threads at once: no
// atomics and no locks are involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

namespace korva::successor_arena {

// `range_span` of an edge whose consumer reads every instance of the predecessor.
inline constexpr std::uint32_t kNoRange = std::numeric_limits<std::uint32_t>::max();

// One edge from a predecessor p to a successor s.
struct SuccessorEntry {
  std::uint32_t factor = 0;             // factor of s
  std::uint32_t range_start = 0;        // first offset of the block s reads, mod p's factor
  std::uint32_t range_span = kNoRange;  // offsets in the block (at most p's factor)
  std::uint32_t group_by = 0;           // group_by of s's reference to p; 0: no groups
  // The single offset through which s reads p when both have one factor, reduced modulo
  // s's factor: the consumer of completed instance i is (i - offset) mod factor, and the
  // reduced form keeps that target while fitting any factor of 32 bits.
  std::uint32_t offset = 0;
  std::uint16_t node = 0;  // id of s
  bool is_conditional = false;
  bool fanout_bulk = false;
  bool has_offset = false;

  // Whether completed instance `instance` (< pred_factor) of p feeds s through this edge.
  bool accepts(std::uint64_t instance, std::uint64_t pred_factor) const noexcept {
    if (range_span == kNoRange) return true;
    return distance_from_start(instance, pred_factor) < range_span;
  }

  // The group of s that completed instance `instance` (< pred_factor) of p counts towards;
  // only meaningful when `group_by` is not 0.
  std::uint64_t group_of(std::uint64_t instance, std::uint64_t pred_factor) const noexcept {
    return distance_from_start(instance, pred_factor) / group_by;
  }

  // The instance of s that completed instance `instance` of p feeds when `has_offset`.
  std::uint64_t target_instance(std::uint64_t instance) const noexcept {
    const std::uint64_t i = instance % factor;
    return i >= offset ? i - offset : i + factor - offset;
  }

 private:
  // (instance - range_start) mod pred_factor; both operands are below pred_factor < 2^32.
  std::uint64_t distance_from_start(std::uint64_t instance,
                                    std::uint64_t pred_factor) const noexcept {
    return instance >= range_start ? instance - range_start : instance + pred_factor - range_start;
  }
};

static_assert(std::is_trivially_copyable_v<SuccessorEntry>);
static_assert(sizeof(SuccessorEntry) <= 32);

// The run of `entries` that belongs to one predecessor: [start, end).
struct EdgeRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const EdgeRange&, const EdgeRange&) = default;
};

struct SuccessorArena {
  // For predecessor 0, 1, 2 ... in turn, one entry per successor, in successor-list order.
  std::vector<SuccessorEntry> entries;
  // One range per node id; start == end for a node without successors.
  std::vector<EdgeRange> ranges;

  // The successor edges of `node`; empty for a node beyond the table.
  std::span<const SuccessorEntry> successors_of(std::uint16_t node) const noexcept {
    if (node >= ranges.size()) return {};
    const EdgeRange r = ranges[node];
    return std::span<const SuccessorEntry>(entries).subspan(r.start, r.end - r.start);
  }
};

}  // namespace korva::successor_arena
