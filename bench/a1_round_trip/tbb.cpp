// A1 on oneTBB: one continue_node, put from the benchmark's thread outside the arena and run
// by a TBB worker, whose body sets the flag the thread spins on: put to flag seen.
#if defined(KORVA_HAVE_TBB)

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "../common/runtime_rig.hpp"
#include "../common/tbb_peer.hpp"

namespace korva::bench {

std::vector<std::int64_t> tbb_round_trips(int samples) {
  TbbArena tbb(rig::kWorkers);
  std::atomic<bool> done{false};
  std::unique_ptr<tbb::flow::graph> g;
  std::unique_ptr<tbb::flow::continue_node<tbb::flow::continue_msg>> node;
  tbb.arena.execute([&] {
    g = std::make_unique<tbb::flow::graph>();
    node = std::make_unique<tbb::flow::continue_node<tbb::flow::continue_msg>>(
        *g, [&](const tbb::flow::continue_msg&) { done.store(true, std::memory_order_release); });
  });
  std::vector<std::int64_t> v;
  v.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < 1'000 + samples; ++i) {
    done.store(false, std::memory_order_relaxed);
    const std::int64_t t0 = rig::now_ns();
    node->try_put(tbb::flow::continue_msg());
    rig::spin_for([&] { return done.load(std::memory_order_acquire); }, "oneTBB round trip");
    if (i >= 1'000) v.push_back(rig::now_ns() - t0);
  }
  tbb.arena.execute([&] { g->wait_for_all(); });
  return v;
}

}  // namespace korva::bench

#endif  // KORVA_HAVE_TBB
