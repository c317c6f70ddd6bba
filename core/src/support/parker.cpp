#include "support/parker.hpp"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace korva::parker {
namespace {

thread_local bool t_slack_set = false;

}  // namespace

void set_parking_timer_slack() noexcept {
  if (t_slack_set) return;
  t_slack_set = true;
  // Failure only leaves the default slack in place: parks wake later, nothing breaks.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::chrono::nanoseconds timeout) noexcept {
  set_parking_timer_slack();
  timespec ts{};
  timespec* tsp = nullptr;
  if (timeout.count() >= 0) {
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
    tsp = &ts;
  }
  // The kernel compares the word with `expected` atomically with going to sleep; EAGAIN,
  // EINTR and ETIMEDOUT all mean "re-check".
  ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            tsp, nullptr, 0);
}

void futex_wake(const std::atomic<std::uint32_t>& word, int count) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE,
            count < 0 ? INT_MAX : count, nullptr, nullptr, 0);
}

bool Parker::park(std::chrono::nanoseconds timeout) noexcept {
  std::uint32_t seen = kNotified;
  if (state_.compare_exchange_strong(seen, kEmpty, std::memory_order_acquire)) return true;
  // `seen` is Empty: only the owner ever writes Parked.
  if (!state_.compare_exchange_strong(seen, kParked, std::memory_order_acquire)) {
    // A notification arrived between the two exchanges.
    state_.store(kEmpty, std::memory_order_relaxed);
    return true;
  }
  futex_wait(state_, kParked, timeout);
  // Back to Empty whatever woke us; the old value says whether it was a notification.
  return state_.exchange(kEmpty, std::memory_order_acquire) == kNotified;
}

void Parker::unpark() noexcept {
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) futex_wake(state_, 1);
}

}  // namespace korva::parker
