/*
 * Counts predecessor completions down with compare-and-swap on generation-tagged words and turns
 * the falling counts into lists of ready instances. The constructor reduces each node to a shape,
 * then carves the same layout out of one word row per slot. At run time a decrement lowers a
 * group's count, and except in unconditional barriers a sent mark decides which caller hands an
 * instance out. `increment_dependency` and `reset_sent` undo those two steps for one instance. The
 * bitmap of completed slots is independent of the words.
 */
#include "runtime/dependency_counter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "support/debug.hpp"
#include "support/fatal.hpp"

namespace korva::runtime {

namespace {

// Eight words of 8 bytes make the 64 bytes that `LineAllocator` aligns to; the two must change
// together.
constexpr std::uint64_t kWordsPerLine = 8;

// Generation 1 with count 5 gives 2^32 + 5 = 4294967301.
constexpr std::uint64_t word_of(std::uint32_t generation, std::uint32_t count) noexcept {
  return (std::uint64_t{generation} << 32) | count;
}

// The count a counter word stands for in `generation`.
constexpr std::uint32_t count_in(std::uint64_t word, std::uint32_t generation,
                                 std::uint32_t fresh) noexcept {
  // A word of another generation yields `fresh` whatever its lower half holds, so callers must
  // pass the node's `deps_per_group` here.
  return static_cast<std::uint32_t>(word >> 32) == generation ? static_cast<std::uint32_t>(word)
                                                              : fresh;
}

struct Decrement {
  std::uint32_t before;  // the count the successful swap replaced
  std::uint32_t after;
};

// Takes `amount` off one group's count and returns the counts on both sides of the caller's own
// swap. The caller needs both: barriers look for the step from positive to 0, progressive groups
// only at the new count.
Decrement decrement(std::atomic<std::uint64_t>& word, std::uint32_t fresh, std::uint32_t generation,
                    std::uint32_t amount) noexcept {
  std::uint64_t current = word.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t before = count_in(current, generation, fresh);
    // Stops at 0 instead of wrapping: 3 less 5 gives 0, where unsigned subtraction would give a
    // huge count.
    const std::uint32_t after = amount > before ? 0 : before - amount;
    const std::uint64_t desired = word_of(generation, after);
    // Equality needs the same generation and an unchanged count, so a stale word still gets its
    // new tag written, even when `amount` is 0.
    if (desired == current) return {before, after};
    // A failed swap, which the weak form may also report spuriously, reloads `current`; the count
    // must then be worked out again from the new word.
    if (word.compare_exchange_weak(current, desired, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return {before, after};
    }
  }
}

// True for the one caller that marks the instance sent in `generation`.
bool mark_sent(std::atomic<std::uint64_t>& word, std::uint32_t generation) noexcept {
  std::uint64_t current = word.load(std::memory_order_acquire);
  // Does not depend on the word read, so it stays valid across retries.
  const std::uint64_t desired = word_of(generation, 1);
  for (;;) {
    // Checked again after each failed swap, because the swap may have lost to another thread that
    // marked this same instance.
    if (static_cast<std::uint32_t>(current >> 32) == generation &&
        static_cast<std::uint32_t>(current) != 0) {
      return false;
    }
    if (word.compare_exchange_weak(current, desired, std::memory_order_release,
                                   std::memory_order_acquire)) {
      return true;
    }
  }
}

// The shape of one node's entry, the same in every slot.
struct EntryShape {
  std::uint64_t factor = 0;
  // Equals `factor` when the node is not split into groups.
  std::uint64_t group_size = 0;
  std::uint64_t num_groups = 0;
  std::uint32_t deps_per_group = 0;
  // Rounded down, so it is 0 when a group awaits fewer completions than it has instances.
  std::uint64_t deps_per_instance = 0;
  bool has_barrier = false;
  bool is_condition = false;
  // The barrier grouping figures (group_by, predecessor packets, barrier groups, instances
  // per group) when the node has a barrier argument with a group_by.
  std::optional<std::array<std::uint64_t, 4>> barrier_grouping;
};

// Chooses the grouping and divides the node's `total` dependencies over it. A barrier argument
// with a `group_by` takes precedence over the node's own `group_size`, even if it ends up
// producing no split. With factor 32, group size 4 and total 64 the result is 8 groups, 8
// dependencies per group and 2 per instance.
EntryShape shape_of(const NodeCounterFigures& node, std::uint64_t total) {
  const std::uint64_t factor = node.factor;
  EntryShape shape;
  shape.factor = factor;
  shape.has_barrier = !node.barrier_args.empty();
  shape.is_condition = node.is_conditional;

  std::optional<std::uint64_t> grouped_size;
  bool any_grouped_barrier = false;
  std::uint64_t group_by = 0;
  std::uint64_t pred_packets = 0;
  for (const BarrierArgFigures& arg : node.barrier_args) {
    if (!arg.group_by) continue;
    any_grouped_barrier = true;
    // The two maxima are taken separately and may come from different arguments: {4, 8} and {2,
    // 32} combine to 4 and 32.
    group_by = std::max(group_by, *arg.group_by);
    pred_packets = std::max(pred_packets, arg.num_indexes);
  }
  if (any_grouped_barrier) {
    std::uint64_t barrier_groups = 1;
    std::uint64_t per_group = factor;
    // With group_by 4, 32 packets and factor 32 there are 8 barrier groups of 4 instances. If
    // `group_by` exceeds the packets, `barrier_groups` is 0, and the conditional below keeps it
    // from being used as a divisor.
    if (pred_packets != 0 && group_by != 0) {
      barrier_groups = pred_packets / group_by;
      per_group = group_by <= pred_packets ? factor / barrier_groups : factor;
    }
    shape.barrier_grouping = {group_by, pred_packets, barrier_groups, per_group};
    // A size equal to `factor` means a single group, which the ungrouped branch below already
    // describes. Zero, which arises when there are more barrier groups than instances, must not
    // become a divisor.
    if (per_group > 0 && per_group < factor) grouped_size = per_group;
  } else if (node.group_size && *node.group_size > 0 && *node.group_size < factor) {
    grouped_size = *node.group_size;
  }

  std::uint64_t deps_per_group = 0;
  if (grouped_size) {
    shape.group_size = *grouped_size;
    // At least 1, because a grouped size is always positive and below `factor`; the next division
    // relies on it.
    shape.num_groups = factor / *grouped_size;
    deps_per_group = total / shape.num_groups;
    shape.deps_per_instance = deps_per_group / *grouped_size;
  } else {
    shape.num_groups = 1;
    deps_per_group = total;
    shape.group_size = factor;
    // A node of factor 0 keeps one group of size 0, and the guard avoids dividing by it.
    shape.deps_per_instance = factor > 0 ? total / factor : 0;
  }
  // A count is kept in the lower half of a word: a larger one would silently wrap.
  if (deps_per_group > std::numeric_limits<std::uint32_t>::max()) {
    fatal("Node {}: {} dependencies per group do not fit in 32 bits", node.name, deps_per_group);
  }
  shape.deps_per_group = static_cast<std::uint32_t>(deps_per_group);
  return shape;
}

// Words of one slot row, padded to whole cache lines.
std::uint64_t row_words(const std::vector<EntryShape>& shapes) {
  std::uint64_t words = 0;
  for (const EntryShape& s : shapes) {
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / sizeof(std::uint64_t);
    // Compares against the room left instead of adding first, since the sum itself could wrap.
    // `words` never exceeds `limit`, so the subtractions cannot go below zero.
    if (s.num_groups > limit - words || s.factor > limit - words - s.num_groups) {
      fatal("Dependency counters of {} nodes do not fit in memory", shapes.size());
    }
    words += s.num_groups + s.factor;
  }
  const std::uint64_t lines = words / kWordsPerLine + (words % kWordsPerLine != 0 ? 1 : 0);
  // Even a graph without nodes gets one full line per slot. Otherwise 40 words take 5 lines and 41
  // take 6, that is 48 words.
  return std::max<std::uint64_t>(lines, 1) * kWordsPerLine;
}

// Prints the raw words, generation included, so a count of 5 in generation 1 appears as
// 4294967301. Each word is loaded on its own, so a dump taken during decrements is no snapshot.
void append_words(fmt::memory_buffer& out, std::span<const std::atomic<std::uint64_t>> words) {
  out.push_back('[');
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) fmt::format_to(std::back_inserter(out), ", ");
    fmt::format_to(std::back_inserter(out), "{}", words[i].load(std::memory_order_relaxed));
  }
  out.push_back(']');
}

}  // namespace

