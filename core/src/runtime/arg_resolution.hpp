// Argument resolution: turns a node's argument descriptions, or its compiled argument template,
// into the values its function receives for one instance, reading predecessor results from
// the result map and waiting for the ones not stored yet. Condition evaluation, packet
// admission (the index function) and the post-node run call `collect_arg_result` per
// argument; task execution fills templates with `fill_template`.
//
// Predecessor targets. Every target instance is `graph_struct::find_pred_index` of the
// consumer's position and the offset, so it lies in [0, f) for a predecessor of f instances:
// with groups the position is (i / g) x s, where g is the consumer's group size and s the
// stride (the predecessor's group size, else the stride table's entry, else f). A target
// outside the predecessor would name no cell and its wait would never end.
//
// Waiting (`spin_wait_for_result`): spin with the pause hint, yield, then park for
// `spin_wait_park_ns`, re-reading the cell between steps; the spin and yield limits count the
// same attempts (defaults: attempts 1-63 spin, 64-255 yield, then park). The wait ends with
// the value, or with no value and the caller's stale flag set when the runtime shuts down or,
// with a watch, when the watched slot's generation moves on (also with a single slot: an old
// task must not write the next stream's cells).
//
// Giving back: a wait on a worker whose task was made ready before all of its inputs were
// stored can hold the worker while those inputs sit queued behind it (one worker, a one-to-one
// join of two initial nodes). With a give-back flag the wait ends without a value and sets the
// flag when it reaches its park phase instead of parking; the task's caller re-queues it.
// Waits on other threads (resolution threads, the post-node run) keep parking.
//
// Park hook: a thread may put a `ParkHook` in place of the park step of its parking waits
// (those without give-back). Batch resolution installs one for the length of a batch, which
// dispatches the records the batch holds before a condition's wait sleeps; the interleaving
// harness, which plays every thread one at a time, installs one on its resolution threads so
// that a waiting batch hands control back to the harness instead of sleeping; tests count a
// wait's parks with it. The check costs one thread-local load per wait.
//
// Lock-free: result cells are read through the map's protocol, the shutdown flag and the
// slot generation are loaded with acquire; settings and graph are read-only during the run.
// A value is copied out of the map and stays valid whatever later happens to its cell.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <sched.h>

#include "graph/graph_struct.hpp"
#include "graph/node_cache.hpp"
#include "korva/types/cm_types.hpp"
#include "runtime/shared_data.hpp"
#include "support/fatal.hpp"
#include "support/parker.hpp"
#include "task/node_info.hpp"

namespace korva::arg_resolution {

// The slot whose generation a wait watches and the generation (low 32 bits) its task carries.
struct Watch {
  std::uint64_t slot = 0;
  std::uint32_t generation = 0;
};

// The waiting budget of the settings: `spin_wait_spin_iters` - 1 spins, then yields up to
// attempt `spin_wait_yield_iters` - 1, then parks of `spin_wait_park_ns` (limits clamped at 0).
parker::WaitBudget wait_budget(const runtime::RuntimeSettings& s) noexcept;

// The calling thread's parker for result waits (nothing unparks it: every park is timed).
parker::Parker& wait_parker() noexcept;

// The value of the cell that `key` names (slot, node, index), waiting until it is stored.
// With a watch, a generation change ends the wait too. A watched slot beyond the slots is a
// fatal error.
// With `stop`, the wait also ends without a value (and `stale` untouched) once `*stop` is set,
// which only the steps can do.
template <class Steps>
std::optional<CmTypes> spin_wait_for_result(const runtime::SharedData& rt,
                                            const task::NodeInfo& key, std::optional<Watch> watch,
                                            bool& stale, Steps&& steps,
                                            const bool* stop = nullptr) {
  const runtime::LockFreeResultMap& map = *rt.exec.result_map;
  std::optional<CmTypes> out = map.get(key);
  if (out) return out;
  if (watch && watch->slot >= rt.slot_data.generation.size()) [[unlikely]]
    fatal("watched slot {} beyond the {} slots", watch->slot, rt.slot_data.generation.size());
  const std::atomic<bool>& shutdown = *rt.shutdown;
  parker::wait_until(
      wait_parker(), wait_budget(rt.settings),
      [&] {
        if ((out = map.get(key))) return true;
        if (shutdown.load(std::memory_order_acquire) ||
            (watch && rt.generation_of(watch->slot) != watch->generation)) {
          stale = true;
          return true;
        }
        return stop != nullptr && *stop;
      },
      steps);
  return out;
}

std::optional<CmTypes> spin_wait_for_result(const runtime::SharedData& rt,
                                            const task::NodeInfo& key, std::optional<Watch> watch,
                                            bool& stale);

// Stands in for the park step of the calling thread's parking waits; `park` returns when the
// waiter is to look at its cell again.
class ParkHook {
 public:
  virtual void park() = 0;

 protected:
  ~ParkHook() = default;
};

// Puts `hook` (nullptr: none) in place of the calling thread's park step; returns the hook it
// replaces.
ParkHook* set_park_hook(ParkHook* hook) noexcept;

// The steps of a wait that gives back at its park phase: the first park sets `reached` and
// returns at once (the wait then ends through its `stop`).
struct GiveBackSteps {
  bool& reached;
  void relax() const noexcept { parker::cpu_relax(); }
  void yield() const noexcept { ::sched_yield(); }
  void park(parker::Parker&, std::chrono::nanoseconds) const noexcept { reached = true; }
};

// Appends the values of `arg` for instance `index` of node `node` (whose factor the caller
// states as `factor`; 0 turns the one-per-instance rule off) to `out`, in order; returns false
// and leaves `out` as it was when the argument yields no value. Predecessor waits use `watch`.
bool collect_arg_result_into(std::vector<CmTypes>& out, const graph_struct::Arg& arg,
                             std::uint16_t node, std::uint64_t index, std::uint64_t factor,
                             std::uint64_t slot, std::uint64_t source_index,
                             const runtime::SharedData& rt, bool& stale,
                             std::optional<Watch> watch = std::nullopt);

// The same as an owned list, or nothing.
std::optional<std::vector<CmTypes>> collect_arg_result(const graph_struct::Arg& arg,
                                                       std::uint16_t node, std::uint64_t index,
                                                       std::uint64_t factor, std::uint64_t slot,
                                                       std::uint64_t source_index,
                                                       const runtime::SharedData& rt, bool& stale,
                                                       std::optional<Watch> watch = std::nullopt);

// Fills `values`, which holds a copy of `t.values` (fresh, or a per-thread copy that earlier
// tasks of the node filled), for instance `index` of a task of `slot` made ready by
// `source_index`. A predecessor argument of k >= 2 offsets replaces its one entry by its k
// values. Returns false (the task is abandoned) when the stale flag is set at the end. With
// `gave_back`, a wait that reaches its park phase sets `*gave_back` and the fill returns false
// at once, `values` keeping its size (the task is re-queued and fills again when it runs).
bool fill_template(const node_cache::ArgCacheEntry& t, std::vector<CmTypes>& values,
                   std::uint64_t index, std::uint64_t slot, std::uint64_t source_index,
                   const runtime::SharedData& rt, bool& stale,
                   std::optional<Watch> watch = std::nullopt, bool* gave_back = nullptr);

}  // namespace korva::arg_resolution
