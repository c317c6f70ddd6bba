// A1: one task's round trip through the runtime. A graph of one node in one slot: the
// resolution thread starts a stream, spawns its one task, a worker runs it, the resolution
// thread sees the stream complete, recycles the slot and starts the next one. A sample is the
// time between the starts of two consecutive streams' tasks, so it holds the way there and
// back (and the stream's turnover, which every stream of the runtime pays). Beside it the
// same round trip through a oneTBB flow graph of one node (tbb.cpp), in the same process.
#include <cstdint>
#include <vector>

#include "../common/report.hpp"
#include "../common/runtime_rig.hpp"

namespace korva::bench {

std::vector<std::int64_t> tbb_round_trips(int samples);

namespace {

constexpr int kWarm = 1'000;
constexpr int kSamples = 20'000;

rig::Stamps g_starts;

void ours(rig::SchedulerKind kind) {
  g_starts.reset(kWarm + kSamples + 1);
  rig::RunSpec spec;
  spec.kind = kind;
  spec.slots = 1;
  spec.max_streams = kWarm + kSamples + 1;
  spec.nodes = {{"task", 1, {}, rig::stamping<g_starts>}};
  rig::Run::all_streams(std::move(spec));
  std::vector<std::int64_t> stamps(g_starts.values().begin() + kWarm, g_starts.values().end());
  print_row("A1", rig::kind_name(kind), "ours", deltas(stamps), "ns");
}

}  // namespace
}  // namespace korva::bench

int main() {
  using namespace korva::bench;
  for (const auto kind : rig::kKinds) ours(kind);
#if defined(KORVA_HAVE_TBB)
  print_row("A1", "tbb", "peer", tbb_round_trips(kSamples), "ns");
#endif
  return 0;
}
