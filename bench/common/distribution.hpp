// The run-to-run distribution a benchmark reports: repeat it, and report the median, the
// 99th percentile and the slowest repetition instead of the mean alone. The benchmarks of
// latency-bound paths (loading, typed value texts) apply it to every case; a stall shows in
// p99 and max, where a mean hides it.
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

// 20 runs, reported as p50, p99 and max only; for `->Apply(with_distribution)`.
inline void with_distribution(benchmark::internal::Benchmark* b) {
  b->Repetitions(20)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return percentile(v, 1.0); });
}

}  // namespace korva::bench
