// Graph compilation of chains of 1,000 to 65,536 nodes (the largest graph 16-bit ids allow),
// each node reading its predecessor's instance at its own index, plus a wide fan-out: one
// node of factor 4,096 read in blocks by 20,000 consumers. Prints the time per compilation
// (the fitted complexity shows it linear in the node count) and the peak heap that one
// compilation adds, counted by the test-support counting allocator (malloc and its
// relatives and every operator new); the process's peak resident size goes to the end of the
// output. Dense n x n index tables would need 22 GB at 20,000 nodes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "graph/graph_compiled.hpp"
#define KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS
#include "support/test_support.hpp"

namespace {

using korva::CmTypes;
using korva::graph_struct::Arg;
using korva::graph_struct::Node;
using korva::graph_struct::PredecessorRef;

class GlobalGroup : public korva::worker_groups::WorkerGroupSource {
 public:
  std::uint64_t group_for(
      const std::optional<korva::worker_range::WorkerRangeSpec>&) const override {
    return 0;
  }
};

Arg res(std::uint16_t pred, std::vector<std::int64_t> indexes) {
  Arg a;
  a.value = CmTypes::make_res(pred);
  a.predecessor = PredecessorRef{pred, std::move(indexes), std::nullopt};
  return a;
}

Node make_node(std::size_t id, std::uint64_t factor, std::vector<Arg> args) {
  Node n;
  n.name = "node_" + std::to_string(id);
  n.function = "noop";
  n.factor = factor;
  n.args = std::move(args);
  n.args.push_back(Arg{CmTypes::make_ref(0), std::nullopt, std::nullopt});
  n.id = static_cast<std::uint16_t>(id);
  return n;
}

korva::graph::Graph chain(std::size_t n) {
  korva::graph::Graph g;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Arg> args;
    if (i > 0) args.push_back(res(static_cast<std::uint16_t>(i - 1), {0}));
    g.add_node(make_node(i, 16, std::move(args)));
  }
  return g;
}

korva::graph::Graph fan_out(std::size_t consumers) {
  korva::graph::Graph g;
  g.add_node(make_node(0, 4096, {}));
  for (std::size_t i = 1; i <= consumers; ++i) {
    std::vector<std::int64_t> block;
    for (std::int64_t k = 0; k < 4; ++k) block.push_back(static_cast<std::int64_t>(i * 4) + k);
    g.add_node(make_node(i, 4, {res(0, std::move(block))}));
  }
  return g;
}

std::vector<std::vector<CmTypes>> init_values() {
  return {{CmTypes::make_usize(0)}, {CmTypes::make_usize(1)}};
}

void run(benchmark::State& state, const korva::graph::Graph& prepared) {
  const GlobalGroup groups;
  std::int64_t peak_added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    korva::graph::Graph copy = prepared;
    korva::test_support::reset_peak();
    const std::int64_t before = korva::test_support::allocation_counts().live_bytes;
    state.ResumeTiming();
    korva::graph_compiled::GraphCompiled compiled =
        korva::graph_compiled::compile(std::move(copy), init_values(), groups);
    benchmark::DoNotOptimize(compiled.successor_arena.entries.data());
    state.PauseTiming();
    peak_added = std::max(peak_added, korva::test_support::allocation_counts().peak_bytes - before);
    { auto drop = std::move(compiled); }
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
  state.counters["peak_heap_MB"] = static_cast<double>(peak_added) / (1024.0 * 1024.0);
}

void BM_CompileChain(benchmark::State& state) {
  const korva::graph::Graph g = chain(static_cast<std::size_t>(state.range(0)));
  run(state, g);
}
BENCHMARK(BM_CompileChain)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_CompileFanOut(benchmark::State& state) {
  const korva::graph::Graph g = fan_out(static_cast<std::size_t>(state.range(0)));
  run(state, g);
}
BENCHMARK(BM_CompileFanOut)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident size of the whole run: %.1f MB\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
