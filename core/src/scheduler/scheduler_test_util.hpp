// Waiting helpers shared by the scheduler tests (thread pool, pool scheduler, custom
// scheduler, scheduler facade): every wait has a time-out, so a broken scheduler fails its
// test instead of hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_support.hpp"

namespace korva::scheduler::test_util {

inline constexpr std::chrono::milliseconds kTimeout = test_support::kWaitLimit;

// Polls `pred` until it holds (true) or `timeout` passes (false).
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds timeout = kTimeout) {
  return test_support::wait_until(pred, timeout);
}

// A one-way gate: tasks wait on it until the test opens it (or the time-out passes). `pass`
// counts the tasks that reached it, so a test can hold a known number of workers.
class Gate {
 public:
  void open() { open_.store(true, std::memory_order_release); }
  bool wait() const {
    return wait_for([&] { return open_.load(std::memory_order_acquire); });
  }
  void pass() {
    entered_.fetch_add(1, std::memory_order_acq_rel);
    wait();
  }
  bool wait_entered(int n) const {
    return wait_for([&] { return entered_.load(std::memory_order_acquire) >= n; });
  }

 private:
  std::atomic<bool> open_{false};
  std::atomic<int> entered_{0};
};

}  // namespace korva::scheduler::test_util
