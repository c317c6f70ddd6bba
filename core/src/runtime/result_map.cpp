#include "runtime/result_map.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "support/fatal.hpp"

namespace korva::runtime {

namespace {

using result_map_detail::BoxedValue;

// ---- Hazard slots --------------------------------------------------------------------------
//
// One record per thread that has read a heap-held cell, kept on a process-wide list that only
// grows (records are reused, never freed: the list is walked without a lock). `next` is set
// before the record is published and never changes.
//   - `hazard`: written by the owning thread (seq_cst announce, release clear), read by
//     reclaimers with seq_cst loads after their seq_cst fence.
//   - `in_use`: taken with an acquire CAS by a thread that adopts a free record, given back
//     with a release store when that thread ends.
struct alignas(64) HazardRecord {
  std::atomic<const BoxedValue*> hazard{nullptr};
  std::atomic<bool> in_use{true};
  HazardRecord* next = nullptr;
};

// Trivially destructible globals: nothing here runs at process end.
constinit std::atomic<HazardRecord*> g_records{nullptr};
// Boxes that were unlinked while a reader still announced them. Pushed with a CAS, taken
// all at once with an exchange, so no node is ever popped alone (no ABA).
constinit std::atomic<BoxedValue*> g_deferred{nullptr};

HazardRecord* adopt_record() {
  for (HazardRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->in_use.load(std::memory_order_relaxed) &&
        r->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
      return r;
    }
  }
  auto* r = new HazardRecord;  // once per thread, on its first heap-held read
  r->next = g_records.load(std::memory_order_relaxed);
  while (!g_records.compare_exchange_weak(r->next, r, std::memory_order_release,
                                          std::memory_order_relaxed)) {
  }
  return r;
}

struct ThreadHazard {
  HazardRecord* record = nullptr;
  ~ThreadHazard() {
    if (record == nullptr) return;
    record->hazard.store(nullptr, std::memory_order_release);
    record->in_use.store(false, std::memory_order_release);
  }
};

thread_local ThreadHazard t_hazard;

HazardRecord& this_thread_record() {
  if (t_hazard.record == nullptr) [[unlikely]]
    t_hazard.record = adopt_record();
  return *t_hazard.record;
}

// The announced boxes at this moment, for a batch of retirements. Taken after the seq_cst
// exchanges that unlinked every box of the batch.
struct HazardSnapshot {
  static constexpr std::size_t kRoom = 64;
  std::array<const BoxedValue*, kRoom> held{};
  std::size_t count = 0;
  bool overflow = false;  // more announcements than room: check each box against the list

  HazardSnapshot() {
    for (HazardRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
      const BoxedValue* p = r->hazard.load(std::memory_order_seq_cst);
      if (p == nullptr) continue;
      if (count == kRoom) {
        overflow = true;
        return;
      }
      held[count++] = p;
    }
  }

  bool protects(const BoxedValue* box) const {
    if (overflow) {
      for (HazardRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (r->hazard.load(std::memory_order_seq_cst) == box) return true;
      }
      return false;
    }
    return std::find(held.begin(), held.begin() + count, box) != held.begin() + count;
  }
};

void push_deferred(BoxedValue* box) noexcept {
  box->next_retired = g_deferred.load(std::memory_order_relaxed);
  while (!g_deferred.compare_exchange_weak(box->next_retired, box, std::memory_order_release,
                                           std::memory_order_relaxed)) {
  }
}

// Frees every box of the list (linked through `next_retired`) that no reader announces and
// defers the rest; then gives the earlier deferred boxes the same chance. Every box of the
// list was unlinked from its cell by a seq_cst exchange sequenced before this call.
void retire_list(BoxedValue* list) noexcept {
  if (list == nullptr && g_deferred.load(std::memory_order_relaxed) == nullptr) return;
  BoxedValue* deferred = g_deferred.exchange(nullptr, std::memory_order_acquire);
  const HazardSnapshot snapshot;
  for (BoxedValue* l : {list, deferred}) {
    while (l != nullptr) {
      BoxedValue* next = l->next_retired;
      if (snapshot.protects(l)) {
        push_deferred(l);
      } else {
        delete l;
      }
      l = next;
    }
  }
}

BoxedValue* new_box(CmTypes&& value) {
  try {
    return new BoxedValue{std::move(value), nullptr};
  } catch (const std::bad_alloc&) {
    fatal("memory allocation of {} bytes failed", sizeof(BoxedValue));
  }
}

template <class T>
std::unique_ptr<std::atomic<T>[]> cell_list(std::uint64_t cells) {
  try {
    return std::make_unique<std::atomic<T>[]>(cells);
  } catch (const std::bad_alloc&) {
    fatal("memory allocation of {} bytes failed", cells * sizeof(std::atomic<T>));
  }
}

}  // namespace

