#include "runtime/slot_lifecycle.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "runtime/scheduling.hpp"
#include "runtime/slot_management.hpp"
#include "support/debug.hpp"
#include "support/fatal.hpp"
#include "time_buffer/manager.hpp"

namespace korva::slot_lifecycle {

using runtime::BatchItem;
using runtime::SharedData;
using runtime::SlotState;
using runtime::StreamAssignment;
using task::NodeInfo;

namespace {

// The initial task records of one recycling step; kept per thread so that a restart
// allocates nothing once the list has grown.
std::vector<NodeInfo>& initial_buf() {
  thread_local std::vector<NodeInfo> buf;
  buf.clear();
  return buf;
}

// The buffered packets one hand-over takes out of their slot's list. Swapped with that list,
// so both keep their capacity: moved out, the slot's list started empty and its next
// stream's buffered packets allocated again (one allocation or more per stream under slot
// priority). A slot's list never holds more than one stream's packets, so with room for them
// here neither list grows once every list has been through a hand-over.
constexpr std::uint64_t kMaxHandOverRoom = 4096;

std::vector<BatchItem>& handed_over_buf(const SharedData& d) {
  thread_local std::vector<BatchItem> buf;
  buf.clear();
  if (const auto& net = d.graph.network_config()) {
    const std::uint64_t room = std::min(net->stream_packets, kMaxHandOverRoom);
    if (buf.capacity() < room) buf.reserve(room);
  }
  return buf;
}

bool counters_zero(const runtime::SlotCounters& c) noexcept {
  const std::uint64_t pending = c.pending_tasks.load(std::memory_order_acquire);
  const std::uint64_t cond = c.pending_cond_tasks.load(std::memory_order_acquire);
  const std::uint64_t processing = c.processing_count.load(std::memory_order_acquire);
  return pending == 0 && cond == 0 && processing == 0;
}

// Marks the slot's stream completed for packet admission. Under the `assignments` write lock:
// an admission checks the mark and counts its packet under the shared lock, so it either
// counted before this point (and the reset below follows it) or sees the mark.
void mark_stream_completed(SharedData& d, std::uint64_t slot) {
  runtime::SlotData& sd = d.slot_data;
  std::unique_lock lock(sd.assignments->lock);
  const std::uint64_t stream = sd.stream_id[slot].load(std::memory_order_relaxed);
  if (stream != runtime::kNoStream) d.network.completed_stream_flags.set(stream);
}

// The slot's per-index admission bits, cleared; the caller holds the `assignments` write lock.
void clear_admitted(SharedData& d, std::uint64_t slot) {
  const std::uint64_t stride = d.network.admitted_stride;
  for (std::uint64_t w = 0; w < stride; ++w) {
    d.network.admitted[slot * stride + w].store(0, std::memory_order_relaxed);
  }
}

void dispatch_initial(const runtime::KorvaRt& rt, const runtime::ResolutionThreadCtx& thread,
                      std::span<const NodeInfo> tasks) {
  if (tasks.empty()) return;
  scheduling::dispatch_nodes(rt, rt.ctx(), tasks, thread.core_id, thread.timing_slot);
}

// Releases `slot` from its stream.
void release_slot(SharedData& d, std::uint64_t slot) {
  runtime::SlotData& sd = d.slot_data;
  std::unique_lock assignments(sd.assignments->lock);
  std::unique_lock states_lock(sd.slot_states->lock);
  std::vector<SlotState>& states = sd.slot_states->value;
  const SlotState previous = states[slot];
  states[slot] = SlotState::Inactive;
  sd.active_bitmap->value.fetch_and(~(std::uint64_t{1} << slot), std::memory_order_release);
  sd.stream_id[slot].store(runtime::kNoStream, std::memory_order_relaxed);
  clear_admitted(d, slot);
  std::vector<StreamAssignment>& list = sd.assignments->value;
  bool found = false;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->slot != slot) continue;
    debug::print_debug("Released slot {} from stream {} (had state: {})", slot, it->stream,
                       runtime::slot_state_debug(previous));
    list.erase(it);
    found = true;
    break;
  }
  if (!found) {
    debug::print_debug("Released slot {} with no assigned stream (had state: {})", slot,
                       runtime::slot_state_debug(previous));
  }
}

// Under slot priority: makes the earliest-assigned Buffering slot Active and replays its
// buffered packets after its initial tasks.
void hand_over(const runtime::KorvaRt& rt, const runtime::ResolutionThreadCtx& thread,
               std::uint64_t completed_slot) {
  SharedData& d = *rt;
  runtime::SlotData& sd = d.slot_data;
  std::vector<BatchItem>& taken = handed_over_buf(d);
  std::uint64_t b = 0;
  std::uint32_t gen = 0;
  {
    std::shared_lock assignments(sd.assignments->lock);
    std::unique_lock states_lock(sd.slot_states->lock);
    std::vector<SlotState>& states = sd.slot_states->value;
    const StreamAssignment* entry = nullptr;
    for (const StreamAssignment& e : sd.assignments->value) {
      if (e.slot >= states.size()) [[unlikely]]
        fatal("assigned slot {} beyond the {} slots", e.slot, states.size());
      if (states[e.slot] == SlotState::Buffering) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr) return;
    b = entry->slot;
    // The generation goes up before the Active bit: an admission that sees the bit stamps its
    // packet with the new generation.
    gen = static_cast<std::uint32_t>(
        sd.generation[b].value.fetch_add(1, std::memory_order_acq_rel) + 1);
    states[b] = SlotState::Active;
    sd.active_bitmap->value.fetch_or(std::uint64_t{1} << b, std::memory_order_release);
    sd.counters[b].needs_check.store(1, std::memory_order_release);
    sd.last_assigned->value.store(b, std::memory_order_release);
    debug::print_debug("Round-Robin: Activated slot {} for stream {} after completing slot {}", b,
                       entry->stream, completed_slot);
    // Admissions re-read the bit under this lock: every packet is either in the list taken
    // here or goes to its admitting thread's batch.
    std::unique_lock buffered(sd.buffered_packets->lock);
    taken.swap(sd.buffered_packets->value[b]);
  }
  if (const time_buffer::TimeBufferManager* timing = d.telemetry.timing.get()) {
    timing->start_slot_processing(b);
  }
  debug::print_debug("Activated slot {} from Buffering to Active (completing slot: {})", b,
                     completed_slot);
  std::vector<NodeInfo>& tasks = initial_buf();
  const slot_management::SlotTurn turn{b, gen};
  slot_management::initial_nodes_into(tasks, d.graph, std::span(&turn, 1));
  debug::print_debug("Spawning {} initial nodes for activated slot {}", tasks.size(), b);
  dispatch_initial(rt, thread, tasks);
  tasks.clear();
  if (taken.empty()) return;
  debug::print_debug("Processing {} buffered network packets for activated slot {}", taken.size(),
                     b);
  for (BatchItem& item : taken) item.info.generation = gen;
  thread.driver(taken, runtime::nanos_from_start(d));
  taken.clear();  // the packets' values go now, not at this thread's next hand-over
}

