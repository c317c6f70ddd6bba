// The custom priority scheduler beside the pool scheduler and oneTBB, in the same run:
//   - spawn-to-start latency from an outside thread to one custom worker that is still in its
//     spin phase (the next spawn 1 us after the previous task started; the spin phase lasts
//     64 passes, a few microseconds) and to one that has parked (20 ms later), p50/p99/max;
//     oneTBB is measured at the same 1 us gap;
//   - pick-up latency of a level-0 job behind a standing backlog of level-2 jobs (each about
//     2 us of work) on one worker: the custom scheduler takes it after the running job,
//     oneTBB with a high-priority arena beside a low-priority one, and the pool scheduler,
//     which has no priorities, only after the backlog ahead of it;
//   - idle CPU use of 4 workers of each scheduler: process CPU time over 1 s with nothing to
//     do, less that of the same second before the scheduler existed, in percent of one core
//     per worker.
// The ratios against oneTBB are printed after the Google Benchmark output (pairs custom/X and
// ours/X with tbb/X).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common.hpp"
#include "scheduler/custom_scheduler/custom_scheduler.hpp"
#include "scheduler/pool_scheduler.hpp"

#if defined(KORVA_HAVE_TBB)
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#endif

namespace korva::bench {
namespace {

using custom_scheduler::CustomScheduler;
using custom_scheduler::CustomSchedulerBuilder;
using custom_scheduler::WorkerGroupConfig;

constexpr std::chrono::microseconds kCustomSpinningGap{1};
constexpr int kBacklog = 1000;        // level-2 jobs kept queued ahead of each probe
constexpr int kPickupSamples = 2000;  // probes per run
constexpr std::chrono::nanoseconds kBacklogJob{2000};
constexpr int kIdleWorkers = 4;
constexpr std::chrono::milliseconds kIdleWindow{1000};

CustomScheduler make_custom(std::uint64_t workers) {
  // One resolution core, no receivers, as the pool's benchmark: workers follow the main and
  // resolution cores.
  CustomSchedulerBuilder builder;
  builder.start_time = clock::Monotonic::now();
  builder.system_threads = 1;
  builder.group_configs.push_back(WorkerGroupConfig{workers, custom_scheduler::kDefaultSpinCount});
  return std::move(builder).build();
}

void busy_for(std::chrono::nanoseconds span) {
  const std::int64_t until = now_ns() + span.count();
  while (now_ns() < until) parker::cpu_relax();
}

void custom_spawn_to_start(benchmark::State& state, int samples, std::chrono::nanoseconds gap) {
  CustomScheduler scheduler = make_custom(1);
  measure_spawn_to_start(state, samples, gap, [&](std::atomic<std::int64_t>& started) {
    scheduler.spawn_with_meta_priority(
        1, std::nullopt, [&started] { started.store(now_ns(), std::memory_order_release); });
  });
}

void BM_CustomSpawnToStartSpinning(benchmark::State& state) {
  custom_spawn_to_start(state, kSpinningSamples, kCustomSpinningGap);
}
void BM_CustomSpawnToStartSleeping(benchmark::State& state) {
  custom_spawn_to_start(state, kSleepingSamples, kSleepingGap);
}

// Probes a level-0 job behind `kBacklog` level-2 jobs: `fill(n)` queues n backlog jobs,
// `probe(started)` queues the high-priority job; `queued()` tells how many backlog jobs wait.
struct PickupOps {
  std::function<void(int)> fill;
  std::function<void(std::atomic<std::int64_t>&)> probe;
  std::function<std::int64_t()> queued;
};

void measure_pickup(benchmark::State& state, const PickupOps& ops) {
  std::vector<std::int64_t> latencies;
  latencies.reserve(kPickupSamples);
  std::atomic<std::int64_t> started{0};
  for (auto _ : state) {
    ops.fill(kBacklog);
    for (int i = 0; i < kPickupSamples; ++i) {
      const std::int64_t missing = kBacklog - ops.queued();
      if (missing > 0) ops.fill(static_cast<int>(missing));
      started.store(0, std::memory_order_relaxed);
      const std::int64_t t0 = now_ns();
      ops.probe(started);
      std::int64_t t1;
      while ((t1 = started.load(std::memory_order_acquire)) == 0) parker::cpu_relax();
      latencies.push_back(t1 - t0);
    }
  }
  report_latencies(state, latencies);
}

void BM_CustomLevel0Pickup(benchmark::State& state) {
  CustomScheduler scheduler = make_custom(1);
  auto done = std::make_shared<std::atomic<std::int64_t>>(0);
  std::int64_t filled = 0;
  measure_pickup(state, {[&](int n) {
                           for (int i = 0; i < n; ++i) {
                             scheduler.spawn_with_meta_priority(2, std::nullopt, [done] {
                               busy_for(kBacklogJob);
                               done->fetch_add(1, std::memory_order_relaxed);
                             });
                           }
                           filled += n;
                         },
                         [&](std::atomic<std::int64_t>& started) {
                           scheduler.spawn_with_meta_priority(0, std::nullopt, [&started] {
                             started.store(now_ns(), std::memory_order_release);
                           });
                         },
                         [&] { return filled - done->load(std::memory_order_relaxed); }});
  scheduler.shutdown();  // drops the rest of the backlog unrun
}

void BM_PoolLevel0Pickup(benchmark::State& state) {
  scheduler::PoolScheduler scheduler(scheduler::SchedulerKind::Fifo, 0, 1, false, nullptr,
                                     clock::Monotonic::now(), 1, 0);
  auto done = std::make_shared<std::atomic<std::int64_t>>(0);
  std::int64_t filled = 0;
  measure_pickup(state, {[&](int n) {
                           for (int i = 0; i < n; ++i) {
                             scheduler.spawn_task_with_meta(std::nullopt, [done] {
                               busy_for(kBacklogJob);
                               done->fetch_add(1, std::memory_order_relaxed);
                             });
                           }
                           filled += n;
                         },
                         [&](std::atomic<std::int64_t>& started) {
                           scheduler.spawn_task_with_meta(std::nullopt, [&started] {
                             started.store(now_ns(), std::memory_order_release);
                           });
                         },
                         [&] { return filled - done->load(std::memory_order_relaxed); }});
}

std::int64_t process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// CPU used by the process while the calling thread sleeps for the window.
std::int64_t cpu_over_window() {
  const std::int64_t before = process_cpu_ns();
  std::this_thread::sleep_for(kIdleWindow);
  return process_cpu_ns() - before;
}

// `start()` brings the scheduler up and runs one task on each worker; it is kept alive over
// the measured window and released afterwards.
template <class Start>
void measure_idle(benchmark::State& state, Start start) {
  double percent = 0;
  for (auto _ : state) {
    const std::int64_t baseline = cpu_over_window();
    auto keep = start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past every spin phase
    const std::int64_t idle = cpu_over_window();
    percent = 100.0 * static_cast<double>(idle - baseline) /
              static_cast<double>(std::chrono::nanoseconds(kIdleWindow).count()) / kIdleWorkers;
  }
  state.counters["cpu_pct_per_worker"] = std::max(percent, 0.0);
}

void BM_CustomIdleCpu(benchmark::State& state) {
  measure_idle(state, [] {
    auto scheduler = std::make_shared<CustomScheduler>(make_custom(kIdleWorkers));
    for (int i = 0; i < kIdleWorkers; ++i)
      scheduler->spawn_with_meta_priority(1, std::nullopt, [] {});
    return scheduler;
  });
}

void BM_PoolIdleCpu(benchmark::State& state) {
  measure_idle(state, [] {
    auto scheduler = std::make_shared<scheduler::PoolScheduler>(
        scheduler::SchedulerKind::WorkStealing, 0, kIdleWorkers, false, nullptr,
        clock::Monotonic::now(), 1, 0);
    for (int i = 0; i < kIdleWorkers; ++i) scheduler->spawn_task_with_meta(std::nullopt, [] {});
    return scheduler;
  });
}

#if defined(KORVA_HAVE_TBB)

void BM_TbbSpawnToStartSpinning1us(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
  tbb::task_arena arena(1, 0);
  arena.initialize();
  measure_spawn_to_start(
      state, kSpinningSamples, kCustomSpinningGap, [&](std::atomic<std::int64_t>& started) {
        arena.enqueue([&started] { started.store(now_ns(), std::memory_order_release); });
      });
}

// One worker thread shared by a low-priority arena holding the backlog and a high-priority
// arena for the probe.
void BM_TbbLevel0Pickup(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
  tbb::task_arena low(1, 0, tbb::task_arena::priority::low);
  tbb::task_arena high(1, 0, tbb::task_arena::priority::high);
  low.initialize();
  high.initialize();
  auto done = std::make_shared<std::atomic<std::int64_t>>(0);
  std::int64_t filled = 0;
  measure_pickup(
      state, {[&](int n) {
                for (int i = 0; i < n; ++i) {
                  low.enqueue([done] {
                    busy_for(kBacklogJob);
                    done->fetch_add(1, std::memory_order_relaxed);
                  });
                }
                filled += n;
              },
              [&](std::atomic<std::int64_t>& started) {
                high.enqueue([&started] { started.store(now_ns(), std::memory_order_release); });
              },
              [&] { return filled - done->load(std::memory_order_relaxed); }});
  // Let the rest of the backlog run before the arenas go.
  while (filled - done->load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_TbbIdleCpu(benchmark::State& state) {
  measure_idle(state, [] {
    struct Arena {
      tbb::global_control threads{tbb::global_control::max_allowed_parallelism, kIdleWorkers + 1};
      tbb::task_arena arena{kIdleWorkers, 0};
    };
    auto holder = std::make_shared<Arena>();
    holder->arena.initialize();
    for (int i = 0; i < kIdleWorkers; ++i) holder->arena.enqueue([] {});
    return holder;
  });
}

#endif  // KORVA_HAVE_TBB

}  // namespace

BENCHMARK(BM_CustomSpawnToStartSpinning)
    ->Name("custom/spawn_to_start/spinning_1us")
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_CustomSpawnToStartSleeping)
    ->Name("custom/spawn_to_start/sleeping")
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_CustomLevel0Pickup)->Name("custom/level0_pickup")->Iterations(1)->UseRealTime();
BENCHMARK(BM_PoolLevel0Pickup)->Name("ours/level0_pickup")->Iterations(1)->UseRealTime();
BENCHMARK(BM_CustomIdleCpu)->Name("custom/idle_cpu")->Iterations(1)->UseRealTime();
BENCHMARK(BM_PoolIdleCpu)->Name("ours/idle_cpu")->Iterations(1)->UseRealTime();
#if defined(KORVA_HAVE_TBB)
BENCHMARK(BM_TbbSpawnToStartSpinning1us)
    ->Name("tbb/spawn_to_start/spinning_1us")
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_TbbLevel0Pickup)->Name("tbb/level0_pickup")->Iterations(1)->UseRealTime();
BENCHMARK(BM_TbbIdleCpu)->Name("tbb/idle_cpu")->Iterations(1)->UseRealTime();
#endif

}  // namespace korva::bench
