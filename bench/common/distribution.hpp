// The run-to-run distribution a benchmark reports: repeat it, and report the median, the
// 99th percentile and the slowest repetition instead of the mean alone. The benchmarks of
// latency-bound paths (loading, typed value texts, values, runtime structures) apply it to every
// case; a stall shows in p99 and max, where a mean hides it. Benchmarks that time each
// operation themselves read their sorted samples through `sorted_quantile`.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace korva::bench {

// The nearest-rank percentile p (0 < p <= 1) of `v`.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(rank == 0 ? 0 : rank - 1, v.size() - 1)];
}

// The sample at rank floor(q * (n - 1)) of `sorted` (ascending, not empty): the rule of the
// benchmarks that time every operation and summarise the samples themselves.
template <class T>
double sorted_quantile(const std::vector<T>& sorted, double q) {
  return static_cast<double>(
      sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]);
}

// `repetitions` runs, reported as p50, p99 and max only.
inline void distribution(benchmark::internal::Benchmark* b, int repetitions) {
  b->Repetitions(repetitions)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return percentile(v, 1.0); });
}

// 20 runs, reported as p50, p99 and max only; for `->Apply(with_distribution)`.
inline void with_distribution(benchmark::internal::Benchmark* b) { distribution(b, 20); }

}  // namespace korva::bench
