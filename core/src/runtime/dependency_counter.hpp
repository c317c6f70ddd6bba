// The dependency counters: for every stream slot and graph node, per group of instances, the
// number of predecessor completions still awaited, and per instance whether it has already
// been handed out in the slot's current generation; plus the bitmap through which exactly
// one resolution thread claims a slot's completion. Batch resolution and workers that
// resolve successors decrement them once per successor edge and receive the successor
// instances that have just become ready; condition evaluation re-arms failed instances; slot
// completion claims and releases slots. The runtime builder creates one `MultiThreadedCounter`
// and the runtime shares it, through the `DependencyCounter` interface, between all threads.
//
// Generation tagging. Every word is one 64-bit atomic: the low 32 bits of the slot's
// generation in the upper half, a count in the lower half. A word of another generation
// reads as untouched (counter: `deps_per_group`; sent mark: not sent), so raising a slot's
// generation resets all of its counters at once without writing them. Only the low 32 bits
// are compared: a word written exactly 2^32 generations earlier would read as current.
//
// Memory ordering:
//   - counter words (`remaining_deps`): written by any decrementing or re-arming thread, only
//     by compare-and-swap (acq_rel) after an acquire load, so the decrements of one group
//     form one total order and each caller learns the count its own swap replaced. A
//     decrement that would write the word it read (a drained group of the same generation)
//     skips the swap; the word it read is the one it would have written.
//   - sent words (`instances_sent`): taken by compare-and-swap with release after an acquire
//     load; the thread whose swap turns "not sent in G" into "sent in G" is the only one that
//     hands the instance out. `reset_sent` is a release store (the re-arming thread's
//     condition verdict happens before the next hand-out).
//   - `completed_slots`: fetch_or / fetch_and, acq_rel: the claimer sees everything the
//     previous holder of the claim did before it released it.
// No call takes a lock, waits or allocates (the ready list is the caller's and is reused).
//
// Storage: the words of one slot row live in one allocation aligned to and padded to whole
// cache lines, so decrements in different slots never share a line.
//
// Cost (bench/runtime_structures, 2 GHz Zen host, factor 64): a decrement alone takes 31 ns
// (barrier), 37 ns (target) and 93 ns (progressive: each call re-reads the sent words of
// every instance its count has made ready, since a re-armed one may wait among them); with
// 8 threads on one counter word, 52-65 ns per call per thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/node_info.hpp"

namespace korva::runtime {

// One barrier argument of a node: an argument whose constant is a `Barrier` value.
struct BarrierArgFigures {
  std::optional<std::uint64_t> group_by;  // its predecessor reference's `group_by`
  std::uint64_t num_indexes = 0;          // the number of its predecessor `indexes`
};

// What the counters take from one graph node. `node_counter_figures` (runtime/counter_figures)
// builds one per node, in node id order, from the node records (`factor`, `group_size`, the
// arguments whose value is a `Barrier`) and the node cache (`is_conditional`).
struct NodeCounterFigures {
  std::string name;
  std::uint64_t factor = 0;
  std::optional<std::uint64_t> group_size;
  std::vector<BarrierArgFigures> barrier_args;  // in argument order; empty: no barrier
  // Any condition, on the node or on one of its arguments: its ready instances are judged
  // before they run and may be re-armed, so even its barrier groups hand instances out
  // through sent marks.
  bool is_conditional = false;
};

// The counters of one node in one slot. The word lists point into the slot row's storage.
struct NodeDependencyEntry {
  std::span<std::atomic<std::uint64_t>> remaining_deps;  // one counter word per group
  std::span<std::atomic<std::uint64_t>> instances_sent;  // one sent word per instance
  std::uint64_t factor = 0;
  std::uint64_t group_size = 0;
  std::uint64_t num_groups = 0;
  std::uint32_t deps_per_group = 0;
  std::uint64_t deps_per_instance = 0;
  bool has_barrier = false;
  bool is_condition = false;
};

namespace dependency_counter_detail {

// Cache-line aligned storage for the words of one slot row.
template <class T>
struct LineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  LineAllocator() = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlign); }
  template <class U>
  bool operator==(const LineAllocator<U>&) const noexcept {
    return true;
  }
};

