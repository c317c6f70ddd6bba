// The oneTBB side of the scheduler benchmark: the same workloads through
// tbb::task_arena::enqueue, on an arena whose worker slots are all for TBB's own threads.
#if defined(KORVA_HAVE_TBB)

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <memory>

#include "common.hpp"

namespace korva::bench {
namespace {

// No slot reserved for the submitting thread: `workers` TBB worker threads serve the arena.
std::unique_ptr<tbb::task_arena> make_arena(int workers) {
  auto arena = std::make_unique<tbb::task_arena>(workers, 0);
  arena->initialize();
  return arena;
}

void spawn_to_start(benchmark::State& state, int samples, std::chrono::nanoseconds gap) {
  // The parallelism limit counts the submitting thread too, so 2 leaves one TBB worker for the
  // arena's single slot. It holds only while this object lives, so it is declared before the
  // arena.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
  auto arena = make_arena(1);
  measure_spawn_to_start(state, samples, gap, [&](std::atomic<std::int64_t>& started) {
    // The task reads the clock itself, so the sample ends when the task starts running, not when
    // the submitter notices.
    arena->enqueue([&started] { started.store(now_ns(), std::memory_order_release); });
  });
}

void BM_TbbSpawnToStartSpinning(benchmark::State& state) {
  spawn_to_start(state, kSpinningSamples, kSpinningGap);
}
void BM_TbbSpawnToStartSleeping(benchmark::State& state) {
  spawn_to_start(state, kSleepingSamples, kSleepingGap);
}

void BM_TbbEmptyTasks(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, workers + 1);
  auto arena = make_arena(workers);
  // One counter per arena slot plus a spare at index `workers`: with 4 workers, slots 0-3 use
  // their own and any other index lands in counter 4.
  auto counters = std::make_unique<PaddedCounter[]>(static_cast<std::size_t>(workers) + 1);
  // Cumulative target, as the counters are never reset: the third iteration waits for 3 *
  // kThroughputTasks.
  std::int64_t done = 0;
  for (auto _ : state) {
    done += kThroughputTasks;
    for (std::int64_t i = 0; i < kThroughputTasks; ++i) {
      arena->enqueue([c = counters.get(), workers] {
        int slot = tbb::this_task_arena::current_thread_index();
        if (slot < 0 || slot > workers) slot = workers;
        c[slot].value.fetch_add(1, std::memory_order_relaxed);
      });
    }
    // The drain is part of the timed iteration. Counters only grow, so a relaxed sum may lag but
    // cannot pass `done`; reaching it means every task has made its last access to `counters`,
    // which is freed on return.
    for (;;) {
      std::int64_t sum = 0;
      for (int i = 0; i <= workers; ++i) sum += counters[i].value.load(std::memory_order_relaxed);
      if (sum >= done) break;
      parker::cpu_relax();
    }
  }
  state.SetItemsProcessed(state.iterations() * kThroughputTasks);
}

}  // namespace

BENCHMARK(BM_TbbSpawnToStartSpinning)
    ->Name("tbb/spawn_to_start/spinning")
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_TbbSpawnToStartSleeping)
    ->Name("tbb/spawn_to_start/sleeping")
    ->Iterations(1)
    ->UseRealTime();
// The argument is the worker count. Real time is used because the tasks run on TBB's threads, not
// the benchmark's.
BENCHMARK(BM_TbbEmptyTasks)
    ->Name("tbb/empty_tasks")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace korva::bench

#endif  // KORVA_HAVE_TBB
