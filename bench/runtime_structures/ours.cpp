// The runtime's two hottest shared structures: the result map (every task writes its result
// and reads its predecessors') and the dependency counters (every completion decrements its
// successors). Measured:
//   - get / set of inline and heap-held values on one cell, with the allocations per
//     operation counted by the test-support counting allocator, which replaces malloc and its
//     relatives and every operator new (inline kinds must show 0);
//   - one writer and 1, 4 or 14 readers on one cell;
//   - reinit_slot of a 1k and a 64k cell row (inline, heap-held, already empty);
//   - counter decrements per readiness mode, alone (with the generation raised each time the
//     node drains, as slot recycling does) and contended by 2, 4 and 8 threads.
// The peer is the same cell behind a std::mutex (std::optional<CmTypes>), measured in the same
// run; p50 ratios against it are printed at the end.
//
// Single-threaded benchmarks run 30 repetitions, threaded ones 10; p50 and max of the
// per-repetition means are reported (too few runs for a p99 that is not the max).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "../common/distribution.hpp"
#include "../common/run.hpp"
#include "runtime/dependency_counter.hpp"
#include "runtime/result_map.hpp"
#define KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS
#include "support/test_support.hpp"

namespace {

using korva::CmTypes;
using korva::runtime::DependencyCounter;
using korva::runtime::LockFreeResultMap;
using korva::runtime::MultiThreadedCounter;
using korva::runtime::NodeCounterFigures;
using korva::task::NodeInfo;

void single(benchmark::internal::Benchmark* b) { korva::bench::distribution(b, 30); }
void threaded(benchmark::internal::Benchmark* b) { korva::bench::distribution(b, 10); }

NodeInfo cell(std::uint64_t slot, std::uint16_t node, std::uint64_t index) {
  NodeInfo info;
  info.slot = slot;
  info.node = node;
  info.index = index;
  return info;
}

// Allocations per iteration of the timed loop.
class AllocationCount {
 public:
  AllocationCount() : start_(korva::test_support::allocation_counts().allocations) {}
  void report(benchmark::State& state) const {
    const double n =
        static_cast<double>(korva::test_support::allocation_counts().allocations - start_);
    state.counters["allocs/op"] =
        n / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  }

