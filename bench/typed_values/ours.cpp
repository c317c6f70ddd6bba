// Typed value texts: the cost of one string_to_cmtype call per constant of a graph file, by
// type, and of a 1000-element Vec<f64>. The float baselines in the same run are the two
// correctly rounding conversions the parser can use: std::from_chars on the text as it is,
// and strtod_l in the "C" locale on a NUL-terminated copy.
//
// Each benchmark runs 20 repetitions; p50 and max of the per-repetition means are reported
// (too few runs for a p99 that is not the max).
#include <benchmark/benchmark.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "../common/distribution.hpp"
#include "korva/types/parsers.hpp"

namespace {

using korva::bench::with_distribution;

void parse(benchmark::State& state, const char* type, std::string text) {
  for (auto _ : state) {
    auto v = korva::string_to_cmtype(type, text);
    benchmark::DoNotOptimize(v);
  }
}

BENCHMARK_CAPTURE(parse, i32, "i32", "-123456")->Apply(with_distribution);
BENCHMARK_CAPTURE(parse, u128_max, "u128", "340282366920938463463374607431768211455")
    ->Apply(with_distribution);
BENCHMARK_CAPTURE(parse, f64_short, "f64", "3.14159")->Apply(with_distribution);
BENCHMARK_CAPTURE(parse, f64_17_digits, "f64", "2.2250738585072011e-308")->Apply(with_distribution);
BENCHMARK_CAPTURE(parse, f32_subnormal, "f32", "1e-40")->Apply(with_distribution);
BENCHMARK_CAPTURE(parse, string, "String", "a plain text value")->Apply(with_distribution);
BENCHMARK_CAPTURE(parse, complex32_sum, "Complex32", "3.5+2.5i")->Apply(with_distribution);
BENCHMARK_CAPTURE(parse, complex32_json, "Complex32", R"({"re":3.5,"im":2.5})")
    ->Apply(with_distribution);
BENCHMARK_CAPTURE(parse, unknown_type, "List<i32>", "1")->Apply(with_distribution);

void vec_f64(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += (i ? ", " : "") + std::to_string(i * 0.37);
  for (auto _ : state) {
    auto v = korva::string_to_cmtype("Vec<f64>", text);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(vec_f64)->Apply(with_distribution);

void baseline_from_chars(benchmark::State& state) {
  const std::string text = "3.14159";
  for (auto _ : state) {
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(baseline_from_chars)->Apply(with_distribution);

void baseline_strtod_l(benchmark::State& state) {
  const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text = "3.14159";
  for (auto _ : state) {
    std::string copy(text);
    double d = strtod_l(copy.c_str(), nullptr, c);
    benchmark::DoNotOptimize(d);
  }
  freelocale(c);
}
BENCHMARK(baseline_strtod_l)->Apply(with_distribution);

}  // namespace

BENCHMARK_MAIN();
