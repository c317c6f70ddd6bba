// Eight threads count the completions of one stream into the same node at once, generation
// after generation: every instance is handed out exactly once per generation, and exactly one
// thread claims the slot's completion, in every readiness mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dependency_counter.hpp"
#include "support/parker.hpp"

namespace korva::runtime {
namespace {

constexpr int kThreads = 8;
#if defined(__SANITIZE_THREAD__)
// Each generation costs about 15 times as much under ThreadSanitizer; a tenth of them keeps
// the run inside the test time-out on a loaded machine and still races every word.
constexpr std::uint32_t kGenerations = 10'000;
#else
constexpr std::uint32_t kGenerations = 100'000;
#endif
// Starts just below 2^32 so that the run crosses the wrap of the 32-bit generation, and
// generation 0 meets the words as they were built.
constexpr std::uint32_t kFirstGeneration = 0xFFFF'FFFFu - kGenerations / 2;
constexpr auto kDeadline = std::chrono::seconds(240);

// All threads meet here once per generation. Spins about 25 us, then sleeps on the phase
// word; a thread kept waiting past the deadline ends the process, since its partners cannot
// be joined.
class SpinBarrier {
 public:
  explicit SpinBarrier(int parties)
      : parties_(parties), deadline_(std::chrono::steady_clock::now() + kDeadline) {}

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
                     static_cast<long long>(kDeadline.count()));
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
  std::vector<Decrement> per_generation;  // decrement j goes to thread j % kThreads
};

NodeCounterFigures figures(std::uint64_t factor, std::optional<std::uint64_t> group_size,
                           std::vector<BarrierArgFigures> barrier_args, bool conditional) {
  NodeCounterFigures n;
  n.name = "stressed";
  n.factor = factor;
  n.group_size = group_size;
  n.barrier_args = std::move(barrier_args);
  n.is_conditional = conditional;
  return n;
}

// Decrement j runs on thread j % kThreads. Group and target are chosen so that every group
// and every target is decremented from several threads.
std::vector<Decrement> decrements(int count, std::uint64_t groups, std::uint64_t targets) {
  std::vector<Decrement> d(count);
  for (int j = 0; j < count; ++j) {
    if (groups != 0) d[j].group = static_cast<std::uint64_t>(j / kThreads) % groups;
    if (targets != 0) d[j].target = static_cast<std::uint64_t>(j / 2) % targets;
  }
  return d;
}

std::vector<Mode> modes() {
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

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class CounterStress : public ::testing::TestWithParam<Mode> {};

TEST_P(CounterStress, EachInstanceOncePerGenerationAndOneClaimPerStream) {
  const Mode& mode = GetParam();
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
  SpinBarrier barrier(kThreads);
  std::string failure;  // written by thread 0 only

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
    for (std::uint32_t g = 0; g < kGenerations; ++g) {
      if (t == 0 && g > 0) check(g - 1);
      const std::uint32_t generation = kFirstGeneration + g;
      auto& tally = handed[g % 2];
      for (std::size_t j = static_cast<std::size_t>(t); j < mode.per_generation.size();
           j += kThreads) {
        const Decrement& d = mode.per_generation[j];
        shared.decrease_and_get_ready_into(kSlot, 1, generation, d.group, 1, d.target, ready);
        for (const std::uint64_t i : ready) tally[i].fetch_add(1, std::memory_order_relaxed);
      }
      if (shared.try_complete_slot(2 + g % 2)) claims[g % 2].fetch_add(1);
      barrier.arrive_and_wait();
    }
    if (t == 0) check(kGenerations - 1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failure, "");
  // Slot 0 was never touched by anyone.
  const NodeDependencyEntry* untouched = counter.entry(0, 1);
  EXPECT_EQ(untouched->remaining_deps[0].load(), mode.total / untouched->num_groups);
}

INSTANTIATE_TEST_SUITE_P(Modes, CounterStress, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korva::runtime