// Computes every shape and the row size before allocating, so bad figures end in a fatal error
// first. All slots share these shapes and differ only in their storage.
MultiThreadedCounter::MultiThreadedCounter(std::uint64_t slots,
                                           std::vector<std::uint64_t> dependency_counts,
                                           std::span<const NodeCounterFigures> nodes)
    : node_dep_map_(std::make_shared<NodeDepMap>()) {
  if (dependency_counts.size() < nodes.size()) {
    fatal("Dependency counts cover {} nodes, the graph has {}", dependency_counts.size(),
          nodes.size());
  }
  std::vector<EntryShape> shapes;
  shapes.reserve(nodes.size());
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    shapes.push_back(shape_of(nodes[n], dependency_counts[n]));
  }
  const std::uint64_t words = row_words(shapes);

  NodeDepMap& map = *node_dep_map_;
  try {
    map.rows.reserve(slots);
    map.slots.reserve(slots);
    for (std::uint64_t s = 0; s < slots; ++s) {
      // The elements are atomics, which cannot be copied or moved, so the row is built at its
      // final size and must never grow; the spans below point into it. The words start at zero,
      // which reads as not sent in generation 0.
      auto& row = map.rows.emplace_back(words);
      auto& entries = map.slots.emplace_back();
      entries.reserve(shapes.size());
      std::atomic<std::uint64_t>* next = row.data();
      for (std::size_t n = 0; n < shapes.size(); ++n) {
        const EntryShape& shape = shapes[n];
        if (const auto& g = shape.barrier_grouping) {
          debug::print_debug(
              "DB: BARRIER GROUPING: node={}, factor={}, total_deps={}, group_by={}, "
              "num_pred_packets={}, num_barrier_groups={}, instances_per_group={}",
              nodes[n].name, shape.factor, dependency_counts[n], (*g)[0], (*g)[1], (*g)[2],
              (*g)[3]);
        }
        NodeDependencyEntry e;
        // Each node's counter words come first, directly followed by its sent words: 8 groups and
        // factor 32 take 40 words. This must match the sum in `row_words`, or `next` would run
        // past the row.
        e.remaining_deps = {next, shape.num_groups};
        next += shape.num_groups;
        e.instances_sent = {next, shape.factor};
        next += shape.factor;
        e.factor = shape.factor;
        e.group_size = shape.group_size;
        e.num_groups = shape.num_groups;
        e.deps_per_group = shape.deps_per_group;
        e.deps_per_instance = shape.deps_per_instance;
        e.has_barrier = shape.has_barrier;
        e.is_condition = shape.is_condition;
        // Generation 0 treats these words as current, so they need the real count; a word left at
        // zero would read as an already drained group.
        for (auto& w : e.remaining_deps) w.store(word_of(0, e.deps_per_group));
        entries.push_back(e);
      }
    }
  } catch (const std::bad_alloc&) {
    fatal("memory allocation of {} bytes failed", words * sizeof(std::uint64_t));
  }
  // The totals list is not kept.
  std::vector<std::uint64_t>().swap(dependency_counts);
}

