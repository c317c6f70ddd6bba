// Slot recycling: `check_slots` finds the slots whose stream is complete (every task and
// condition task counted down and no thread applying completions for the slot), resets them,
// releases them from their stream and then either hands the turn to the earliest-assigned
// Buffering slot (slot priority), restarts the slot with the next stream id (no network
// configuration), or leaves it free for packet admission. Resolution threads call it from
// their loop, several at once; each passes its own cached slot list and change flag.
//
// The common path takes no lock: the slot list is cached per thread, and a slot is examined
// only after something swapped its `needs_check` from 1. Completion happens once per stream:
// the swap lets one thread examine a mark, and the dependency counter's completed bit lets one
// claimant through. Locks: `assignments`, `slot_states`, `buffered_packets`, in that order,
// released in reverse before any timing call, dispatch or batch.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/batch_driver.hpp"
#include "runtime/korva_rt.hpp"

namespace korva::slot_lifecycle {

// Examines every slot of `assigned_slots` (rebuilt from `assignments` when
// `assignments_changed` is set or the list is empty) and recycles the completed ones.
void check_slots(const runtime::KorvaRt& rt, const runtime::ResolutionThreadCtx& thread,
                 std::vector<std::uint64_t>& assigned_slots, bool& assignments_changed);

}  // namespace korva::slot_lifecycle
