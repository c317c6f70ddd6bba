// The one division of the machine's cores among the main thread, the resolution ("system")
// threads, the receiver threads and the scheduler's workers, and the one way a thread binds
// itself to a core. Each scheduler divides the cores once when it is created and reports
// the result; the front end pins the main thread to the reported main core, and resolution
// and receiver threads pin themselves inside the same division.
//
// Core numbers are logical: core k is the k-th CPU (ascending) of the set the process was
// allowed at start, so every pin stays inside a `taskset` or container CPU set. Without a
// restriction this is the system's own numbering. The start-up set is read once, before
// any thread can have pinned itself: on first use of this module and, explicitly, by
// `capture_startup_affinity()`, which the front end calls first thing in `main`; a static
// initialiser of this module also calls it when the module is linked in.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva::core_alloc {

// A core number as this system counts them (0 is the first core of the start-up set).
struct CoreId {
  std::uint64_t id = 0;

  // "CoreId { id: 3 }"; the alternate form prints one item per line.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const CoreId&, const CoreId&) = default;
  friend auto operator<=>(const CoreId&, const CoreId&) = default;
};

// "None" or "Some(CoreId { id: 3 })", as the main core is logged (field `main_core`).
std::string debug(const std::optional<CoreId>& core, bool alternate = false);

// The division made by `allocate_cores`. The system, receiver and worker ranges follow one
// another without gap or overlap in that order; a present `main_core` is the core just
// before `system_core_start`; every used core is below `core_ids.size()`.
struct CoreAllocation {
  std::vector<std::uint64_t> core_ids;  // 0 .. available - 1, ascending
  std::uint64_t system_threads = 0;
  std::uint64_t system_core_start = 0;  // system thread i runs on system_core_start + i
  std::uint64_t receiver_threads = 0;
  std::uint64_t receiver_core_start = 0;
  std::uint64_t worker_threads = 0;
  std::uint64_t worker_core_start = 0;  // worker i runs on core_ids[worker_core_start + i]
  std::optional<CoreId> main_core;

  friend bool operator==(const CoreAllocation&, const CoreAllocation&) = default;
};

// Divides `processors` cores (0 counts as 1). Fewer than 2 is the fatal error "Insufficient
// cores: ..."; an offset that does not fit and over-subscription are repaired and logged as
// WARN events (target `korva_core::core_alloc`). Pure apart from those events.
CoreAllocation allocate_cores_for(std::uint64_t processors, std::uint64_t core_offset,
                                  std::uint64_t system_threads, std::uint64_t receiver_threads,
                                  std::uint64_t worker_threads);

// `allocate_cores_for` with `processor_count()`.
CoreAllocation allocate_cores(std::uint64_t core_offset, std::uint64_t system_threads,
                              std::uint64_t receiver_threads, std::uint64_t worker_threads);

// The INFO event both schedulers log for their division: `message` under `target`, with the
// fields available_cores, system_threads, system_core_start, receiver_threads,
// receiver_core_start, worker_threads, worker_core_start and main_core, in that order.
void log_allocation(std::string_view target, std::string_view message, const CoreAllocation& alloc);

// The cores of the division's worker threads (worker i on core_ids[worker_core_start + i]),
// sorted and distinct: the cores that the workers pin to and report as `WORKER_ID`.
std::vector<std::uint64_t> worker_cores(const CoreAllocation& alloc);

// Number of usable processors: the size of the start-up CPU set; when that cannot be read,
// `sysconf(_SC_NPROCESSORS_CONF)`, and 1 when that fails too. Never 0.
std::uint64_t processor_count() noexcept;

// The operating system's CPU number of core `core`, or nothing when the core lies outside
// the start-up set.
std::optional<std::uint64_t> cpu_of_core(std::uint64_t core) noexcept;

// Binds the calling thread (only the calling thread) to core `core`. False when the core
// lies outside the start-up set or the system refuses; the thread then stays as it was.
bool pin_to_core(std::uint64_t core) noexcept;

// Gives the calling thread the start-up CPU set again. Threads that the system does not pin
// (timing controller, collector, state-dump watcher) call it first thing, since a new
// thread inherits its creator's mask, which may be a single pinned core. False when the
// start-up set is unknown or the system refuses.
bool restore_startup_affinity() noexcept;

// Reads the process's CPU set once and keeps it as the start-up set; later calls do
// nothing. Call it before any thread of the process pins itself.
void capture_startup_affinity() noexcept;

}  // namespace korva::core_alloc