LockFreeResultMap::LockFreeResultMap(std::span<const std::uint64_t> node_factors,
                                     std::uint64_t slots)
    : num_nodes_(node_factors.size()), num_slots_(slots) {
  node_offsets_.reserve(node_factors.size());
  node_factors_.reserve(node_factors.size());
  std::uint64_t sum = 0;
  for (const std::uint64_t factor : node_factors) {
    node_offsets_.push_back(sum);
    node_factors_.push_back(factor);
    if (factor > std::numeric_limits<std::uint64_t>::max() - sum) {
      fatal("Result map of {} nodes: the sum of their factors does not fit in 64 bits",
            node_factors.size());
    }
    sum += factor;
  }
  cells_per_slot_ = sum;
  // Each cell takes 8 + 8 + 1 + 4 bytes; refuse a count whose byte size would overflow.
  constexpr std::uint64_t kCellBytes = 21;
  if (slots != 0 && sum > std::numeric_limits<std::uint64_t>::max() / kCellBytes / slots) {
    fatal("Result map of {} slots x {} cells per slot does not fit in memory", slots, sum);
  }
  const std::uint64_t cells = sum * slots;
  boxed_values_ = cell_list<BoxedValue*>(cells);
  inline_values_ = cell_list<std::uint64_t>(cells);
  states_ = cell_list<std::uint8_t>(cells);
  sequences_ = cell_list<std::uint32_t>(cells);
}

LockFreeResultMap::~LockFreeResultMap() {
  const std::uint64_t cells = cells_per_slot_ * num_slots_;
  BoxedValue* list = nullptr;
  for (std::uint64_t c = 0; c < cells; ++c) {
    if (states_[c].load(std::memory_order_acquire) != kStateBoxed) continue;
    BoxedValue* box = boxed_values_[c].exchange(nullptr, std::memory_order_seq_cst);
    if (box == nullptr) continue;
    box->next_retired = list;
    list = box;
  }
  // No reader of this map is left, but the deferred list is shared with other maps.
  retire_list(list);
}

void LockFreeResultMap::set_boxed(std::uint64_t c, CmTypes value) {
  BoxedValue* box = new_box(std::move(value));
  const std::uint32_t s = claim(c);
  BoxedValue* old = boxed_values_[c].exchange(box, std::memory_order_seq_cst);
  states_[c].store(kStateBoxed, std::memory_order_release);
  sequences_[c].store(s + 2, std::memory_order_release);
  if (old != nullptr) retire(old);
}

std::optional<CmTypes> LockFreeResultMap::get_boxed(std::uint64_t c) const {
  HazardRecord& record = this_thread_record();
  BoxedValue* box = boxed_values_[c].load(std::memory_order_acquire);
  for (;;) {
    if (box == nullptr) return std::nullopt;  // emptied or replaced inline since the code
    record.hazard.store(box, std::memory_order_seq_cst);
    BoxedValue* again = boxed_values_[c].load(std::memory_order_seq_cst);
    if (again == box) break;
    box = again;
  }
  std::optional<CmTypes> copy(box->value);
  record.hazard.store(nullptr, std::memory_order_release);
  return copy;
}

void LockFreeResultMap::retire(BoxedValue* box) noexcept {
  box->next_retired = nullptr;
  retire_list(box);
}

void LockFreeResultMap::reinit_slot(std::uint64_t slot) {
  if (slot >= num_slots_) fatal("Slot {} out of bounds", slot);
  const std::uint64_t begin = cells_per_slot_ * slot;
  const std::uint64_t end = begin + cells_per_slot_;
  BoxedValue* list = nullptr;
  for (std::uint64_t c = begin; c < end; ++c) {
    const std::uint8_t seen = states_[c].load(std::memory_order_relaxed);
    if (seen == kStateEmpty) continue;
    // An inline cell is emptied by the exchange alone: a write racing with it either lands
    // before (and is emptied) or after (and stays), and the payload word is left alone, so
    // a reader's sequence check is unaffected. Only when the exchange finds a heap-held
    // value is the pointer touched, and then under the cell's sequence, so that a heap-held
    // write racing with it cannot be left with code 255 and no pointer.
    if (seen != kStateBoxed &&
        states_[c].exchange(kStateEmpty, std::memory_order_acq_rel) != kStateBoxed) {
      continue;
    }
    const std::uint32_t s = claim(c);
    if (seen == kStateBoxed) states_[c].exchange(kStateEmpty, std::memory_order_acq_rel);
    // With the code at 0 nobody else owns the pointer: a later heap-held write would have
    // stored 255, a later inline write would have taken the pointer itself.
    if (states_[c].load(std::memory_order_relaxed) == kStateEmpty) {
      if (BoxedValue* box = boxed_values_[c].exchange(nullptr, std::memory_order_seq_cst)) {
        box->next_retired = list;
        list = box;
      }
    }
    sequences_[c].store(s + 2, std::memory_order_release);
  }
  retire_list(list);
}

void LockFreeResultMap::out_of_bounds(const NodeInfo& info) const {
  if (info.slot >= num_slots_ || info.node >= num_nodes_) {
    fatal("Invalid node_info: slot={}, id={}", info.slot, info.node);
  }
  fatal("Index {} out of bounds for node {}", info.index, info.node);
}

void LockFreeResultMap::invalid_code(std::uint8_t code) {
  fatal("internal error: entered unreachable code: invalid inline tag {}", code);
}

}  // namespace korva::runtime
