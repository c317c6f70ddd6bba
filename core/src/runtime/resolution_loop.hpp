// The body of every "resolution-{}" thread: the runtime's coordinator. Iteration after
// iteration it takes the packets the receivers queued (packet intake), takes the completions
// the workers queued, drops the stale ones, hands the rest to the resolution strategy as one
// batch and runs the slot check that completes and recycles slots. It ends when the shutdown
// flag is set or when `max_streams` streams are complete. Before its first iteration thread 0
// gives the first streams their slots and dispatches their initial tasks. Started by
// runtime/threading; all resolution threads share the packet channel, the completion queue and
// every slot, and the loop adds no lock of its own (slot recycling and batch resolution keep
// two threads from completing one slot).
//
// The loop never sleeps and never blocks on its sources; its lists keep their capacity across
// iterations, so an iteration allocates nothing once they have grown.
//
// `initial_prep_claimed`: 0 at build, 1 once thread 0 claimed the preparation (acq_rel CAS),
// 2 once it finished (release store). Threads 1 and up take no packet and no completion before
// they see 2 (acquire): an admission that raced the preparation would give a stream's slot its
// initial tasks a second time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/korva_rt.hpp"
#include "task/node_info.hpp"

namespace korva::resolution_loop {

inline constexpr std::string_view kTarget = "korva_core::runtime::resolution_loop";

inline constexpr std::uint64_t kPrepClaimed = 1;
inline constexpr std::uint64_t kPrepDone = 2;

// Upper bound of the completion list's up-front reservation (records, 64 bytes each): a
// `batching_size` beyond it still works, the list then grows on demand.
inline constexpr std::uint64_t kMaxCompletionReserve = 4096;

// The packet list's up-front reservation: one stream's packets per slot, at most this many. A
// drain that finds more grows the list once; it keeps its capacity afterwards.
inline constexpr std::uint64_t kMaxPacketReserve = 4096;

// One completion intake over `poll` (takes one record without waiting, or nothing), with
// `batching_size` b and `spin_iterations` k: `out` is emptied, then up to b plain polls stop at
// the first empty one; when they took nothing (or b is 0), up to max(k, 1) polls, each after a
// spin hint, and the first record they take is followed by plain polls until one is empty or
// `out` holds b records (b = 0: no bound). Never blocks. With b = 0 and k = 0 it still makes
// one spin poll, so completions are never left on the queue for ever.
template <class Poll>
void take_completions(Poll&& poll, std::vector<task::NodeInfo>& out, std::uint64_t batching_size,
                      std::uint32_t spin_iterations, void (*spin_hint)() noexcept) {
  out.clear();
  for (std::uint64_t i = 0; i < batching_size; ++i) {
    std::optional<task::NodeInfo> r = poll();
    if (!r) break;
    out.push_back(*r);
  }
  if (!out.empty()) return;
  const std::uint32_t rounds = spin_iterations == 0 && batching_size == 0 ? 1 : spin_iterations;
  for (std::uint32_t i = 0; i < rounds; ++i) {
    spin_hint();
    std::optional<task::NodeInfo> r = poll();
    if (!r) continue;
    out.push_back(*r);
    while (batching_size == 0 || out.size() < batching_size) {
      std::optional<task::NodeInfo> more = poll();
      if (!more) break;
      out.push_back(*more);
    }
    return;
  }
}

// The thread's loop: returns after one of its four exit events. `core`: the thread's core
// (`system_core_start` + thread index); `timing_slot`: `slots` + thread index.
void resolution(runtime::KorvaRt rt, std::uint64_t core, std::uint64_t thread_index,
                std::uint64_t timing_slot);

}  // namespace korva::resolution_loop