 private:
  std::uint64_t start_;
};

const std::uint64_t kFactors[] = {16, 16, 16, 16};
const NodeInfo kCell = cell(1, 2, 7);

// ---- Result map, one thread --------------------------------------------------------------------

void BM_MapSetInline(benchmark::State& state) {
  LockFreeResultMap map(kFactors, 4);
  std::int64_t i = 0;
  const AllocationCount allocs;
  for (auto _ : state) map.set(kCell, CmTypes::make_i64(++i));
  allocs.report(state);
}
BENCHMARK(BM_MapSetInline)->Apply(single);

void BM_MapGetInline(benchmark::State& state) {
  LockFreeResultMap map(kFactors, 4);
  map.set(kCell, CmTypes::make_f64(2.5));
  const AllocationCount allocs;
  for (auto _ : state) {
    auto v = map.get(kCell);
    benchmark::DoNotOptimize(v);
  }
  allocs.report(state);
}
BENCHMARK(BM_MapGetInline)->Apply(single);

void BM_MapSetShared(benchmark::State& state) {
  LockFreeResultMap map(kFactors, 4);
  const CmTypes text = CmTypes::make_string("a node result held in a shared block");
  const AllocationCount allocs;
  for (auto _ : state) map.set(kCell, text);
  allocs.report(state);
}
BENCHMARK(BM_MapSetShared)->Apply(single);

void BM_MapGetShared(benchmark::State& state) {
  LockFreeResultMap map(kFactors, 4);
  map.set(kCell, CmTypes::make_string("a node result held in a shared block"));
  const AllocationCount allocs;
  for (auto _ : state) {
    auto v = map.get(kCell);
    benchmark::DoNotOptimize(v);
  }
  allocs.report(state);
}
BENCHMARK(BM_MapGetShared)->Apply(single);

// The peer: one cell behind a mutex.
struct MutexCell {
  std::mutex mutex;
  std::optional<CmTypes> value;
  void set(CmTypes v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
  std::optional<CmTypes> get() {
    std::lock_guard lock(mutex);
    return value;
  }
};

void BM_MutexSetInline(benchmark::State& state) {
  MutexCell c;
  std::int64_t i = 0;
  for (auto _ : state) c.set(CmTypes::make_i64(++i));
}
BENCHMARK(BM_MutexSetInline)->Apply(single);

void BM_MutexGetInline(benchmark::State& state) {
  MutexCell c;
  c.set(CmTypes::make_f64(2.5));
  for (auto _ : state) {
    auto v = c.get();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_MutexGetInline)->Apply(single);

void BM_MutexGetShared(benchmark::State& state) {
  MutexCell c;
  c.set(CmTypes::make_string("a node result held in a shared block"));
  for (auto _ : state) {
    auto v = c.get();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_MutexGetShared)->Apply(single);

// ---- One writer, many readers on one cell -----------------------------------------------------
// Thread 0 writes, the others read; "writes" and "reads" are per second over all threads.

LockFreeResultMap g_shared_map(kFactors, 4);
MutexCell g_shared_mutex_cell;

template <bool kShared>
void BM_MapOneWriterReaders(benchmark::State& state) {
  const CmTypes text = CmTypes::make_string("a node result held in a shared block");
  if (state.thread_index() == 0) {
    g_shared_map.set(kCell, kShared ? text : CmTypes::make_i64(0));
    std::int64_t i = 0;
    for (auto _ : state) {
      if constexpr (kShared) {
        g_shared_map.set(kCell, text);
      } else {
        g_shared_map.set(kCell, CmTypes::make_i64(++i));
      }
    }
    state.counters["writes"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  } else {
    for (auto _ : state) {
      auto v = g_shared_map.get(kCell);
      benchmark::DoNotOptimize(v);
    }
    state.counters["reads"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_MapOneWriterReaders<false>)
    ->Name("BM_MapOneWriterReaders/inline")
    ->Threads(2)
    ->Threads(5)
    ->Threads(15)
    ->UseRealTime()
    ->Apply(threaded);
BENCHMARK(BM_MapOneWriterReaders<true>)
    ->Name("BM_MapOneWriterReaders/shared")
    ->Threads(2)
    ->Threads(5)
    ->Threads(15)
    ->UseRealTime()
    ->Apply(threaded);

void BM_MutexOneWriterReaders(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::int64_t i = 0;
    for (auto _ : state) g_shared_mutex_cell.set(CmTypes::make_i64(++i));
    state.counters["writes"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  } else {
    for (auto _ : state) {
      auto v = g_shared_mutex_cell.get();
      benchmark::DoNotOptimize(v);
    }
    state.counters["reads"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_MutexOneWriterReaders)
    ->Name("BM_MutexOneWriterReaders/inline")
    ->Threads(2)
    ->Threads(5)
    ->Threads(15)
    ->UseRealTime()
    ->Apply(threaded);

// ---- reinit_slot --------------------------------------------------------------------------------
// Arg 0: cells in the row; arg 1: 0 inline values, 1 String values, 2 already empty.

void BM_MapReinitSlot(benchmark::State& state) {
  const auto cells = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t factors[] = {cells};
  LockFreeResultMap map(factors, 2);
  const CmTypes text = CmTypes::make_string("a node result held in a shared block");
  for (auto _ : state) {
    state.PauseTiming();
    if (state.range(1) != 2) {
      for (std::uint64_t i = 0; i < cells; ++i) {
        map.set(cell(1, 0, i),
                state.range(1) == 0 ? CmTypes::make_u32(static_cast<std::uint32_t>(i)) : text);
      }
    }
    state.ResumeTiming();
    map.reinit_slot(1);
  }
  state.counters["time/cell"] =
      benchmark::Counter(static_cast<double>(cells) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MapReinitSlot)
    ->ArgNames({"cells", "kind"})
    ->ArgsProduct({{1024, 65536}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->Apply(single);

// ---- Dependency counters ----------------------------------------------------------------------
// Arg 0: 0 progressive, 1 target instance, 2 barrier.

constexpr std::uint64_t kNodeFactor = 64;

NodeCounterFigures counter_node(std::int64_t mode) {
  NodeCounterFigures n;
  n.name = "bench";
  n.factor = kNodeFactor;
  if (mode == 2) n.barrier_args.push_back({std::nullopt, 0});
  return n;
}

const char* mode_name(std::int64_t mode) {
  return mode == 0 ? "progressive" : mode == 1 ? "target" : "barrier";
}

// One stream after the other: the node receives its 64 completions, then the generation is
// raised, as slot recycling does; every instance is handed out once per stream.
void BM_CounterDecrementAlone(benchmark::State& state) {
  const NodeCounterFigures node = counter_node(state.range(0));
  MultiThreadedCounter counter(4, {kNodeFactor}, std::span(&node, 1));
  DependencyCounter& c = counter;
  std::vector<std::uint64_t> ready;
  ready.reserve(kNodeFactor);
  std::uint32_t generation = 1;
  std::uint64_t i = 0, handed = 0;
  const AllocationCount allocs;
  for (auto _ : state) {
    const std::optional<std::uint64_t> target =
        state.range(0) == 1 ? std::optional<std::uint64_t>(i % kNodeFactor) : std::nullopt;
    c.decrease_and_get_ready_into(2, 0, generation, std::nullopt, 1, target, ready);
    handed += ready.size();
    if (++i % kNodeFactor == 0) ++generation;
  }
  allocs.report(state);
  state.SetLabel(mode_name(state.range(0)));
  state.counters["handed/op"] =
      static_cast<double>(handed) / static_cast<double>(std::max<std::uint64_t>(i, 1));
}
BENCHMARK(BM_CounterDecrementAlone)->ArgName("mode")->DenseRange(0, 2)->Apply(single);

// All threads decrement the same node of the same slot in one long generation (a count too
// large to drain during the run), so every call meets the others on the same counter word.
MultiThreadedCounter* g_contended[3];

void BM_CounterDecrementContended(benchmark::State& state) {
  const std::int64_t mode = state.range(0);
  if (state.thread_index() == 0) {
    const NodeCounterFigures node = counter_node(mode);
    delete g_contended[mode];
    g_contended[mode] = new MultiThreadedCounter(4, {0xFFFF'FFFFu}, std::span(&node, 1));
  }
  std::vector<std::uint64_t> ready;
  ready.reserve(kNodeFactor);
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index());
  for (auto _ : state) {
    DependencyCounter& c = *g_contended[mode];
    const std::optional<std::uint64_t> target =
        mode == 1 ? std::optional<std::uint64_t>(i % kNodeFactor) : std::nullopt;
    c.decrease_and_get_ready_into(2, 0, 7, std::nullopt, 1, target, ready);
    ++i;
  }
  state.SetLabel(mode_name(mode));
}
BENCHMARK(BM_CounterDecrementContended)
    ->ArgName("mode")
    ->DenseRange(0, 2)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->Apply(threaded);

// Console output plus the p50 ratios against the mutex-guarded cell.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, so that a redirected run stays plain text.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "p50") p50_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_MapSetInline", "BM_MutexSetInline"},
        {"BM_MapGetInline", "BM_MutexGetInline"},
        {"BM_MapGetShared", "BM_MutexGetShared"},
    };
    std::printf("\np50 ratio against the mutex-guarded cell (lower is faster):\n");
    for (const auto& [ours, peer] : pairs) {
      const auto a = find(ours);
      const auto b = find(peer);
      if (!a || !b || *b <= 0) continue;
      std::printf("  %-22s %7.2f ns  vs %7.2f ns  x%.2f\n", ours, *a, *b, *a / *b);
    }
  }

 private:
  std::optional<double> find(const std::string& prefix) const {
    for (const auto& [name, ns] : p50_) {
      if (name.rfind(prefix + "/", 0) == 0 || name == prefix) return ns;
    }
    return std::nullopt;
  }
  std::map<std::string, double> p50_;
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return korva::bench::run_multithreaded(argc, argv, reporter);
}