// Touches only the sent mark. The group's count stays as it is, so the instance is handed out
// again only when a later decrement reaches it.
void MultiThreadedCounter::reset_sent(std::uint64_t slot, std::uint64_t node, std::uint64_t index,
                                      std::uint32_t generation) {
  NodeDependencyEntry* e = find(slot, node);
  if (e == nullptr || index >= e->factor) return;
  e->instances_sent[index].store(word_of(generation, 0), std::memory_order_release);
}

void MultiThreadedCounter::unmark_slot_completed(std::uint64_t slot) {
  // Shifting a 64-bit value by 64 or more is undefined, so the bound is checked before the mask is
  // built.
  if (slot >= 64) fatal("Slot {} out of bounds", slot);
  completed_slots_.fetch_and(~(std::uint64_t{1} << slot), std::memory_order_acq_rel);
}

bool MultiThreadedCounter::try_complete_slot(std::uint64_t slot) {
  if (slot >= 64) fatal("Slot {} out of bounds", slot);
  const std::uint64_t bit = std::uint64_t{1} << slot;
  // `fetch_or` returns the bits from before the call. Among racing callers just one sees its bit
  // clear, and later ones get false until `unmark_slot_completed` clears it.
  return (completed_slots_.fetch_or(bit, std::memory_order_acq_rel) & bit) == 0;
}

