// A2: one hop of a chain resolved on the worker. A graph of 256 nodes of one instance each,
// node i reading node i - 1's result: every finished task resolves its successor on its own
// worker and spawns it. A sample is one stream's (start of node 255 - start of node 0) / 255.
// Beside it a chain of 256 oneTBB continue_nodes (tbb.cpp), timed the same way.
#include <cstdint>
#include <string>
#include <vector>

#include "../common/report.hpp"
#include "../common/runtime_rig.hpp"

namespace korva::bench {

std::vector<double> tbb_chain_hops(int length, int samples);

namespace {

constexpr int kLength = 256;
constexpr int kWarm = 100;
constexpr int kSamples = 1'000;

rig::Stamps g_first;
rig::Stamps g_last;

void ours(rig::SchedulerKind kind) {
  g_first.reset(kWarm + kSamples);
  g_last.reset(kWarm + kSamples);
  rig::RunSpec spec;
  spec.kind = kind;
  spec.slots = 1;
  spec.max_streams = kWarm + kSamples;
  spec.nodes.push_back({"n0", 1, {}, rig::stamping<g_first>});
  for (int i = 1; i < kLength; ++i) {
    spec.nodes.push_back({"n" + std::to_string(i),
                          1,
                          {rig::result_of(static_cast<std::uint16_t>(i - 1))},
                          i == kLength - 1 ? rig::stamping<g_last> : rig::one});
  }
  rig::Run::all_streams(std::move(spec));
  std::vector<double> v;
  for (int i = kWarm; i < kWarm + kSamples; ++i) {
    v.push_back(static_cast<double>(g_last.values()[i] - g_first.values()[i]) / (kLength - 1));
  }
  print_row("A2", rig::kind_name(kind), "ours", v, "ns/hop");
}

}  // namespace
}  // namespace korva::bench

int main() {
  using namespace korva::bench;
  for (const auto kind : rig::kKinds) ours(kind);
#if defined(KORVA_HAVE_TBB)
  print_row("A2", "tbb", "peer", tbb_chain_hops(kLength, kSamples), "ns/hop");
#endif
  return 0;
}