// Without a network configuration: `slot` starts stream `stream` at once.
void restart(const runtime::KorvaRt& rt, const runtime::ResolutionThreadCtx& thread,
             std::uint64_t slot, std::uint64_t stream) {
  SharedData& d = *rt;
  runtime::SlotData& sd = d.slot_data;
  {
    std::unique_lock assignments(sd.assignments->lock);
    std::unique_lock states_lock(sd.slot_states->lock);
    sd.slot_states->value[slot] = SlotState::Active;
    sd.active_bitmap->value.fetch_or(std::uint64_t{1} << slot, std::memory_order_release);
    sd.stream_id[slot].store(stream, std::memory_order_relaxed);
    sd.assignments->value.push_back(StreamAssignment{stream, slot});
  }
  if (const time_buffer::TimeBufferManager* timing = d.telemetry.timing.get()) {
    timing->start_slot_processing(slot);
  }
  std::vector<NodeInfo>& tasks = initial_buf();
  const slot_management::SlotTurn turn{slot, d.generation_of(slot)};
  slot_management::initial_nodes_into(tasks, d.graph, std::span(&turn, 1));
  debug::print_debug("Spawned {} initial nodes for restarting slot {}", tasks.size(), slot);
  dispatch_initial(rt, thread, tasks);
  tasks.clear();
}

}  // namespace

void check_slots(const runtime::KorvaRt& rt, const runtime::ResolutionThreadCtx& thread,
                 std::vector<std::uint64_t>& assigned_slots, bool& assignments_changed) {
  SharedData& d = *rt;
  runtime::SlotData& sd = d.slot_data;
  if (assignments_changed || assigned_slots.empty()) {
    std::shared_lock lock(sd.assignments->lock);
    assigned_slots.clear();
    for (const StreamAssignment& e : sd.assignments->value) assigned_slots.push_back(e.slot);
    assignments_changed = false;
  }
  const std::uint64_t mask = d.settings.slot_priority
                                 ? sd.active_bitmap->value.load(std::memory_order_acquire)
                                 : ~std::uint64_t{0};
  const bool network = d.graph.network_config() != nullptr;
  runtime::DependencyCounter& counter = *d.exec.dependency_counter;
  for (std::size_t i = 0; i < assigned_slots.size(); ++i) {
    const std::uint64_t s = assigned_slots[i];
    if (s >= d.settings.slots) [[unlikely]]
      fatal("candidate slot {} beyond the {} slots", s, d.settings.slots);
    if (((mask >> s) & 1u) == 0) continue;
    runtime::SlotCounters& c = sd.counters[s];
    if (c.needs_check.exchange(0, std::memory_order_acq_rel) == 0) continue;
    if (!counters_zero(c)) continue;
    if (!counter.try_complete_slot(s)) continue;
    if (!counters_zero(c)) {
      counter.unmark_slot_completed(s);
      continue;
    }
    if (network) mark_stream_completed(d, s);
    debug::print_debug("Thread {} -- Completed iteration at slot {}", thread.thread_index, s);
    sd.generation[s].value.fetch_add(1, std::memory_order_acq_rel);
    sd.cond_settled.clear_slot(s);
    sd.packet_complete[s].store(0, std::memory_order_release);
    sd.packet_count[s].store(0, std::memory_order_release);
    const std::uint64_t total_tasks = d.graph_cache.total_tasks_per_stream;
    const std::uint64_t total_cond = d.graph_cache.total_cond_tasks_per_stream;
    c.pending_tasks.store(total_tasks, std::memory_order_release);
    c.pending_cond_tasks.store(total_cond, std::memory_order_release);
    c.needs_check.store(0, std::memory_order_release);
    debug::print_debug("RESET slot {} counters: slot_pending_tasks={}, slot_pending_cond_tasks={}",
                       s, total_tasks, total_cond);
    counter.unmark_slot_completed(s);
    debug::print_debug("Cleared all state for slot {} before spawning new stream", s);
    const slot_management::CompletionOutcome outcome =
        slot_management::process_slot_completion(rt, s);
    release_slot(d, s);
    assignments_changed = true;
    if (d.settings.slot_priority) hand_over(rt, thread, s);
    if (!network && outcome.next_stream) restart(rt, thread, s, *outcome.next_stream);
  }
}

}  // namespace korva::slot_lifecycle
