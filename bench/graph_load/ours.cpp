// Loading a 20,000-node chain: the whole load (reader, initialisation objects, node and
// argument parsing, the graph's derived lists and the load-time checks) against the reader
// alone, which is the floor the loader builds on; the same from a file; the dependency counts
// compilation derives from the loaded graph; and the per-argument instance mapping the
// runtime calls for every task. Load times are reported as p50/max over repetitions.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../common/distribution.hpp"
#include "graph/graph_gen.hpp"
#include "graph/graph_struct.hpp"
#include "graph/json_structs.hpp"

namespace {

constexpr int kChainNodes = 20000;

// The packet source, then a chain in which every node reads its predecessor's instances
// through an index list and carries typed constants, a named factor and a worker set.
std::string make_chain(int nodes) {
  std::string text = R"({
  "initializations": [
    {"name": "width", "args": [{"type": "usize", "value": "8"}]},
    {"name": "gain", "args": [{"type": "f64", "value": "0.5"}]},
    {"name": "ticks", "function": "noop", "factor": "width", "args": [{"type": "usize", "value": "$index"}]}
  ],
  "network_config": {"socket_type": "udp", "num_sockets": 2, "packet_length": 1024,
    "stream_packets": 8, "address": "127.0.0.1", "start_port": 9000,
    "extract_packet_func": "noop", "id_function": "noop",
    "index_function": {"function": "noop", "args": []}},
  "nodes": [
)";
  for (int i = 0; i < nodes; ++i) {
    const std::string pred = i == 0 ? "$network" : fmt::format("node_{}", i - 1);
    text += fmt::format(
        R"(    {{"name": "node_{}", "function": "noop", "factor": "width", "priority": "{}",
     "use_workers": "0-3", "args": [
       {{"type": "$res", "predecessor": {{"name": "{}", "indexes": "{}"}}}},
       {{"type": "f64", "value": "{}.25"}},
       {{"type": "$ref", "value": "gain"}},
       {{"type": "i32", "value": "{}", "condition": {{"operation": "Gt", "value": "0", "value_type": "i32"}}}}]}}{}
)",
        i, i % 3 == 0 ? "high" : "normal", pred, i % 2 == 0 ? "$index" : "-1,0,1", i, i,
        i + 1 == nodes ? "" : ",");
  }
  text += "  ]\n}\n";
  return text;
}

const std::string& chain() {
  static const std::string text = make_chain(kChainNodes);
  return text;
}

void BM_LoadChain(benchmark::State& state) {
  const std::string& text = chain();
  for (auto _ : state) {
    auto spec = korva::graph_gen::from_json_str(text, 8);
    if (!spec) {
      state.SkipWithError(spec.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(spec->graph.nodes().data());
  }
  state.counters["nodes"] = kChainNodes;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReaderAlone(benchmark::State& state) {
  const std::string& text = chain();
  for (auto _ : state) {
    auto file = korva::json_structs::read_graph_file(text);
    benchmark::DoNotOptimize(file->nodes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LoadChainFromFile(benchmark::State& state) {
  char path[] = "/tmp/korva_bench_chain_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  ::close(fd);
  std::ofstream(path, std::ios::binary) << chain();
  for (auto _ : state) {
    auto spec = korva::graph_gen::from_json(path, 8);
    if (!spec) {
      state.SkipWithError(spec.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(spec->graph.nodes().data());
  }
  ::unlink(path);
}

void BM_DependencyCounts(benchmark::State& state) {
  const auto spec = korva::graph_gen::from_json_str(chain(), 8);
  for (auto _ : state) {
    auto counts = spec->graph.dependency_count_vec();
    benchmark::DoNotOptimize(counts.data());
  }
}

// The argument-collection call: mostly offsets 0 and -1 within the factor, as index lists
// are written.
void BM_FindPredIndex(benchmark::State& state) {
  std::vector<std::int64_t> offsets(1024);
  for (std::size_t i = 0; i < offsets.size(); ++i)
    offsets[i] = static_cast<std::int64_t>(i % 3) - 1;
  const std::uint64_t factor = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t sum = 0;
  std::uint64_t i = 0;
  for (auto _ : state) {
    for (std::int64_t k : offsets) {
      sum += korva::graph_struct::find_pred_index(i, k, factor);
      i = i + 1 == factor ? 0 : i + 1;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * offsets.size()));
}

void with_distribution_ms(benchmark::internal::Benchmark* b) {
  korva::bench::with_distribution(b);
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_LoadChain)->Apply(with_distribution_ms);
BENCHMARK(BM_ReaderAlone)->Apply(with_distribution_ms);
BENCHMARK(BM_LoadChainFromFile)->Apply(with_distribution_ms);
BENCHMARK(BM_DependencyCounts)->Apply(with_distribution_ms);
BENCHMARK(BM_FindPredIndex)->Arg(16)->Arg(1 << 20);

BENCHMARK_MAIN();
