// Reading rate of the graph description reader on generated graph files of 1 to 16 MB (the
// fitted complexity shows the time is linear in the size), and nlohmann's DOM parse of the
// same 10 MB text as the peer: it checks only JSON syntax and builds a tree, while the reader
// also maps every key onto its record and checks every value kind.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../common/distribution.hpp"
#include "graph/json_structs.hpp"

namespace {

using korva::bench::with_distribution;

// A graph file in the shapes real graphs use: initialisation objects, then nodes in object
// form with typed constants, predecessor references, conditions and loops, every fourth
// node in array form, and a pretty-printed layout.
std::string make_graph(std::size_t target_bytes) {
  std::string text = "{\n  \"initializations\": [\n";
  for (int i = 0; i < 64; ++i) {
    text += fmt::format(
        "    {{\"name\": \"obj{}\", \"factor\": {}, \"args\": [{{\"type\": \"f64\", \"value\": "
        "\"{}.25\"}}]}},\n",
        i, i % 7 + 1, i);
  }
  text += "    {\"name\": \"last\", \"args\": [{\"type\": \"i64\", \"value\": \"1\"}]}\n  ],\n";
  text += "  \"nodes\": [\n";
  for (std::size_t i = 0; text.size() < target_bytes; ++i) {
    if (i > 0) text += ",\n";
    if (i % 4 == 3) {
      text += fmt::format(
          "    [\"node_{}\", {}, \"noop\", null, null, [{{\"type\": \"i64\", \"predecessor\": "
          "{{\"name\": \"node_{}\", \"indexes\": \"0..4\"}}}}], null, null, \"high\", \"0-3\"]",
          i, i % 16 + 1, i - 1);
      continue;
    }
    text += fmt::format(
        "    {{\n      \"name\": \"node_{}\",\n      \"factor\": \"obj{}\",\n      \"function\": "
        "\"process_block\",\n      \"args\": [\n        {{\"type\": \"u32\", \"value\": \"{}\"}},\n"
        "        {{\"type\": \"string\", \"value\": \"label \\\"{}\\\" \\u00e9t\\u00e9\"}},\n"
        "        {{\"type\": \"i64\", \"predecessor\": {{\"name\": \"node_{}\", \"indexes\": "
        "\"all\", \"group_by\": 2}},\n         \"condition\": {{\"operation\": \">=\", \"value\": "
        "\"0\", \"value_type\": \"i64\"}}}}\n      ],\n      \"loop\": {{\"name\": \"l{}\", "
        "\"factor\": 3}},\n      \"priority\": \"low\",\n      \"use_workers\": \"4\"\n    }}",
        i, i % 64, i * 7919, i, i == 0 ? 0 : i - 1, i);
  }
  text += "\n  ]\n}\n";
  return text;
}

const std::string& graph_of(std::size_t bytes) {
  static std::vector<std::pair<std::size_t, std::string>> cache;
  for (const auto& [size, text] : cache) {
    if (size == bytes) return text;
  }
  cache.emplace_back(bytes, make_graph(bytes));
  return cache.back().second;
}

void BM_ReadGraphFile(benchmark::State& state) {
  const std::string& text = graph_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto file = korva::json_structs::read_graph_file(text);
    if (!file) {
      state.SkipWithError(file.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(file->nodes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}

void BM_PeerNlohmannParse(benchmark::State& state) {
  const std::string& text = graph_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(tree.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Values of undeclared keys are skipped on an explicit stack: a million nested arrays.
void BM_SkipDeepUndeclaredValue(benchmark::State& state) {
  const std::size_t depth = static_cast<std::size_t>(state.range(0));
  const std::string text =
      "{\"deep\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"nodes\": []}";
  for (auto _ : state) {
    auto file = korva::json_structs::read_graph_file(text);
    benchmark::DoNotOptimize(file.has_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

constexpr std::int64_t kTenMegabytes = 10 << 20;

}  // namespace

BENCHMARK(BM_ReadGraphFile)
    ->RangeMultiplier(2)
    ->Range(1 << 20, 16 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadGraphFile)
    ->Name("BM_ReadGraphFile_10MB")
    ->Arg(kTenMegabytes)
    ->Apply(with_distribution)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerNlohmannParse)
    ->Arg(kTenMegabytes)
    ->Apply(with_distribution)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkipDeepUndeclaredValue)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
