// Loading a 20,000-node chain: the whole load (reader, initialisation objects, node and
// argument parsing, the graph's derived lists and the load-time checks) against the reader
// alone, which is the floor the loader builds on; the same from a file; the dependency counts
// compilation derives from the loaded graph; and the per-argument instance mapping the
// runtime calls for every task. Load times are reported as p50/max over repetitions.
// Also the peak resident memory of loading and compiling a file just under the whole-file
// budget of offsets and initialisation values, and of refusing files past it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../common/distribution.hpp"
#include "graph/graph_compiled.hpp"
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

// --- Peak memory at the whole-file budget ---------------------------------------------------

// The node "src", then one node reading `ranges` ranges of 2^20 offsets from it, after
// `objects` objects of `values` values each.
std::string budget_file(int ranges, int objects, std::uint64_t values) {
  std::string text = R"({"initializations": [)";
  for (int i = 0; i < objects; ++i) {
    text += fmt::format(
        R"({}{{"name": "o{}", "factor": {}, "args": [{{"type": "u8", "value": "1"}}]}})",
        i == 0 ? "" : ", ", i, values);
  }
  text += R"(], "nodes": [{"name": "src", "function": "noop", "args": []},
    {"name": "n", "function": "noop", "args": [)";
  for (int i = 0; i < ranges; ++i) {
    text += fmt::format(
        R"({}{{"type": "$res", "predecessor": {{"name": "src", "indexes": "0-1048575"}}}})",
        i == 0 ? "" : ", ");
  }
  return text + "]}]}";
}

class GlobalGroup : public korva::worker_groups::WorkerGroupSource {
 public:
  std::uint64_t group_for(
      const std::optional<korva::worker_range::WorkerRangeSpec>&) const override {
    return 0;
  }
};

std::int64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Peak resident bytes that loading (and, when it loads, compiling) `text` adds, measured in
// a child process: its freed heap is trimmed and its high-water mark reset first, so the
// figure is what this one file costs. -1 when the measurement fails.
std::int64_t peak_bytes(const std::string& text, bool* loaded) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::malloc_trim(0);
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // resets VmHWM to the current resident size
    }
    const std::int64_t base = status_kib("VmRSS");
    std::int64_t result[2] = {0, 0};
    auto spec = korva::graph_gen::from_json_str(text, 8);
    if (spec) {
      const GlobalGroup groups;
      auto compiled = korva::graph_compiled::compile(std::move(*spec), groups);
      benchmark::DoNotOptimize(compiled.node_count);
      result[1] = 1;
    }
    result[0] = (status_kib("VmHWM") - base) * 1024;
    (void)!::write(pipe_fds[1], result, sizeof result);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::int64_t result[2] = {-1, 0};
  const bool read_all = ::read(pipe_fds[0], result, sizeof result) == sizeof result;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read_all) return -1;
  *loaded = result[1] != 0;
  return result[0];
}

// Files at the budget (2^22 entries: four ranges of 2^20 offsets, or four objects of 2^20
// values), and the small files the budget exists for: sixteen full ranges, three full
// objects, 200 KB of full ranges.
void BM_PeakAtTheFileBudget(benchmark::State& state) {
  const struct {
    const char* name;
    std::string text;
    std::uint64_t entries;
  } files[] = {
      {"at_budget_ranges", budget_file(4, 0, 0), korva::graph_gen::kMaxFileEntries},
      {"at_budget_objects", budget_file(0, 4, 1048576), korva::graph_gen::kMaxFileEntries},
      {"ranges", budget_file(16, 0, 0), 16u << 20},
      {"objects", budget_file(0, 3, 16777216), 3u << 24},
      {"ranges_200KB", budget_file(2900, 0, 0), std::uint64_t{2900} << 20},
  };
  for (auto _ : state) {
    for (const auto& f : files) {
      bool loaded = false;
      const std::int64_t peak = peak_bytes(f.text, &loaded);
      const std::string key = f.name;
      state.counters[key + "_file_bytes"] = static_cast<double>(f.text.size());
      state.counters[key + "_loaded"] = loaded ? 1 : 0;
      state.counters[key + "_peak_MB"] = static_cast<double>(peak) / 1e6;
      state.counters[key + "_bytes_per_entry"] =
          static_cast<double>(peak) / static_cast<double>(f.entries);
    }
  }
}

void with_distribution_ms(benchmark::internal::Benchmark* b) {
  korva::bench::with_distribution(b);
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_PeakAtTheFileBudget)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadChain)->Apply(with_distribution_ms);
BENCHMARK(BM_ReaderAlone)->Apply(with_distribution_ms);
BENCHMARK(BM_LoadChainFromFile)->Apply(with_distribution_ms);
BENCHMARK(BM_DependencyCounts)->Apply(with_distribution_ms);
BENCHMARK(BM_FindPredIndex)->Arg(16)->Arg(1 << 20);

BENCHMARK_MAIN();
