// A4: 64 streams in flight of a diamond, no network. A graph "a" (1) -> "b" (8 instances,
// reading a) -> "c" (1, a barrier on b) in 64 slots, `max_streams` streams: every slot that
// completes starts the next stream at once. A sample is the time per finished diamond over a
// window of 1000 diamonds (10 tasks each). Beside it 64 oneTBB diamonds of the same shape in
// flight, each finished one starting itself again (tbb.cpp).
#include <atomic>
#include <cstdint>
#include <vector>

#include "../common/report.hpp"
#include "../common/runtime_rig.hpp"

namespace korva::bench {

std::vector<double> tbb_diamonds(int in_flight, int width, int window, int windows);

namespace {

constexpr int kInFlight = 64;
constexpr int kWidth = 8;
constexpr int kWindow = 1'000;
constexpr int kWarmWindows = 2;
constexpr int kWindows = 30;

std::vector<std::int64_t> g_stamps;
std::atomic<std::uint64_t> g_done{0};

KorvaValue join(const KorvaValue*, std::uint64_t) {
  const std::uint64_t k = g_done.fetch_add(1, std::memory_order_relaxed) + 1;
  if (k % kWindow == 0 && k / kWindow < g_stamps.size()) g_stamps[k / kWindow] = rig::now_ns();
  return CmTypes::make_u64(1).into_raw();
}

void ours(rig::SchedulerKind kind) {
  constexpr std::uint64_t kStreams = std::uint64_t{kWindow} * (kWarmWindows + kWindows + 1);
  g_stamps.assign(kWarmWindows + kWindows + 2, 0);
  g_done.store(0);
  rig::RunSpec spec;
  spec.kind = kind;
  spec.slots = kInFlight;
  spec.max_streams = kStreams;
  spec.nodes = {{"a", 1, {}, rig::one},
                {"b", kWidth, {rig::result_of(0)}, rig::one},
                {"c", 1, {rig::barrier_on(1)}, join}};
  rig::Run::all_streams(std::move(spec));
  std::vector<std::int64_t> stamps(g_stamps.begin() + kWarmWindows + 1,
                                   g_stamps.begin() + kWarmWindows + kWindows + 2);
  std::vector<double> v;
  for (const std::int64_t d : deltas(stamps)) v.push_back(static_cast<double>(d) / kWindow);
  print_row("A4", rig::kind_name(kind), "ours", v, "ns/diamond");
}

}  // namespace
}  // namespace korva::bench

int main() {
  using namespace korva::bench;
  for (const auto kind : rig::kKinds) ours(kind);
#if defined(KORVA_HAVE_TBB)
  print_row("A4", "tbb", "peer", tbb_diamonds(kInFlight, kWidth, kWindow, kWindows), "ns/diamond");
#endif
  return 0;
}
