// Cost of a developer trace and of the logger's filter check, which every module pays on
// its hot paths even when the event is disabled. The process-wide logger is installed as the
// front end installs it (level INFO, KORVA_LOG unset unless the caller sets it), writing to
// standard output; no benchmarked event passes it, so nothing is written while timing.
//
//   build/default/bench/bench_debug_trace --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "support/debug.hpp"
#include "support/log.hpp"

namespace {

using korva::log::Filter;
using korva::log::Level;

void BM_PrintDebugDisabled(benchmark::State& state) {
  int node = 0;
  for (auto _ : state) {
    korva::debug::print_debug("DEPCOUNT: node {} slot {} remaining {}", node, 3, 17);
    benchmark::DoNotOptimize(++node);
  }
}
BENCHMARK(BM_PrintDebugDisabled);

void BM_LogDebugWithFieldsDisabled(benchmark::State& state) {
  std::uint64_t core = 0;
  for (auto _ : state) {
    korva::log::debug("korva_core::runtime::threading", {{"thread_id", core}, {"core", core}},
                      "resolution thread pinned");
    benchmark::DoNotOptimize(++core);
  }
}
BENCHMARK(BM_LogDebugWithFieldsDisabled);

// The filter alone, for the shapes of KORVA_LOG that operators use; the argument picks one.
const char* const kFilters[] = {
    "info",
    "warn,korva_core::runtime=debug",
    "info,korva_core::graph=trace,korva_core::scheduler=debug,korva_core::runtime::init=debug",
};

void BM_FilterRejects(benchmark::State& state) {
  const Filter filter = *Filter::parse(kFilters[state.range(0)]);
  state.SetLabel(kFilters[state.range(0)]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.enabled(Level::Trace, "korva_core::debug"));
  }
}
BENCHMARK(BM_FilterRejects)->DenseRange(0, 2);

// Events at or above the lowest threshold walk the target directives.
void BM_FilterWalksTargets(benchmark::State& state) {
  const Filter filter = *Filter::parse(kFilters[state.range(0)]);
  state.SetLabel(kFilters[state.range(0)]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.enabled(Level::Debug, "korva_core::debug"));
  }
}
BENCHMARK(BM_FilterWalksTargets)->DenseRange(0, 2);

std::optional<korva::log::WallTime> fixed_clock() noexcept {
  return korva::log::WallTime{1748765730, 123456};
}

// For scale: formatting one enabled line (no write), with the wall clock (argument 0) and
// without it (1), which shows what reading CLOCK_REALTIME costs on this machine.
void BM_FormatLine(benchmark::State& state) {
  const korva::log::Formatter formatter(
      false, state.range(0) == 0 ? &korva::log::system_wall_clock : &fixed_clock);
  std::string line;
  const korva::log::Field fields[] = {{"slot", 3u}, {"core", 7u}, {"name", "resolution-0"}};
  for (auto _ : state) {
    line.clear();
    formatter.format(line, Level::Info, "korva_core::runtime::threading",
                     "resolution thread pinned", fields);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FormatLine)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  korva::log::install(Level::Info, false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
