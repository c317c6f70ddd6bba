/*
 * Turns requested thread counts into consecutive core ranges and binds threads to cores. The CPU
 * set allowed at start is read once through `startup_set()` and never changes afterwards;
 * `processor_count`, `cpu_of_core`, `pin_to_core` and `restore_startup_affinity` all answer from
 * it, so they agree on what core k means. `allocate_cores` feeds that count into
 * `allocate_cores_for`, which does the arithmetic without touching a thread's affinity; pinning is
 * a separate call made by the thread concerned. The set has to be captured before a thread pins
 * itself, or a narrowed mask would be taken for the whole allowance.
 */
#include "scheduler/core_alloc.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::core_alloc {
namespace {

constexpr std::string_view kTarget = "korva_core::core_alloc";
using u128 = unsigned __int128;

// The CPU set the process was allowed at start.
struct StartupSet {
  // False means the mask could not be read; callers then fall back to the configured processor
  // count or give up.
  bool known = false;
  std::vector<std::uint64_t> cpus;  // ascending CPU numbers
};

StartupSet read_startup_set() noexcept {
  StartupSet result;
  // The kernel refuses a set smaller than its own CPU count with EINVAL; grow until it fits.
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return result;
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      // An exception leaving this `noexcept` function would end the process, so a failed vector
      // allocation is turned into an unknown set and `CPU_FREE` below still runs.
      try {
        std::size_t count = static_cast<std::size_t>(CPU_COUNT_S(size, set));
        result.cpus.reserve(count);
        for (std::size_t cpu = 0; cpu < cpus && result.cpus.size() < count; ++cpu) {
          if (CPU_ISSET_S(cpu, size, set)) result.cpus.push_back(cpu);
        }
        result.known = !result.cpus.empty();
      } catch (...) {
        result = StartupSet{};
      }
      CPU_FREE(set);
      return result;
    }
    // Saved first, because `CPU_FREE` may overwrite `errno`.
    int error = errno;
    CPU_FREE(set);
    // A larger set only cures EINVAL; other errors leave the set unknown at once.
    if (error != EINVAL) return result;
  }
  return result;
}

// Never destroyed: pool threads that were released without being joined may still pin
// themselves while static destructors run at the end of a process that does not `_exit`.
const StartupSet& startup_set() noexcept {
  static const StartupSet* const set = new StartupSet(read_startup_set());
  return *set;
}

// Runs before `main` whenever this module is linked in, so the set is read before any
// thread exists even if the front end's explicit call moves.
[[maybe_unused]] const bool kStartupCaptured = (capture_startup_affinity(), true);

std::uint64_t configured_processors() noexcept {
  long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  return configured < 1 ? 1 : static_cast<std::uint64_t>(configured);
}

// Applies the CPU numbers `cpus` to the calling thread.
template <class Cpus>
bool set_thread_cpus(const Cpus& cpus) noexcept {
  if (cpus.empty()) return false;
  std::uint64_t highest = *std::max_element(cpus.begin(), cpus.end());
  std::size_t count = static_cast<std::size_t>(highest) + 1;
  cpu_set_t* set = CPU_ALLOC(count);
  if (set == nullptr) return false;
  std::size_t size = CPU_ALLOC_SIZE(count);
  CPU_ZERO_S(size, set);
  for (std::uint64_t cpu : cpus) CPU_SET_S(static_cast<std::size_t>(cpu), size, set);
  int rc = ::pthread_setaffinity_np(::pthread_self(), size, set);
  CPU_FREE(set);
  // The pthread call returns its error number instead of setting `errno`, so 0 is the only
  // success.
  return rc == 0;
}

// Logs a count as a number while it fits 64 bits and as decimal text beyond that, for example
// 18446744073709551617 for UINT64_MAX + 1 + 1.
template <class T>
log::Field count_field(std::string_view name, T value) {
  if (value <= std::numeric_limits<std::uint64_t>::max()) {
    return log::Field(name, static_cast<std::uint64_t>(value));
  }
  return log::Field(name, log::Display{fmt::format("{}", value)});
}

}  // namespace

std::string CoreId::debug(bool alternate) const {
  if (alternate) return fmt::format("CoreId {{\n    id: {},\n}}", id);
  return fmt::format("CoreId {{ id: {} }}", id);
}

std::string debug(const std::optional<CoreId>& core, bool alternate) {
  if (!core) return "None";
  if (alternate) return fmt::format("Some(\n    CoreId {{\n        id: {},\n    }},\n)", core->id);
  return fmt::format("Some({})", core->debug());
}

void capture_startup_affinity() noexcept { (void)startup_set(); }

std::uint64_t processor_count() noexcept {
  const StartupSet& set = startup_set();
  if (set.known) return set.cpus.size();
  return configured_processors();
}

std::optional<std::uint64_t> cpu_of_core(std::uint64_t core) noexcept {
  const StartupSet& set = startup_set();
  if (set.known) {
    if (core >= set.cpus.size()) return std::nullopt;
    return set.cpus[static_cast<std::size_t>(core)];
  }
  if (core >= configured_processors()) return std::nullopt;
  return core;
}

bool pin_to_core(std::uint64_t core) noexcept {
  std::optional<std::uint64_t> cpu = cpu_of_core(core);
  // Stopping here also keeps a number such as UINT64_MAX out of `set_thread_cpus`, where highest +
  // 1 would wrap to 0.
  if (!cpu) return false;
  std::array<std::uint64_t, 1> one{*cpu};
  return set_thread_cpus(one);
}

