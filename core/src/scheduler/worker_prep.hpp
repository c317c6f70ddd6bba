// Per-thread set-up that every pool worker runs as it starts, before its first task. Layers
// above the scheduler register what their hot paths keep per thread (scratch lists, recycler
// caches), so that a worker that takes its first task long after a run has warmed up still
// allocates nothing: with the pool's sleep rules a worker can stay parked through a warm-up
// and be woken only when the host's load spikes, and A8's packet row then counted its
// scratch lists, its recycler cache's registration and the C library's hand-over records of
// its thread-locals, 8-9 allocations per late worker.
//
// `add` is meant for namespace-scope initialisers (static initialisation, before any thread
// of the process starts), `run` for the pool's start handler. The slots are claimed with a
// relaxed fetch-and-add and written before `add` returns; threads started later see them
// through the thread start's happens-before.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>

#include "support/fatal.hpp"

namespace korva::worker_prep {

using Prepare = void (*)() noexcept;

inline constexpr std::size_t kMaxPreparers = 8;

namespace detail {
inline constinit std::array<Prepare, kMaxPreparers> g_preparers{};
inline constinit std::atomic<std::size_t> g_count{0};
}  // namespace detail

// Registers `prepare`; returns true so that it can initialise a namespace-scope constant.
inline bool add(Prepare prepare) {
  const std::size_t at = detail::g_count.fetch_add(1, std::memory_order_relaxed);
  if (at >= kMaxPreparers) fatal("more than {} worker preparers", kMaxPreparers);
  detail::g_preparers[at] = prepare;
  return true;
}

// Runs every registered preparer on the calling thread.
inline void run() noexcept {
  const std::size_t n = std::min(detail::g_count.load(std::memory_order_relaxed), kMaxPreparers);
  for (std::size_t i = 0; i < n; ++i) detail::g_preparers[i]();
}

}  // namespace korva::worker_prep
