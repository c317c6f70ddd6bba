// Futex-based thread parking: the one way a thread of this system sleeps while it waits for
// work. The pool's workers, the custom scheduler's workers and the blocking queue operations
// all wait the same way: spin with the processor's pause hint, then yield, then park on a
// futex with a time-out (`wait_until`). `Parker` is the per-thread wake token under it.
//
// Memory ordering of `Parker::state_` (one 32-bit futex word):
//   - written by the owner in `park` (Empty -> Parked, Parked/Notified -> Empty) and by any
//     thread in `unpark` (-> Notified);
//   - `unpark` stores Notified with release; `park` consumes it with acquire. Whatever the
//     notifier wrote before `unpark` is therefore visible to the owner after `park` returns
//     true, so a waiter that re-checks its condition after waking always sees it.
//   - No wake-up is lost: the owner moves Empty -> Parked with a compare-and-swap that fails
//     when a notification arrived first, and the kernel sleeps only while the word still reads
//     Parked. A notification sent before the owner parks makes the next `park` return at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <sched.h>

namespace korva::parker {

// One pause hint. Measured 26 ns on the AMD EPYC (Zen 1) build host; 30-150 ns on recent
// Intel cores, about 5 ns on older ones.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Sets the calling thread's timer slack to 1 ns, once per thread. The kernel's default slack
// of 50 us would otherwise stretch every short futex time-out by up to that much.
void set_parking_timer_slack() noexcept;

// Blocks while `*word` holds `expected`, for at most `timeout` (no limit when negative).
// Returns on a wake-up, a time-out, a signal, or at once when the word already differs; the
// caller re-checks its condition in every case.
void futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::chrono::nanoseconds timeout) noexcept;
// Wakes up to `count` threads blocked in `futex_wait` on `word`.
void futex_wake(const std::atomic<std::uint32_t>& word, int count) noexcept;

class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Owner thread only. Consumes a pending notification and returns true at once, or sleeps
  // until `unpark`, the time-out, or a spurious wake-up; returns true exactly when it consumed
  // a notification.
  bool park(std::chrono::nanoseconds timeout) noexcept;

  // Any thread. Makes the owner's current or next `park` return true. Costs one atomic
  // exchange, plus a futex wake only when the owner is asleep.
  void unpark() noexcept;

 private:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kNotified = 1;
  static constexpr std::uint32_t kParked = 2;

  // Own cache line: notifiers write it while the owner's neighbours are hot.
  alignas(64) std::atomic<std::uint32_t> state_{kEmpty};
};

// How long a waiter stays on the processor before it sleeps.
struct WaitBudget {
  std::uint32_t spins;   // pause rounds, each one check of the condition and one pause
  std::uint32_t yields;  // sched_yield rounds (about 0.3 us each on an idle core)
  std::chrono::nanoseconds park_timeout;  // longest single sleep before the condition is re-read
};

// The three waiting steps of `wait_until`. Tests pass their own to count the steps a wait
// takes; everything else uses these.
struct DefaultWaitSteps {
  void relax() const noexcept { cpu_relax(); }
  void yield() const noexcept { ::sched_yield(); }
  void park(Parker& p, std::chrono::nanoseconds t) const noexcept { p.park(t); }
};

// Returns once `ready()` holds. The thread that makes it true must call `parker.unpark()`
// afterwards (on the waiter's parker); the time-out bounds the damage of a notifier that
// forgets to.
template <class Ready, class Steps = DefaultWaitSteps>
void wait_until(Parker& parker, const WaitBudget& budget, Ready&& ready, Steps&& steps = Steps{}) {
  for (std::uint32_t i = 0; i < budget.spins; ++i) {
    if (ready()) return;
    steps.relax();
  }
  for (std::uint32_t i = 0; i < budget.yields; ++i) {
    if (ready()) return;
    steps.yield();
  }
  while (!ready()) steps.park(parker, budget.park_timeout);
}

}  // namespace korva::parker