bool restore_startup_affinity() noexcept {
  const StartupSet& set = startup_set();
  if (!set.known) return false;
  return set_thread_cpus(set.cpus);
}

CoreAllocation allocate_cores_for(std::uint64_t processors, std::uint64_t core_offset,
                                  std::uint64_t system_threads, std::uint64_t receiver_threads,
                                  std::uint64_t worker_threads) {
  const std::uint64_t available = std::max<std::uint64_t>(processors, 1);
  // 0 and 1 both end here and are both reported as 1, since the message prints the clamped value.
  if (processors < 2) {
    fatal("Insufficient cores: need minimum 2 cores (1 system + 1 worker), found {}", available);
  }

  CoreAllocation result;
  result.core_ids.resize(available);
  for (std::uint64_t i = 0; i < available; ++i) result.core_ids[i] = i;

  // Sums of requested values may exceed 64 bits; 128 bits hold them exactly.
  const u128 requested = u128{system_threads} + receiver_threads + worker_threads;
  const u128 with_offset = requested + core_offset;
  // At least one core is left over: the main thread takes `core_offset` and the system range
  // starts behind it. With 8 cores, offset 1 and 1 + 1 + 4 threads, 7 < 8 gives main 1, system 2,
  // receiver 3 and workers 4..7.
  if (with_offset < available) {
    result.main_core = CoreId{core_offset};
    result.system_core_start = core_offset + 1;
  } else if (with_offset == available) {
    // Exact fit, so no core is left for the main thread and `main_core` stays empty.
    result.system_core_start = core_offset;
  } else if (requested <= available) {
    log::warn(kTarget, {{"core_offset", core_offset}},
              "cannot honor core_offset, using offset 0 instead");
    // The counts fit once the offset is dropped and stay as requested; `main_core` stays empty
    // even when cores remain. With 8 cores, offset 4 and 6 threads, cores 0..5 are used.
    result.system_core_start = 0;
  } else {
    // One core goes to the system thread, receivers get at most half of the rest and workers take
    // the remainder, which may exceed their request. For 2 + 3 + 8 threads on 8 cores, spare is 7,
    // receivers min(3, 3) = 3 and workers 4.
    const std::uint64_t spare = available - 1;
    system_threads = 1;
    receiver_threads = std::min(spare / 2, receiver_threads);
    worker_threads = std::max<std::uint64_t>(spare - receiver_threads, 1);
    log::warn(kTarget,
              {count_field("requested", requested),
               {"available", available},
               {"actual_system", system_threads},
               {"actual_receivers", receiver_threads},
               {"actual_workers", worker_threads}},
              "over-subscription: scaling down thread counts");
    result.system_core_start = 0;
  }
  result.system_threads = system_threads;
  result.receiver_threads = receiver_threads;
  result.worker_threads = worker_threads;
  // Neither sum can wrap: every branch above leaves the end of the worker range at or below
  // `available`.
  result.receiver_core_start = result.system_core_start + system_threads;
  result.worker_core_start = result.receiver_core_start + receiver_threads;

  // Widened to 128 bits so that a wrapped 64-bit start would show up as an overlap.
  const u128 system_end = u128{result.system_core_start} + result.system_threads;
  if (system_end > result.receiver_core_start) {
    fatal("Core allocation bug: system cores [{}..{}) overlap with receiver cores [{}..{})",
          result.system_core_start, system_end, result.receiver_core_start,
          u128{result.receiver_core_start} + result.receiver_threads);
  }
  const u128 receiver_end = u128{result.receiver_core_start} + result.receiver_threads;
  if (receiver_end > result.worker_core_start) {
    fatal("Core allocation bug: receiver cores [{}..{}) overlap with worker cores [{}..{})",
          result.receiver_core_start, receiver_end, result.worker_core_start,
          u128{result.worker_core_start} + result.worker_threads);
  }
  return result;
}

CoreAllocation allocate_cores(std::uint64_t core_offset, std::uint64_t system_threads,
                              std::uint64_t receiver_threads, std::uint64_t worker_threads) {
  return allocate_cores_for(processor_count(), core_offset, system_threads, receiver_threads,
                            worker_threads);
}

std::vector<std::uint64_t> worker_cores(const CoreAllocation& alloc) {
  std::vector<std::uint64_t> cores;
  for (std::uint64_t i = 0; i < alloc.worker_threads; ++i) {
    const std::uint64_t at = alloc.worker_core_start + i;
    if (at >= alloc.core_ids.size()) break;
    cores.push_back(alloc.core_ids[at]);
  }
  // `unique` drops only neighbouring duplicates, so the sort has to come first.
  std::sort(cores.begin(), cores.end());
  cores.erase(std::unique(cores.begin(), cores.end()), cores.end());
  return cores;
}

void log_allocation(std::string_view target, std::string_view message,
                    const CoreAllocation& alloc) {
  log::info(target,
            {{"available_cores", static_cast<std::uint64_t>(alloc.core_ids.size())},
             {"system_threads", alloc.system_threads},
             {"system_core_start", alloc.system_core_start},
             {"receiver_threads", alloc.receiver_threads},
             {"receiver_core_start", alloc.receiver_core_start},
             {"worker_threads", alloc.worker_threads},
             {"worker_core_start", alloc.worker_core_start},
             {"main_core", log::Display{debug(alloc.main_core)}}},
            "{}", message);
}

}  // namespace korva::core_alloc
