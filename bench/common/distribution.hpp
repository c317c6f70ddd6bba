// The one percentile rule of the benchmarks, and the run-to-run distribution they report:
// repeat a case and report its median, its 99th percentile and its slowest repetition
// instead of the mean alone. The benchmarks of latency-bound paths (loading, reading graph
// files, typed value texts, values, runtime structures) apply it to every case; a stall
// shows in p99 and max, where a mean hides it. Benchmarks that time each operation
// themselves read their sorted samples through `sorted_quantile` and print p99 only where
// `has_p99` allows.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace korva::bench {

// Below 100 samples the nearest-rank p99 is the largest sample: it would only repeat max.
inline constexpr std::size_t kMinSamplesForP99 = 100;

inline constexpr bool has_p99(std::size_t samples) { return samples >= kMinSamplesForP99; }

// The nearest-rank quantile q (0 < q <= 1) of `sorted` (ascending, not empty): the sample at
// rank ceil(q * n), counted from 1. Of 20 samples p50 is the 10th, of 1000 p99 the 990th.
template <class T>
double sorted_quantile(const std::vector<T>& sorted, double q) {
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::min(rank == 0 ? 0 : rank - 1, sorted.size() - 1)]);
}

// The same rule for samples in any order.
template <class T>
double percentile(std::vector<T> v, double q) {
  std::sort(v.begin(), v.end());
  return sorted_quantile(v, q);
}

// `repetitions` runs, reported as p50, p99 (from 100 runs on) and max only.
inline void distribution(benchmark::internal::Benchmark* b, int repetitions) {
  b->Repetitions(repetitions)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); });
  if (has_p99(static_cast<std::size_t>(repetitions))) {
    b->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); });
  }
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return percentile(v, 1.0); });
}

// 20 runs, reported as p50 and max only; for `->Apply(with_distribution)`.
inline void with_distribution(benchmark::internal::Benchmark* b) { distribution(b, 20); }

}  // namespace korva::bench
