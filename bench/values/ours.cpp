// Copy + release of values: the cost every consumer pays when a node result is copied into
// its argument array; and the walks over nested values (equality, debug text, release). An inline
// value is 24 bytes and no atomic; a shared value is one relaxed increment and one release
// decrement on the block's holder counter. The baseline is std::shared_ptr copy + release in the
// same run. libstdc++ skips the atomics while glibc reports the process single-threaded, which the
// runtime never is: main starts (and joins) one thread first so both sides pay for atomic counts.
//
// Each benchmark runs 30 repetitions; p50 and max of the per-repetition means are reported
// (too few runs for a p99 that is not the max), and the p50 ratios against the baseline are printed
// at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/distribution.hpp"
#include "../common/run.hpp"
#include "korva/types/cm_types.hpp"

namespace {

using korva::CmTypes;

void with_distribution(benchmark::internal::Benchmark* b) { korva::bench::distribution(b, 30); }

void BM_CopyReleaseInline(benchmark::State& state) {
  const CmTypes v = CmTypes::make_i64(42);
  for (auto _ : state) {
    CmTypes copy = v;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyReleaseInline)->Apply(with_distribution);

void BM_CopyReleaseShared(benchmark::State& state) {
  const CmTypes v = CmTypes::make_string("a payload held in a shared block");
  for (auto _ : state) {
    CmTypes copy = v;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyReleaseShared)->Apply(with_distribution);

void BM_CopyReleaseSharedBytes(benchmark::State& state) {
  const CmTypes v = CmTypes::make_bytes(std::vector<std::uint8_t>(1500, 0xAB));  // a packet
  for (auto _ : state) {
    CmTypes copy = v;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyReleaseSharedBytes)->Apply(with_distribution);

void BM_SharedPtrCopy(benchmark::State& state) {
  const auto p = std::make_shared<std::string>("a payload held in a shared block");
  for (auto _ : state) {
    std::shared_ptr<std::string> copy = p;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SharedPtrCopy)->Apply(with_distribution);

// Nested values: a tree of four levels with eight elements each (4,096 I32 leaves, 585
// arrays) and a chain of 64 one-element arrays. Equality and the debug text walk them with
// an explicit stack (no recursion); build + release measures the release walk together with
// the allocations of building the value.
CmTypes tree(int levels) {
  std::vector<CmTypes> elements;
  for (int i = 0; i < 8; ++i)
    elements.push_back(levels == 1 ? CmTypes::make_i32(i) : tree(levels - 1));
  return CmTypes::make_vec_cmt(std::move(elements));
}

CmTypes chain(int depth) {
  CmTypes v = CmTypes::make_i32(7);
  for (int i = 0; i < depth; ++i) {
    std::vector<CmTypes> one;
    one.push_back(std::move(v));
    v = CmTypes::make_vec_cmt(std::move(one));
  }
  return v;
}

void BM_EqualTree(benchmark::State& state) {
  const CmTypes a = tree(4);
  const CmTypes b = tree(4);
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_EqualTree)->Apply(with_distribution);

void BM_EqualChain64(benchmark::State& state) {
  const CmTypes a = chain(64);
  const CmTypes b = chain(64);
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_EqualChain64)->Apply(with_distribution);

void BM_DebugTextTree(benchmark::State& state) {
  const CmTypes a = tree(4);
  std::string out;
  for (auto _ : state) {
    out.clear();
    a.append_debug_text(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DebugTextTree)->Apply(with_distribution);

void BM_BuildReleaseTree(benchmark::State& state) {
  for (auto _ : state) {
    CmTypes v = tree(4);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BuildReleaseTree)->Apply(with_distribution);

void BM_BuildReleaseChain64(benchmark::State& state) {
  for (auto _ : state) {
    CmTypes v = chain(64);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BuildReleaseChain64)->Apply(with_distribution);

// Console output plus the p50 ratios against the shared_ptr baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "p50") p50_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto base = p50_.find("BM_SharedPtrCopy");
    if (base == p50_.end() || base->second <= 0) return;
    std::printf("\np50 ratio against std::shared_ptr copy + release (lower is faster):\n");
    for (const auto& [name, ns] : p50_) {
      if (name == base->first) continue;
      std::printf("  %-28s %6.2f ns  x%.2f\n", name.c_str(), ns, ns / base->second);
    }
  }

 private:
  std::map<std::string, double> p50_;
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return korva::bench::run_multithreaded(argc, argv, reporter);
}
