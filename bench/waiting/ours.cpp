// The units of every wait budget (docs/waiting.md): one pause hint, one sched_yield, a park
// that runs into its time-out, and the wake-up of a parked thread by `unpark`. The table in
// docs/waiting.md multiplies them out into the time each setting stays on the processor and
// how late it wakes. A park is timed on a thread with the parking timer slack set, as every
// parking thread of the system has it.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "../common/distribution.hpp"
#include "support/clock.hpp"
#include "support/parker.hpp"
#include "support/thread.hpp"

namespace {

using korva::clock::Monotonic;
namespace parker = korva::parker;

void BM_Pause(benchmark::State& state) {
  for (auto _ : state) parker::cpu_relax();
}
BENCHMARK(BM_Pause);

void BM_Yield(benchmark::State& state) {
  for (auto _ : state) ::sched_yield();
}
BENCHMARK(BM_Yield);

// How long a park with nobody to unpark it sleeps, against the time-out asked for.
void BM_ParkTimeout(benchmark::State& state) {
  const std::chrono::microseconds timeout(state.range(0));
  parker::Parker p;
  parker::set_parking_timer_slack();
  std::vector<std::int64_t> overshoot;
  for (auto _ : state) {
    const auto t0 = Monotonic::now();
    p.park(timeout);
    overshoot.push_back((Monotonic::now() - t0 - timeout).count());
  }
  std::sort(overshoot.begin(), overshoot.end());
  state.counters["late_p50_us"] = korva::bench::sorted_quantile(overshoot, 0.50) / 1000.0;
  if (korva::bench::has_p99(overshoot.size())) {
    state.counters["late_p99_us"] = korva::bench::sorted_quantile(overshoot, 0.99) / 1000.0;
  }
  state.counters["late_max_us"] = static_cast<double>(overshoot.back()) / 1000.0;
}
BENCHMARK(BM_ParkTimeout)->Arg(100)->Arg(500)->Arg(1000)->Iterations(200)->UseRealTime();

// From `unpark` to the parked thread running again: what a notified wait pays once it parks.
void BM_UnparkToWake(benchmark::State& state) {
  parker::Parker p;
  std::atomic<std::int64_t> unparked_at{0};
  std::atomic<bool> asleep{false};
  std::atomic<bool> stop{false};
  std::vector<std::int64_t> latencies;
  std::atomic<std::int64_t> woke_at{0};
  auto sleeper = *korva::thread::spawn("bench-park", korva::thread::kRuntimeStackSize, [&] {
    parker::set_parking_timer_slack();
    while (!stop.load()) {
      asleep.store(true);
      p.park(std::chrono::seconds(1));
      woke_at.store(Monotonic::now().time_since_epoch().count());
    }
  });
  for (auto _ : state) {
    while (!asleep.exchange(false)) {
    }
    // Long enough for the sleeper to be inside the futex, not between its flag and the park.
    const auto settle = Monotonic::now();
    while ((Monotonic::now() - settle) < std::chrono::microseconds(200)) {
    }
    woke_at.store(0);
    const std::int64_t t0 = Monotonic::now().time_since_epoch().count();
    p.unpark();
    while (woke_at.load() == 0) {
    }
    latencies.push_back(woke_at.load() - t0);
  }
  stop.store(true);
  p.unpark();
  sleeper.join();
  std::sort(latencies.begin(), latencies.end());
  state.counters["wake_p50_us"] = korva::bench::sorted_quantile(latencies, 0.50) / 1000.0;
  if (korva::bench::has_p99(latencies.size())) {
    state.counters["wake_p99_us"] = korva::bench::sorted_quantile(latencies, 0.99) / 1000.0;
  }
  state.counters["wake_max_us"] = static_cast<double>(latencies.back()) / 1000.0;
}
BENCHMARK(BM_UnparkToWake)->Iterations(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
