// The one output line of the runtime benchmarks (bench/a1_* .. bench/a8_*), read by bench/run:
//   @row <row> <variant> <role> <p50> <p99> <max> <unit>
// `role` is ours, peer (oneTBB) or floor (the bare system calls the runtime cannot beat);
// p50/p99/max are nearest-rank quantiles of one run's samples (bench/common/distribution.hpp).
// Everything else on standard output (the runtime's log) is ignored by bench/run.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

#include "distribution.hpp"

namespace korva::bench {

template <class T>
void print_row(const char* row, const char* variant, const char* role, std::vector<T> samples,
               const char* unit) {
  if (samples.empty()) {
    std::printf("@row %s %s %s nan nan nan %s\n", row, variant, role, unit);
  } else {
    std::sort(samples.begin(), samples.end());
    // Below 100 samples p99 is the largest sample (the nearest-rank rule).
    std::printf("@row %s %s %s %.6g %.6g %.6g %s\n", row, variant, role,
                sorted_quantile(samples, 0.50), sorted_quantile(samples, 0.99),
                static_cast<double>(samples.back()), unit);
  }
  std::fflush(stdout);
}

// Consecutive differences of `stamps` (one per sample).
template <class T>
std::vector<T> deltas(const std::vector<T>& stamps) {
  std::vector<T> d;
  for (std::size_t i = 1; i < stamps.size(); ++i) d.push_back(stamps[i] - stamps[i - 1]);
  return d;
}

}  // namespace korva::bench
