// A3: fan-out 1 -> 64 -> 1. A graph "a" (1 instance) -> "b" (64 instances, each reading a's
// result) -> "c" (1 instance, a barrier on b) in one slot. A sample is one stream's start of
// c - start of a. Beside it the same shape of oneTBB continue_nodes (tbb.cpp).
#include <cstdint>
#include <vector>

#include "../common/report.hpp"
#include "../common/runtime_rig.hpp"

namespace korva::bench {

std::vector<std::int64_t> tbb_fan_out(int width, int samples);

namespace {

constexpr int kWidth = 64;
constexpr int kWarm = 200;
constexpr int kSamples = 2'000;

rig::Stamps g_a;
rig::Stamps g_c;

void ours(rig::SchedulerKind kind) {
  g_a.reset(kWarm + kSamples);
  g_c.reset(kWarm + kSamples);
  rig::RunSpec spec;
  spec.kind = kind;
  spec.slots = 1;
  spec.max_streams = kWarm + kSamples;
  spec.nodes = {{"a", 1, {}, rig::stamping<g_a>},
                {"b", kWidth, {rig::result_of(0)}, rig::one},
                {"c", 1, {rig::barrier_on(1)}, rig::stamping<g_c>}};
  rig::Run::all_streams(std::move(spec));
  std::vector<std::int64_t> v;
  for (int i = kWarm; i < kWarm + kSamples; ++i) v.push_back(g_c.values()[i] - g_a.values()[i]);
  print_row("A3", rig::kind_name(kind), "ours", v, "ns");
}

}  // namespace
}  // namespace korva::bench

int main() {
  using namespace korva::bench;
  for (const auto kind : rig::kKinds) ours(kind);
#if defined(KORVA_HAVE_TBB)
  print_row("A3", "tbb", "peer", tbb_fan_out(kWidth, kSamples), "ns");
#endif
  return 0;
}
