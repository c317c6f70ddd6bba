// The dependency counters' stress run, shared by its two test entries: the short one in the
// stress label, bounded by a time budget, and the long one in the slow label, which runs every
// generation. Up to eight threads (never more than the process had CPUs at start-up) count
// the completions of one stream into the same node at once, generation after generation:
// every instance is handed out exactly once per generation, and exactly one thread claims the
// slot's completion, in every readiness mode.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dependency_counter.hpp"
#include "support/parker.hpp"

namespace korva::runtime::stress {

// The most threads a run uses. The decrement tables are laid out for it, so that every
// group gets the same completions whatever the thread count.
inline constexpr int kMaxThreads = 8;

// min(8, CPUs at start-up): eight threads race every word of the counters; more threads than
// CPUs would only measure the scheduler of a loaded machine (a generation then waits for a
// descheduled partner: 49-80 s per mode at -j4 beside a build with eight fixed threads).
inline int thread_count() {
  static const int count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(cpus, 1, kMaxThreads);
  }();
  return count;
}

// The run starts this many generations below the wrap of the 32-bit generation, so that
// every run, however short its budget, crosses it; generation 0 meets the words as they
// were built.
inline constexpr std::uint32_t kGenerationsBeforeWrap = 200;
inline constexpr std::uint32_t kFirstGeneration = 0xFFFF'FFFFu - kGenerationsBeforeWrap;
inline constexpr auto kBarrierDeadline = std::chrono::seconds(240);

struct Limits {
  std::uint32_t min_generations;  // always run, whatever the budget
  std::uint32_t max_generations;
  std::optional<std::chrono::milliseconds> budget;  // stop after it once min_generations ran
};

// All threads meet here once per generation. Spins about 25 us, then sleeps on the phase
// word; a thread kept waiting past the deadline ends the process, since its partners cannot
// be joined. The arrival count is acq_rel and the phase release/acquire, so what a thread
// wrote before arriving is visible to every thread leaving.
class SpinBarrier {
 public:
  explicit SpinBarrier(int parties)
      : parties_(parties), deadline_(std::chrono::steady_clock::now() + kBarrierDeadline) {}

  void arrive_and_wait() {
    const std::uint32_t phase = phase_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties_) {
      arrived_.store(0, std::memory_order_relaxed);
      phase_.store(phase + 1, std::memory_order_release);
      parker::futex_wake(phase_, parties_);
      return;
    }
    for (int i = 0; i < 1000; ++i) {
      if (phase_.load(std::memory_order_acquire) != phase) return;
      parker::cpu_relax();
    }
    while (phase_.load(std::memory_order_acquire) == phase) {
      parker::futex_wait(phase_, phase, std::chrono::milliseconds(10));
      if (std::chrono::steady_clock::now() > deadline_) {
        std::fprintf(stderr, "barrier partner missing after %lld s\n",
                     static_cast<long long>(kBarrierDeadline.count()));
        std::abort();
      }
    }
  }

 private:
  const int parties_;
  const std::chrono::steady_clock::time_point deadline_;
  alignas(64) std::atomic<int> arrived_{0};
  alignas(64) std::atomic<std::uint32_t> phase_{0};
};

struct Decrement {
  std::optional<std::uint64_t> group;
  std::optional<std::uint64_t> target;
};

struct Mode {
  const char* name;
  NodeCounterFigures node;
  std::uint64_t total;
  std::vector<Decrement> per_generation;  // decrement j goes to thread j % thread_count()
};

inline NodeCounterFigures figures(std::uint64_t factor, std::optional<std::uint64_t> group_size,
                                  std::vector<BarrierArgFigures> barrier_args, bool conditional) {
  NodeCounterFigures n;
  n.name = "stressed";
  n.factor = factor;
  n.group_size = group_size;
  n.barrier_args = std::move(barrier_args);
  n.is_conditional = conditional;
  return n;
}

// Decrement j runs on thread j % thread_count(). Group and target are chosen so that every
// group and every target is decremented from several threads (from two threads on): group k
// takes decrements 8k to 8k + 7, target k decrements 2k and 2k + 1.
inline std::vector<Decrement> decrements(int count, std::uint64_t groups, std::uint64_t targets) {
  constexpr auto kRow = static_cast<std::size_t>(kMaxThreads);
  std::vector<Decrement> d(static_cast<std::size_t>(count));
  for (std::size_t j = 0; j < d.size(); ++j) {
    if (groups != 0) d[j].group = (j / kRow) % groups;
    if (targets != 0) d[j].target = (j / 2) % targets;
  }
  return d;
}