// The counterpart of `decrement`, with the same retry loop. Raising a drained barrier group from 0
// to 1 lets the next decrement take it to 0 and fire once more.
std::optional<std::uint32_t> MultiThreadedCounter::increment_dependency(const NodeInfo& info,
                                                                        std::uint32_t generation) {
  NodeDependencyEntry* e = find(info.slot, info.node);
  if (e == nullptr) return std::nullopt;
  // The group size is 0 only for a node of factor 0, and the division below would fail on it.
  if (e->group_size == 0) {
    fatal("increment_dependency on node {} of factor 0 (slot {}, index {})", info.node, info.slot,
          info.index);
  }
  // The clamp keeps the group inside `remaining_deps` when `factor` is no multiple of the group
  // size: with factor 10 and size 4 there are 2 groups, and index 9 gives 2, clamped to 1.
  const std::uint64_t g = std::min(info.index / e->group_size, e->num_groups - 1);
  std::atomic<std::uint64_t>& word = e->remaining_deps[g];
  std::uint64_t current = word.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t before = count_in(current, generation, e->deps_per_group);
    const std::uint32_t after =
        before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
    if (word.compare_exchange_weak(current, word_of(generation, after), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return after;
    }
  }
}

// Lowers each chosen group by the full `amount`, then picks ready instances by one of three rules:
// a barrier releases its group as a whole, a target names one instance, and otherwise instances
// are released progressively. A barrier node ignores `target`. Unknown slots, nodes or groups
// leave `ready` empty.
void MultiThreadedCounter::decrease_and_get_ready_into(std::uint64_t slot, std::uint64_t node,
                                                       std::uint32_t generation,
                                                       std::optional<std::uint64_t> group,
                                                       std::uint32_t amount,
                                                       std::optional<std::uint64_t> target,
                                                       std::vector<std::uint64_t>& ready) {
  ready.clear();
  NodeDependencyEntry* found = find(slot, node);
  if (found == nullptr) return;
  NodeDependencyEntry& e = *found;
  std::uint64_t first = 0;
  std::uint64_t last = e.num_groups;  // exclusive
  if (group) {
    if (*group >= e.num_groups) return;
    first = *group;
    last = first + 1;
  }
  const std::uint64_t gs = e.group_size;
  for (std::uint64_t g = first; g < last; ++g) {
    const Decrement d = decrement(e.remaining_deps[g], e.deps_per_group, generation, amount);
    const std::uint64_t lo = g * gs;
    const std::uint64_t hi = std::min(lo + gs, e.factor);
    if (e.has_barrier) {
      // Fires once per generation: when this very decrement took a positive count to 0.
      if (d.before == 0 || d.before > amount) continue;
      for (std::uint64_t i = lo; i < hi; ++i) {
        // Without a condition the single step to 0 already guarantees one hand-out. A conditional
        // group can be raised and drained again, and then the marks hold back those instances that
        // were not reset.
        if (!e.is_condition || mark_sent(e.instances_sent[i], generation)) ready.push_back(i);
      }
    } else if (target) {
      // An index within the whole node, not within the group. The remaining count is not consulted
      // here: the first call to set the mark hands the instance out.
      const std::uint64_t t = *target;
      if (t < e.factor && mark_sent(e.instances_sent[t], generation)) ready.push_back(t);
    } else {
      // Progressive readiness: instance k of the group is ready once the count is at most
      // (group_size - 1 - k) * deps_per_instance, i.e. for k <= group_size - 1 - ceil(R / dpi).
      const std::uint64_t dpi = e.deps_per_instance;
      // When `dpi` is 0 this lets through only a count of 0, so such a group is released all at
      // once after its last completion.
      if (lo >= hi || d.after > dpi * gs) continue;
      // Rounds up, so a partly served instance still waits. For a group of 4 with `dpi` 2, a count
      // of 7 leaves 4 waiting and none ready, 6 releases the first instance, 4 the first two and 0
      // all four.
      const std::uint64_t waiting = dpi == 0 ? 0 : (d.after + dpi - 1) / dpi;
      const std::uint64_t ready_end = lo + (gs > waiting ? gs - waiting : 0);
      // Starts at the group's first instance each time, so an instance whose mark was reset is
      // found again; the marks filter out the rest.
      for (std::uint64_t i = lo; i < std::min(ready_end, hi); ++i) {
        if (mark_sent(e.instances_sent[i], generation)) ready.push_back(i);
      }
    }
  }
}