using WordRow = std::vector<std::atomic<std::uint64_t>, LineAllocator<std::atomic<std::uint64_t>>>;

}  // namespace dependency_counter_detail

struct NodeDepMap {
  // One list per slot, each with one entry per graph node in node-id order.
  std::vector<std::vector<NodeDependencyEntry>> slots;
  // The word storage of each slot row, which the entries' spans point into.
  std::vector<dependency_counter_detail::WordRow> rows;
};

class DependencyCounter {
 public:
  virtual ~DependencyCounter() = default;

  // Marks the instance as not sent in `generation`; nothing when slot, node or index lies
  // outside the map.
  virtual void reset_sent(std::uint64_t slot, std::uint64_t node, std::uint64_t index,
                          std::uint32_t generation) = 0;
  // Clears the completion claim of slot `slot` (below 64).
  virtual void unmark_slot_completed(std::uint64_t slot) = 0;
  // Claims the completion of slot `slot` (below 64): true for the one caller that set it.
  virtual bool try_complete_slot(std::uint64_t slot) = 0;
  // Gives the group holding the record's instance one completion back and returns the new
  // count (saturating at 2^32 - 1); nothing when slot or node lies outside the map.
  virtual std::optional<std::uint32_t> increment_dependency(const NodeInfo& info,
                                                            std::uint32_t generation) = 0;
  // Counts `amount` completions into the node's groups (`group`, or all of them) and fills
  // `ready` (emptied first) with the instances that have just become ready, ascending within
  // each group, group by group, each at most once per generation until re-armed. `target`:
  // the one successor instance an edge maps the completed instance onto.
  virtual void decrease_and_get_ready_into(std::uint64_t slot, std::uint64_t node,
                                           std::uint32_t generation,
                                           std::optional<std::uint64_t> group, std::uint32_t amount,
                                           std::optional<std::uint64_t> target,
                                           std::vector<std::uint64_t>& ready) = 0;
  // The single-line structure form of the counter, both top-level field names on a new line.
  virtual std::string debug_info() const = 0;
};

class MultiThreadedCounter final : public DependencyCounter {
 public:
  // `slots`: the number of stream slots (at most 64). `dependency_counts`: the per-node
  // dependency totals of the compiled graph, in node order; fewer entries than nodes is a
  // fatal error, as is a per-group count that does not fit in 32 bits. `nodes`: the figures
  // of every graph node, in node order.
  MultiThreadedCounter(std::uint64_t slots, std::vector<std::uint64_t> dependency_counts,
                       std::span<const NodeCounterFigures> nodes);

  void reset_sent(std::uint64_t slot, std::uint64_t node, std::uint64_t index,
                  std::uint32_t generation) override;
  void unmark_slot_completed(std::uint64_t slot) override;
  bool try_complete_slot(std::uint64_t slot) override;
  std::optional<std::uint32_t> increment_dependency(const NodeInfo& info,
                                                    std::uint32_t generation) override;
  void decrease_and_get_ready_into(std::uint64_t slot, std::uint64_t node, std::uint32_t generation,
                                   std::optional<std::uint64_t> group, std::uint32_t amount,
                                   std::optional<std::uint64_t> target,
                                   std::vector<std::uint64_t>& ready) override;
  std::string debug_info() const override;

  // The entry of (slot, node); nullptr outside the map.
  const NodeDependencyEntry* entry(std::uint64_t slot, std::uint64_t node) const noexcept {
    if (slot >= node_dep_map_->slots.size()) return nullptr;
    const auto& row = node_dep_map_->slots[slot];
    return node < row.size() ? &row[node] : nullptr;
  }

 private:
  NodeDependencyEntry* find(std::uint64_t slot, std::uint64_t node) const noexcept {
    return const_cast<NodeDependencyEntry*>(entry(slot, node));
  }

  std::shared_ptr<NodeDepMap> node_dep_map_;
  alignas(64) std::atomic<std::uint64_t> completed_slots_{0};
};

}  // namespace korva::runtime
