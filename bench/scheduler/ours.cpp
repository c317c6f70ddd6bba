// Pool scheduler against oneTBB (task_arena::enqueue), side by side in one run:
//   - spawn-to-start latency from an outside thread to one worker that is still spinning and
//     to one that has gone to sleep (p50, p99, max);
//   - throughput of empty tasks spawned from one outside thread onto 1, 4 and 8 workers.
// After the Google Benchmark output, a table prints ours / oneTBB for every pair (latency:
// below 1 is better; throughput: above 1 is better). `--shapes` runs the S1-S6 suite of
// shapes.cpp instead.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"
#include "scheduler/pool_scheduler.hpp"

namespace korva::bench {
namespace {

using scheduler::PoolScheduler;
using scheduler::SchedulerKind;

PoolScheduler make_scheduler(std::uint64_t workers) {
  // One resolution core, no receivers: worker cores follow the main and resolution cores.
  return PoolScheduler(SchedulerKind::WorkStealing, 0, workers, false, nullptr,
                       clock::Monotonic::now(), 1, 0);
}

void spawn_to_start(benchmark::State& state, int samples, std::chrono::nanoseconds gap) {
  PoolScheduler scheduler = make_scheduler(1);
  measure_spawn_to_start(state, samples, gap, [&](std::atomic<std::int64_t>& started) {
    scheduler.spawn_task_with_meta(
        std::nullopt, [&started] { started.store(now_ns(), std::memory_order_release); });
  });
}

void BM_OursSpawnToStartSpinning(benchmark::State& state) {
  spawn_to_start(state, kSpinningSamples, kSpinningGap);
}
void BM_OursSpawnToStartSleeping(benchmark::State& state) {
  spawn_to_start(state, kSleepingSamples, kSleepingGap);
}

void BM_OursEmptyTasks(benchmark::State& state) {
  PoolScheduler scheduler = make_scheduler(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    const std::uint64_t target = scheduler.total_spawned() + kThroughputTasks;
    for (std::int64_t i = 0; i < kThroughputTasks; ++i) {
      scheduler.spawn_task_with_meta(std::nullopt, [] {});
    }
    while (scheduler.total_completed() < target) parker::cpu_relax();
  }
  state.SetItemsProcessed(state.iterations() * kThroughputTasks);
}

}  // namespace

BENCHMARK(BM_OursSpawnToStartSpinning)
    ->Name("ours/spawn_to_start/spinning")
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_OursSpawnToStartSleeping)
    ->Name("ours/spawn_to_start/sleeping")
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_OursEmptyTasks)
    ->Name("ours/empty_tasks")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->MinTime(1.0);

// Keeps every run's counters so the ratios can be printed after the usual output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      auto& values = results_[name];
      for (const auto& [key, counter] : run.counters) values[key] = counter.value;
    }
  }

  void print_ratios() const {
    fmt::print("\n{:<40} {:>14} {:>14} {:>12}\n", "pair (ours / oneTBB)", "ours", "oneTBB",
               "ratio");
    for (const auto& [name, ours] : results_) {
      // The pool scheduler ("ours/") and the custom scheduler ("custom/") against oneTBB.
      const std::size_t slash = name.find('/');
      const std::string prefix = name.substr(0, slash + 1);
      if (prefix != "ours/" && prefix != "custom/") continue;
      const std::string workload = name.substr(slash + 1);
      auto it = results_.find("tbb/" + workload);
      if (it == results_.end()) continue;
      const std::string label = prefix == "custom/" ? "custom " + workload : workload;
      for (const auto& [key, value] : ours) {
        auto other = it->second.find(key);
        if (other == it->second.end() || other->second == 0) continue;
        fmt::print("{:<40} {:>14.0f} {:>14.0f} {:>12.2f}\n", label + " " + key, value,
                   other->second, value / other->second);
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> results_;
};

}  // namespace korva::bench

namespace korva::bench {
int run_shapes();
}

// `--shapes` runs the S1-S6 suite (shapes.cpp) instead of the micro benchmarks.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--shapes") return korva::bench::run_shapes();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  korva::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