std::string MultiThreadedCounter::debug_info() const {
  fmt::memory_buffer out;
  // Appends at the buffer's current end, so it can be mixed freely with `append_words` and
  // `push_back` on `out`.
  auto it = std::back_inserter(out);
  fmt::format_to(it, "MultiThreadedCounter {{ \nnode_dep_map: NodeDepMap {{ slots: [");
  const auto& slots = node_dep_map_->slots;
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (s != 0) fmt::format_to(it, ", ");
    out.push_back('[');
    for (std::size_t n = 0; n < slots[s].size(); ++n) {
      const NodeDependencyEntry& e = slots[s][n];
      if (n != 0) fmt::format_to(it, ", ");
      fmt::format_to(it, "NodeDependencyEntry {{ remaining_deps: ");
      append_words(out, e.remaining_deps);
      fmt::format_to(it, ", instances_sent: ");
      append_words(out, e.instances_sent);
      fmt::format_to(it,
                     ", factor: {}, group_size: {}, num_groups: {}, deps_per_group: {}, "
                     "deps_per_instance: {}, has_barrier: {}, is_condition: {} }}",
                     e.factor, e.group_size, e.num_groups, e.deps_per_group, e.deps_per_instance,
                     e.has_barrier, e.is_condition);
    }
    out.push_back(']');
  }
  fmt::format_to(it, "] }}, \ncompleted_slots: [");
  // Loaded once, so the listed slots all belong to the same moment; bits 0 and 2 print as "0, 2".
  const std::uint64_t bits = completed_slots_.load(std::memory_order_acquire);
  bool first = true;
  for (unsigned s = 0; s < 64; ++s) {
    if ((bits >> s & 1u) == 0) continue;
    if (!first) fmt::format_to(it, ", ");
    first = false;
    fmt::format_to(it, "{}", s);
  }
  fmt::format_to(it, "] }}");
  return fmt::to_string(out);
}

}  // namespace korva::runtime
