// Timing workload: the cost of a stamp, of `add_task_time` on the hot path from 1 to 14
// producers, the controller's drain rate, the finish round trip with an empty and a full
// request queue, and a resolution thread's closing finish behind flat-out producers.
//
// Per-send figures are distributions: every producer times each of its sends with the raw
// monotonic clock and the benchmark reports p50, p99 (from 100 samples) and max over all
// sends of the run;
// `clock_pair_ns` is the median of two back-to-back readings, the part of each figure that
// is the measurement itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../common/distribution.hpp"
#include "support/clock.hpp"
#include "support/thread.hpp"
#include "time_buffer/buffer.hpp"
#include "time_buffer/manager.hpp"

namespace {

using korva::bench::has_p99;
using korva::bench::percentile;
using korva::bench::sorted_quantile;
using korva::clock::Monotonic;
using korva::time_buffer::Duration;
using korva::time_buffer::TimeBufferManager;
using korva::time_buffer::TimeStamp;
using korva::time_buffer::TimingMethod;

void BM_TimeStampNow(benchmark::State& state) {
  const auto method = static_cast<TimingMethod>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(TimeStamp::now(method));
  state.SetLabel(method == TimingMethod::Rdtsc ? "Rdtsc" : "Instant");
}
BENCHMARK(BM_TimeStampNow)->Arg(0)->Arg(1);

void BM_DurationSince(benchmark::State& state) {
  const TimeStamp a = TimeStamp::now(TimingMethod::Rdtsc);
  for (auto _ : state) {
    const TimeStamp b = TimeStamp::now(TimingMethod::Rdtsc);
    benchmark::DoNotOptimize(b.duration_since(a));
  }
}
BENCHMARK(BM_DurationSince);

// `producers` threads each send `per_producer` task times, back to back (the worst case) or
// with `work_ns` of spinning between sends, as a worker runs a task between two sends; then
// one finish drains the queue. Reports the
// per-send distribution and `lag_us`, the time from the last producer's end to the finish's
// reply: what the controller still had to apply when the sending stopped.
void BM_AddTaskTime(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const std::int64_t work_ns = state.range(1);
  constexpr std::uint64_t kPerProducer = 50'000;
  std::vector<std::uint64_t> all;
  std::vector<std::uint64_t> lags;
  for (auto _ : state) {
    TimeBufferManager manager = TimeBufferManager::new_async(2, 1, false);
    manager.start_slot_processing(0);
    std::vector<std::vector<std::uint64_t>> samples(producers);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<korva::thread::Thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.push_back(
          *korva::thread::spawn("bench-prod", korva::thread::kRuntimeStackSize, [&, p] {
            auto& mine = samples[p];
            mine.reserve(kPerProducer);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
            }
            for (std::uint64_t i = 0; i < kPerProducer; ++i) {
              const auto t0 = Monotonic::now();
              manager.add_task_time(0, "Preparation", 0, Duration(i));
              const auto t1 = Monotonic::now();
              mine.push_back(static_cast<std::uint64_t>((t1 - t0).count()));
              while ((Monotonic::now() - t1).count() < work_ns) {
              }
            }
          }));
    }
    while (ready.load() < producers) {
    }
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    const auto joined = Monotonic::now();
    auto stats = manager.finish_slot_processing(0);
    const auto replied = Monotonic::now();
    benchmark::DoNotOptimize(stats);
    lags.push_back(static_cast<std::uint64_t>((replied - joined).count()));
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  }
  std::vector<std::uint64_t> pairs;
  for (int i = 0; i < 10'000; ++i) {
    const auto t0 = Monotonic::now();
    const auto t1 = Monotonic::now();
    pairs.push_back(static_cast<std::uint64_t>((t1 - t0).count()));
  }
  std::sort(all.begin(), all.end());
  state.counters["p50_ns"] = sorted_quantile(all, 0.50);
  if (has_p99(all.size())) state.counters["p99_ns"] = sorted_quantile(all, 0.99);
  state.counters["max_ns"] = static_cast<double>(all.back());
  state.counters["clock_pair_ns"] = percentile(pairs, 0.50);
  state.counters["lag_us"] = percentile(lags, 0.50) / 1000.0;
}
BENCHMARK(BM_AddTaskTime)
    ->ArgsProduct({{1, 4, 8, 14}, {0, 1000}})
    ->ArgNames({"producers", "work_ns"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The controller alone: a queue of requests filled in advance (controller held by the
// store's lock), then released; the time until a finish behind them returns.
void BM_ControllerDrain(benchmark::State& state) {
  const auto queued = static_cast<std::uint64_t>(state.range(0));
  const bool summarised = state.range(1) != 0;
  const std::uint64_t slot = summarised ? 1 : 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = std::make_unique<TimeBufferManager>(TimeBufferManager::new_async(2, 1, false));
    manager->start_slot_processing(slot);
    std::optional<korva::time_buffer::LockedTimeBuffer> hold(*manager->lock_buffer());
    for (std::uint64_t i = 0; i < queued; ++i) {
      manager->add_task_time(slot, "Batch Resolution", 0, Duration(i));
    }
    state.ResumeTiming();
    hold.reset();
    auto stats = manager->finish_slot_processing(slot);
    benchmark::DoNotOptimize(stats);
    state.PauseTiming();
    manager.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queued));
  state.SetLabel(summarised ? "resolution-thread slot" : "stream slot");
}
BENCHMARK(BM_ControllerDrain)
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The finish round trip as a resolution thread sees it: with nothing queued, and behind
// `queued` task times sent just before.
void BM_FinishRoundTrip(benchmark::State& state) {
  const auto queued = static_cast<std::uint64_t>(state.range(0));
  TimeBufferManager manager = TimeBufferManager::new_async(2, 1, false);
  std::vector<std::uint64_t> samples;
  for (auto _ : state) {
    manager.start_slot_processing(0);
    for (std::uint64_t i = 0; i < queued; ++i) manager.add_task_time(0, "node", 0, Duration(i));
    const auto t0 = Monotonic::now();
    auto stats = manager.finish_slot_processing(0);
    const auto t1 = Monotonic::now();
    benchmark::DoNotOptimize(stats);
    samples.push_back(static_cast<std::uint64_t>((t1 - t0).count()));
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ns"] = sorted_quantile(samples, 0.50);
  if (has_p99(samples.size())) state.counters["p99_ns"] = sorted_quantile(samples, 0.99);
}
BENCHMARK(BM_FinishRoundTrip)->Arg(0)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A resolution thread closing its timing slot at the end of a run while `producers` workers
// send task times flat out on their stream slots: the time one `finish_slot` (the finish that
// copies nothing back) waits behind what they queued. Each producer sends a fixed 100000 per
// round, so the controller's queue (unbounded) stays bounded; the finish is sent once every
// producer has sent 10000, while all of them are still sending.
void BM_FinishBehindProducers(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const auto slots = static_cast<std::uint64_t>(producers);
  constexpr std::uint64_t kPerProducer = 100'000;
  constexpr std::uint64_t kWarm = 10'000;
  TimeBufferManager manager = TimeBufferManager::new_async(slots + 1, 1, false);
  std::vector<std::uint64_t> samples;
  for (auto _ : state) {
    for (std::uint64_t s = 0; s <= slots; ++s) manager.start_slot_processing(s);
    std::vector<std::atomic<std::uint64_t>> sent(slots);
    std::vector<korva::thread::Thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.push_back(
          *korva::thread::spawn("bench-prod", korva::thread::kRuntimeStackSize, [&, p] {
            const auto slot = static_cast<std::uint64_t>(p);
            for (std::uint64_t i = 0; i < kPerProducer; ++i) {
              manager.add_task_time(slot, "node", 0, Duration(i));
              sent[slot].store(i + 1, std::memory_order_relaxed);
            }
          }));
    }
    for (std::uint64_t s = 0; s < slots; ++s) {
      while (sent[s].load(std::memory_order_relaxed) < kWarm) {
      }
    }
    manager.add_task_time(slots, "Batch Resolution", ~std::uint64_t{0}, Duration(1));
    const auto t0 = Monotonic::now();
    auto done = manager.finish_slot(slots);
    const auto t1 = Monotonic::now();
    benchmark::DoNotOptimize(done);
    samples.push_back(static_cast<std::uint64_t>((t1 - t0).count()));
    for (auto& t : threads) t.join();
    for (std::uint64_t s = 0; s < slots; ++s) (void)manager.finish_slot(s);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = sorted_quantile(samples, 0.50) / 1000.0;
  if (has_p99(samples.size())) state.counters["p99_us"] = sorted_quantile(samples, 0.99) / 1000.0;
  state.counters["max_us"] = static_cast<double>(samples.back()) / 1000.0;
}
BENCHMARK(BM_FinishBehindProducers)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("producers")
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
