/*
 * Places streams in slots and settles the books when a slot's stream is done. A look-up under a
 * shared lock answers a stream that already has a slot; a miss goes on to the exclusive lock,
 * where the stream is recorded and the slot becomes Active or Buffering. The generation returned
 * with the slot goes into `SlotTurn`, from which the initial task records are built. On completion
 * the timing is closed, the other busy slots are counted, and a new stream id may be claimed from
 * a shared atomic counter. The caller acts on the returned outcome: the completed slot's state and
 * its entry in `assignments` are not changed here.
 */
#include "runtime/slot_management.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "support/debug.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "time_buffer/manager.hpp"

namespace korva::slot_management {

using runtime::SharedData;
using runtime::SlotState;
using runtime::StreamAssignment;

namespace {

// Drops the upper half, so the result wraps: a generation of 2^32 + 5 gives 5. Compare such values
// for equality, not for order.
std::uint32_t low32(std::uint64_t g) noexcept { return static_cast<std::uint32_t>(g); }

// The slot `stream` holds in `list`, if any.
const StreamAssignment* find_stream(const std::vector<StreamAssignment>& list,
                                    std::uint64_t stream) noexcept {
  for (const StreamAssignment& e : list) {
    // The pointer leads into the vector itself, so it is good only while the caller holds the lock
    // and before the next `push_back`.
    if (e.stream == stream) return &e;
  }
  return nullptr;
}

// Guards the indexing of the per-slot arrays. With 4 slots, 3 passes and 4 is fatal.
void check_slot(const SharedData& d, std::uint64_t slot) {
  if (slot >= d.settings.slots) [[unlikely]]
    fatal("slot {} beyond the {} slots", slot, d.settings.slots);
}

// Makes `slot` Active for `stream`; `assignments` and `slot_states` are write-locked by the
// caller. Returns the raised generation.
std::uint32_t activate(SharedData& d, std::vector<SlotState>& states,
                       std::vector<StreamAssignment>& list, std::uint64_t slot,
                       std::uint64_t stream) {
  runtime::SlotData& sd = d.slot_data;
  // `fetch_add` returns the value before the addition, hence the second `+ 1`: a generation of 6
  // becomes 7, and 7 is returned.
  const std::uint64_t gen = sd.generation[slot].value.fetch_add(1, std::memory_order_acq_rel) + 1;
  states[slot] = SlotState::Active;
  // Slot 2 sets bit 0b100 and leaves the other bits alone. A thread that sees the bit through an
  // acquire load also sees the generation raised above.
  sd.active_bitmap->value.fetch_or(std::uint64_t{1} << slot, std::memory_order_release);
  sd.counters[slot].needs_check.store(1, std::memory_order_release);
  list.push_back(StreamAssignment{stream, slot});
  sd.stream_id[slot].store(stream, std::memory_order_relaxed);
  return low32(gen);
}

}  // namespace

std::optional<Assignment> assign_stream_to_available_slot(const runtime::KorvaRt& rt,
                                                          std::uint64_t stream) {
  SharedData& d = *rt;
  runtime::SlotData& sd = d.slot_data;
  {
    // This lock ends with its block. A shared lock cannot be upgraded, so it must be gone before
    // the same thread asks for the exclusive one.
    std::shared_lock read(sd.assignments->lock);
    if (const StreamAssignment* e = find_stream(sd.assignments->value, stream)) {
      return Assignment{e->slot, false, d.generation_of(e->slot)};
    }
  }
  std::unique_lock assignments(sd.assignments->lock);
  std::vector<StreamAssignment>& list = sd.assignments->value;
  // Two threads may both miss the same new stream above. The second to get the exclusive lock
  // finds the first one's entry here instead of taking another slot.
  if (const StreamAssignment* e = find_stream(list, stream)) {
    return Assignment{e->slot, false, d.generation_of(e->slot)};
  }
  const std::uint64_t last = sd.last_assigned->value.load(std::memory_order_acquire);
  check_slot(d, last);
  std::unique_lock states_lock(sd.slot_states->lock);
  std::vector<SlotState>& states = sd.slot_states->value;
  time_buffer::TimeBufferManager* timing = d.telemetry.timing.get();
  // The last assigned slot is tried first and becomes Active whatever `slot_priority` says;
  // `last_assigned` then needs no update.
  if (states[last] == SlotState::Inactive) {
    const std::uint32_t gen = activate(d, states, list, last, stream);
    debug::print_debug("Assigned stream {} to slot {} (Inactive) -> Active (last assigned)", stream,
                       last);
    // `states_lock` stays held until the return, so the timing has started before another thread
    // can lock the slot states.
    assignments.unlock();
    if (timing != nullptr) timing->start_slot_processing(last);
    return Assignment{last, true, gen};
  }
  const std::uint64_t n = d.settings.slots;
  // Visits every slot but `last` once, wrapping at the end: with n = 4 and last = 3 the order is
  // 0, 1, 2. With one slot the loop does not run.
  for (std::uint64_t k = 1; k < n; ++k) {
    const std::uint64_t c = (last + k) % n;
    if (states[c] != SlotState::Inactive) continue;
    sd.last_assigned->value.store(c, std::memory_order_release);
    if (!d.settings.slot_priority) {
      // Slots run side by side: a free slot starts its stream at once.
      const std::uint32_t gen = activate(d, states, list, c, stream);
      debug::print_debug("Assigned stream {} to slot {} (Inactive) -> Active", stream, c);
      assignments.unlock();
      if (timing != nullptr) timing->start_slot_processing(c);
      return Assignment{c, true, gen};
    }
    // A Buffering slot keeps its old generation, gets no Active bit and no `needs_check` mark;
    // those belong to activation.
    states[c] = SlotState::Buffering;
    list.push_back(StreamAssignment{stream, c});
    sd.stream_id[c].store(stream, std::memory_order_relaxed);
    debug::print_debug("Assigned stream {} to slot {} (Inactive) -> Buffering", stream, c);
    assignments.unlock();
    if (timing != nullptr) timing->start_slot_processing(c);
    return Assignment{c, false, d.generation_of(c)};
  }
  states_lock.unlock();
  assignments.unlock();
  return std::nullopt;
}

void initial_nodes_into(std::vector<task::NodeInfo>& out, const graph::Graph& graph,
                        std::span<const SlotTurn> slots) {
  const auto& nodes = graph.nodes();
  for (const SlotTurn& turn : slots) {
    for (const std::uint16_t id : graph.initial_nodes()) {
      if (id >= nodes.size()) [[unlikely]]
        fatal("initial node {} beyond the {} nodes", id, nodes.size());
      const std::uint64_t factor = nodes[id].factor;
      // A node with factor 0 adds no records, even though it is an initial node.
      for (std::uint64_t i = 0; i < factor; ++i) {
        task::NodeInfo t;
        t.slot = turn.slot;
        t.index = i;
        t.count = 1;
        t.source_index = 0;
        t.generation = turn.generation;
        t.node = id;
        t.is_post = false;
        out.push_back(t);
      }
    }
  }
}

std::vector<task::NodeInfo> initial_nodes(const graph::Graph& graph,
                                             std::vector<SlotTurn> slots) {
  std::vector<task::NodeInfo> out;
  initial_nodes_into(out, graph, slots);
  return out;
}

std::optional<std::uint64_t> claim_next_stream(const SharedData& d) noexcept {
  std::atomic<std::uint64_t>& started = d.slot_data.streams_started->value;
  std::uint64_t next = started.load(std::memory_order_acquire);
  while (next < d.settings.max_streams) {
    // A failed exchange loads the current count into `next`, and the loop tests the limit again. A
    // plain `fetch_add` would push the counter past the limit. From 2 with a limit of 4, the calls
    // give 2, 3, then nothing.
    if (started.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      return next;
    }
  }
  return std::nullopt;
}

CompletionOutcome process_slot_completion(const runtime::KorvaRt& rt, std::uint64_t slot) {
  SharedData& d = *rt;
  runtime::SlotData& sd = d.slot_data;
  check_slot(d, slot);
  if (const time_buffer::TimeBufferManager* timing = d.telemetry.timing.get()) {
    // The statistics are not wanted here: the finish that returns no copy of them.
    if (auto done = timing->finish_slot(slot); !done) {
      log::warn(kTarget, "Failed to finish slot {} timing: {}", slot, done.error());
    }
  }
  CompletionOutcome out;
  {
    std::shared_lock states_lock(sd.slot_states->lock);
    const std::vector<SlotState>& states = sd.slot_states->value;
    for (std::uint64_t s = 0; s < states.size(); ++s) {
      // The completed slot may still be marked Active, so it is left out; it would otherwise count
      // both as active and as completed.
      if (s != slot && states[s] != SlotState::Inactive) ++out.active;
    }
  }
  out.completed = d.telemetry.streams_completed->fetch_add(1, std::memory_order_acq_rel) + 1;
  out.total = out.active + out.completed;
  const std::uint64_t max = d.settings.max_streams;
  const bool network = d.graph.network_config() != nullptr;
  bool starting_new = false;
  if (network) {
    // Each busy slot is counted as a completion to come. With a limit of 4, 2 completed and 1
    // active make 3, so another stream may start; 3 and 1 make 4, so none may.
    starting_new = out.total < max;
  } else {
    // Ids are claimed from one counter, so restarts on several threads stay distinct and
    // never pass `max_streams`.
    out.next_stream = claim_next_stream(d);
    starting_new = out.next_stream.has_value();
  }
  if (starting_new) {
    log::info(kTarget,
              {{"slot", slot},
               {"completed", out.completed},
               {"active", out.active},
               {"total", out.total},
               {"max", max}},
              "slot completed stream, starting new");
  } else {
    log::info(kTarget,
              {{"slot", slot}, {"max", max}, {"completed", out.completed}, {"active", out.active}},
              "slot completed, max streams reached");
  }
  // With a network configuration any later stream may take the slot: its cells must not
  // show this stream's results.
  if (starting_new || network) d.exec.result_map->reinit_slot(slot);
  return out;
}

}  // namespace korva::slot_management
