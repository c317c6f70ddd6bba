// Spawn through the runtime's spawn seam (one virtual call) against a direct call of the
// scheduler facade, typed spawns on the custom scheduler and boxed spawns on both kinds.
// Rounds of the two forms alternate in one process, so both see the same queues, caches
// and clock; each round spawns kSpawns tasks and then waits (untimed) until the workers
// have run them all. Output: ns per spawn as p50 / p99 / max over the rounds, and the ratio
// of the p50s (seam / direct).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "../common/distribution.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/spawn_seam.hpp"

namespace {

using namespace korva;
using scheduler::SchedulerImpl;
using scheduler::SpawnSeam;

constexpr int kRounds = 30;
constexpr std::uint64_t kSpawns = 20'000;

std::atomic<std::uint64_t> g_ran{0};

scheduler::SchedulerConfig config_for(scheduler::SchedulerKind kind) {
  scheduler::SchedulerConfig config;
  config.kind = kind;
  config.workers = 2;
  config.system_threads = 1;
  config.start_time = clock::Monotonic::now();
  config.affinity = scheduler::WorkerAffinityConfig::from_worker_specs({}, 2);
  return config;
}

void wait_ran(std::uint64_t target) {
  while (g_ran.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

struct Summary {
  double p50, p99, max;
};

Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {bench::sorted_quantile(v, 0.50), bench::sorted_quantile(v, 0.99), v.back()};
}

template <class Spawn>
double timed_round(Spawn&& spawn) {
  const std::uint64_t target = g_ran.load(std::memory_order_acquire) + kSpawns;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < kSpawns; ++i) spawn(i);
  const auto t1 = std::chrono::steady_clock::now();
  wait_ran(target);
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(kSpawns);
}

template <class Direct, class Seam>
void compare(const char* name, Direct&& direct, Seam&& seam) {
  std::vector<double> d, s;
  timed_round(direct);  // warm-up: queues grown, code paged in
  timed_round(seam);
  for (int r = 0; r < kRounds; ++r) {
    d.push_back(timed_round(direct));
    s.push_back(timed_round(seam));
  }
  const Summary a = summarise(d), b = summarise(s);
  std::printf(
      "%-22s direct %7.1f / %7.1f / %7.1f ns   seam %7.1f / %7.1f / %7.1f ns   "
      "seam/direct %.3f\n",
      name, a.p50, a.p99, a.max, b.p50, b.p99, b.max, b.p50 / a.p50);
}

// A boxed spawn called on the scheduler (SchedulerImpl is final: a direct call) against the
// same spawn through the seam.
void compare_boxed(const char* name, SchedulerImpl& impl, const SpawnSeam* seam) {
  compare(
      name,
      [&](std::uint64_t) {
        impl.spawn_with_meta(0, 1, std::nullopt,
                             [] { g_ran.fetch_add(1, std::memory_order_release); });
      },
      [&](std::uint64_t) {
        seam->spawn_with_meta(0, 1, std::nullopt,
                              [] { g_ran.fetch_add(1, std::memory_order_release); });
      });
}

}  // namespace

int main() {
  std::printf("ns per spawn, p50 / p99 / max over %d rounds of %llu spawns\n", kRounds,
              static_cast<unsigned long long>(kSpawns));
  {
    SchedulerImpl impl = create_scheduler(config_for(scheduler::SchedulerKind::Custom));
    impl.custom()->set_node_executor([](const custom_scheduler::NodeTaskDesc&) {
      g_ran.fetch_add(1, std::memory_order_release);
    });
    const SpawnSeam* seam = &impl;
    benchmark::DoNotOptimize(seam);  // keep the call virtual
    custom_scheduler::NodeTaskDesc task;
    task.info.count = 1;
    compare(
        "typed (custom)",
        [&](std::uint64_t i) {
          task.info.index = i;
          impl.spawn_node(0, 1, task);
        },
        [&](std::uint64_t i) {
          task.info.index = i;
          seam->spawn_node(0, 1, task);
        });
    compare_boxed("boxed (custom)", impl, seam);
    impl.shutdown();
  }
  {
    SchedulerImpl impl = create_scheduler(config_for(scheduler::SchedulerKind::WorkStealing));
    const SpawnSeam* seam = &impl;
    benchmark::DoNotOptimize(seam);
    compare_boxed("boxed (pool)", impl, seam);
    impl.shutdown();
  }
  return 0;
}
