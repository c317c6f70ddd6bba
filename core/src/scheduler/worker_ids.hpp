// The calling thread's identity as the schedulers and the runtime see it. Every thread
// starts with both values all ones (`kNoWorker`: not a scheduler worker). A scheduler
// worker sets `WORKER_ID` to the core it is pinned to and `WORKER_INDEX` to its worker
// index; resolution threads set `WORKER_ID` to the number the runtime gives them. Task
// execution and task records read `WORKER_ID` on the thread that runs the task.
//
// Plain thread-locals, each written and read only by its own thread: no atomics needed.
// Both are constant-initialised, so an access is one TLS-relative load with no guard.
#pragma once

#include <cstdint>
#include <limits>

namespace korva::worker_ids {

inline constexpr std::uint64_t kNoWorker = std::numeric_limits<std::uint64_t>::max();

extern constinit thread_local std::uint64_t WORKER_ID;
extern constinit thread_local std::uint64_t WORKER_INDEX;

inline std::uint64_t worker_id() noexcept { return WORKER_ID; }
inline std::uint64_t worker_index() noexcept { return WORKER_INDEX; }
inline void set_worker_id(std::uint64_t id) noexcept { WORKER_ID = id; }
inline void set_worker_index(std::uint64_t index) noexcept { WORKER_INDEX = index; }
inline bool is_worker() noexcept { return WORKER_INDEX != kNoWorker; }

}  // namespace korva::worker_ids
