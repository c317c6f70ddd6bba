// The main of the benchmarks whose numbers depend on atomic reference counting: glibc lets
// libstdc++ skip atomics while the process has only ever had one thread, which makes a
// single-threaded baseline look falsely fast. One thread is started and joined first.
#pragma once

#include <benchmark/benchmark.h>

#include "support/thread.hpp"

namespace korva::bench {

inline int run_multithreaded(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (auto t = thread::spawn("bench-mt", thread::kRuntimeStackSize, [] {}); t) t->join();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace korva::bench