inline std::vector<Mode> modes() {
  return {
      // 8 groups of 4, 8 completions per group, 2 per instance.
      {"progressive_grouped", figures(32, 4, {}, false), 64, decrements(64, 8, 0)},
      // One group of 16; each completion reaches the whole group.
      {"progressive_all_groups", figures(16, std::nullopt, {}, false), 16, decrements(16, 0, 0)},
      // Every instance targeted twice, from two neighbouring threads.
      {"target", figures(32, std::nullopt, {}, false), 64, decrements(64, 0, 32)},
      // group_by 4 over 32 indexes: 8 barrier groups of 4 instances, 8 completions each.
      {"barrier_conditional", figures(32, std::nullopt, {{4, 32}}, true), 64, decrements(64, 8, 0)},
      {"barrier", figures(32, std::nullopt, {{4, 32}}, false), 64, decrements(64, 8, 0)},
  };
}

inline void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

// Runs `mode` within `limits`; records the generations run as the test's "generations".
inline void run(const Mode& mode, const Limits& limits) {
  const int threads_n = thread_count();
  constexpr std::uint64_t kSlot = 1;
  MultiThreadedCounter counter(2, {0, mode.total},
                               std::vector{figures(1, {}, {}, false), mode.node});
  DependencyCounter& shared = counter;
  const std::uint64_t factor = mode.node.factor;
  // Tallies of generation g live in set g % 2: thread 0 checks and clears them while the
  // others already count generation g + 1 into the other set, so one barrier per generation
  // is enough. The completion claim alternates between bits 2 and 3 the same way.
  std::vector<std::atomic<std::uint32_t>> handed[2] = {
      std::vector<std::atomic<std::uint32_t>>(factor),
      std::vector<std::atomic<std::uint32_t>>(factor)};
  std::atomic<int> claims[2] = {0, 0};
  SpinBarrier barrier(threads_n);
  std::string failure;  // written by thread 0 only
  // The last generation, written by thread 0 before it arrives at that generation's barrier
  // and read by everyone after leaving a barrier: the barrier orders it (relaxed is enough).
  // A generation number and not a flag, since a thread slow to leave the previous barrier
  // reads it too, and must run one more generation.
  std::atomic<std::uint32_t> last{std::numeric_limits<std::uint32_t>::max()};
  std::uint32_t generations_run = 0;  // written by thread 0 only
  const auto give_up_at =
      std::chrono::steady_clock::now() + limits.budget.value_or(std::chrono::milliseconds(0));

  auto check = [&](std::uint32_t g) {
    const std::uint32_t generation = kFirstGeneration + g;
    auto& tally = handed[g % 2];
    for (std::uint64_t i = 0; i < factor; ++i) {
      const std::uint32_t n = tally[i].exchange(0, std::memory_order_relaxed);
      if (n != 1 && failure.empty()) {
        failure = "generation " + std::to_string(generation) + ": instance " + std::to_string(i) +
                  " handed out " + std::to_string(n) + " times";
      }
    }
    if (const int c = claims[g % 2].exchange(0); c != 1 && failure.empty()) {
      failure = "generation " + std::to_string(generation) + ": " + std::to_string(c) + " claims";
    }
    shared.unmark_slot_completed(2 + g % 2);
  };

  auto body = [&](int t) {
    std::vector<std::uint64_t> ready;
    ready.reserve(factor);
    std::uint32_t g = 0;
    for (;; ++g) {
      if (t == 0 && g > 0) check(g - 1);
      const std::uint32_t generation = kFirstGeneration + g;
      auto& tally = handed[g % 2];
      for (std::size_t j = static_cast<std::size_t>(t); j < mode.per_generation.size();
           j += static_cast<std::size_t>(threads_n)) {
        const Decrement& d = mode.per_generation[j];
        shared.decrease_and_get_ready_into(kSlot, 1, generation, d.group, 1, d.target, ready);
        for (const std::uint64_t i : ready) tally[i].fetch_add(1, std::memory_order_relaxed);
      }
      if (shared.try_complete_slot(2 + g % 2)) claims[g % 2].fetch_add(1);
      if (t == 0 && g + 1 >= limits.min_generations &&
          (g + 1 >= limits.max_generations ||
           (limits.budget && std::chrono::steady_clock::now() > give_up_at))) {
        last.store(g, std::memory_order_relaxed);
      }
      barrier.arrive_and_wait();
      if (last.load(std::memory_order_relaxed) == g) break;
    }
    if (t == 0) {
      check(g);
      generations_run = g + 1;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; ++t) threads.emplace_back(body, t);
  for (auto& th : threads) th.join();
  ::testing::Test::RecordProperty("generations", std::to_string(generations_run));
  ::testing::Test::RecordProperty("threads", std::to_string(threads_n));
  EXPECT_EQ(failure, "");
  EXPECT_GE(generations_run, limits.min_generations);
  // Slot 0 was never touched by anyone.
  const NodeDependencyEntry* untouched = counter.entry(0, 1);
  EXPECT_EQ(untouched->remaining_deps[0].load(), mode.total / untouched->num_groups);
}

}  // namespace korva::runtime::stress
