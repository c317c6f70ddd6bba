// Shared pieces of the scheduler benchmark: the workloads that the pool scheduler (ours.cpp)
// and oneTBB's task_arena::enqueue (tbb.cpp) both run, and the latency summary.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "../common/distribution.hpp"
#include "support/clock.hpp"
#include "support/parker.hpp"

namespace korva::bench {

// Spinning: the next spawn follows 20 us after the previous task started, inside every idle
// spin window. Sleeping: 20 ms later, when idle workers of both pools have gone to sleep.
inline constexpr std::chrono::microseconds kSpinningGap{20};
inline constexpr std::chrono::milliseconds kSleepingGap{20};
inline constexpr int kSpinningSamples = 20'000;
inline constexpr int kSleepingSamples = 150;
inline constexpr std::int64_t kThroughputTasks = 200'000;

inline std::int64_t now_ns() { return clock::Monotonic::now().time_since_epoch().count(); }

inline void pause_for(std::chrono::nanoseconds gap) {
  if (gap >= std::chrono::milliseconds(1)) {
    std::this_thread::sleep_for(gap);
    return;
  }
  const std::int64_t until = now_ns() + gap.count();
  while (now_ns() < until) parker::cpu_relax();
}

// Sorts `latencies` (nanoseconds) and reports their p50, p99 and max as counters.
inline void report_latencies(benchmark::State& state, std::vector<std::int64_t>& latencies) {
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ns"] = korva::bench::sorted_quantile(latencies, 0.50);
  state.counters["p99_ns"] = korva::bench::sorted_quantile(latencies, 0.99);
  state.counters["max_ns"] = static_cast<double>(latencies.back());
}

// Measures spawn-to-start latency: `spawn(started)` must queue a task that stores the clock
// reading at its start into `started`. Reports p50, p99 and max in nanoseconds.
template <class Spawn>
void measure_spawn_to_start(benchmark::State& state, int samples, std::chrono::nanoseconds gap,
                            Spawn spawn) {
  std::vector<std::int64_t> latencies;
  latencies.reserve(samples);
  std::atomic<std::int64_t> started{0};
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      pause_for(gap);
      started.store(0, std::memory_order_relaxed);
      const std::int64_t t0 = now_ns();
      spawn(started);
      std::int64_t t1;
      while ((t1 = started.load(std::memory_order_acquire)) == 0) parker::cpu_relax();
      latencies.push_back(t1 - t0);
    }
  }
  report_latencies(state, latencies);
}

// One counter per worker thread, each on its own cache line, so that counting completions
// does not itself limit an empty-task benchmark.
struct alignas(64) PaddedCounter {
  std::atomic<std::int64_t> value{0};
};

}  // namespace korva::bench
