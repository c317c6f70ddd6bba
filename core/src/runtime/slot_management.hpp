// Slot assignment and the completion bookkeeping of a slot. A stream runs in one of the
// runtime's slots; `assign_stream_to_available_slot` finds the slot a stream holds or gives it
// a free one, `initial_nodes` builds the first task records of freshly started slots, and
// `process_slot_completion` closes a completed slot's timing, counts the stream and decides
// whether another stream may follow. Callers: packet admission (every packet), the resolution
// thread's initial assignment, and slot recycling (`slot_lifecycle::check_slots`).
//
// Locks: `assignments` before `slot_states`, released in reverse. The look-up of a stream that
// holds a slot (the per-packet path) takes only the shared lock of `assignments`; the write
// lock is taken to append after the look-up has been repeated under it.
//
// Generations: a slot made Active gets its generation raised (acq_rel) under the `slot_states`
// write lock before its Active bit is set (release); the raised generation is returned with
// the slot so that its initial tasks carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "graph/graph.hpp"
#include "runtime/korva_rt.hpp"
#include "task/node_info.hpp"

namespace korva::slot_management {

inline constexpr std::string_view kTarget = "korva_core::runtime::slot_management";

// A slot a stream holds. `newly_active`: this call moved it from Inactive to Active.
// `generation`: the low 32 bits of the slot's generation as this call left it.
struct Assignment {
  std::uint64_t slot = 0;
  bool newly_active = false;
  std::uint32_t generation = 0;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// The slot `stream` holds, or a free one it now holds, or nothing when no slot is free.
// Without slot priority any free slot becomes Active at once (slots run in parallel); with
// it, only slot `last_assigned` does and the others become Buffering.
std::optional<Assignment> assign_stream_to_available_slot(const runtime::KorvaRt& rt,
                                                          std::uint64_t stream);

// A slot whose initial tasks are wanted, with the generation they are made for.
struct SlotTurn {
  std::uint64_t slot = 0;
  std::uint32_t generation = 0;
};

// The records of every instance of every initial node for each slot of `slots`, in slot
// order, then initial-node order, then instance order (count 1, source index 0, not post).
// An initial node id beyond the graph's nodes is a fatal error.
std::vector<task::NodeInfo> initial_nodes(const graph::Graph& graph,
                                             std::vector<SlotTurn> slots);
// The same, appended to `out`.
void initial_nodes_into(std::vector<task::NodeInfo>& out, const graph::Graph& graph,
                        std::span<const SlotTurn> slots);

// What completion decided for a slot.
struct CompletionOutcome {
  std::uint64_t completed = 0;  // streams completed, this one included
  std::uint64_t active = 0;     // other slots Active or Buffering
  std::uint64_t total = 0;      // completed + active
  // Without a network configuration: the stream id the slot restarts with, when one below
  // `max_streams` was left to claim.
  std::optional<std::uint64_t> next_stream;
};

// Closes the slot's timing (a failure is a WARN), counts the completed stream, and clears the
// slot's result cells when another stream may use them: always with a network configuration,
// else when a next stream id was claimed.
CompletionOutcome process_slot_completion(const runtime::KorvaRt& rt, std::uint64_t slot);

// Claims the next stream id below `max_streams` from the started-streams counter (CAS).
std::optional<std::uint64_t> claim_next_stream(const runtime::SharedData& data) noexcept;

}  // namespace korva::slot_management
