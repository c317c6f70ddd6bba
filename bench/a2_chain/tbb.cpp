// A2 on oneTBB: 256 continue_nodes in a line; the first and the last stamp their start.
#if defined(KORVA_HAVE_TBB)

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "../common/runtime_rig.hpp"
#include "../common/tbb_peer.hpp"

namespace korva::bench {

// Gives `samples` values in ns per hop, after 100 warm-up runs that are timed but not kept.
// `length` must be at least 2, as the span is divided by length - 1: 51000 ns over 256 nodes is
// 200 ns per hop.
std::vector<double> tbb_chain_hops(int length, int samples) {
  using Node = tbb::flow::continue_node<tbb::flow::continue_msg>;
  TbbArena tbb(rig::kWorkers);
  std::atomic<std::int64_t> first{0};
  std::atomic<std::int64_t> last{0};
  std::unique_ptr<tbb::flow::graph> g;
  std::vector<std::unique_ptr<Node>> nodes;
  tbb.arena.execute([&] {
    g = std::make_unique<tbb::flow::graph>();
    for (int i = 0; i < length; ++i) {
      nodes.push_back(std::make_unique<Node>(*g, [&, i](const tbb::flow::continue_msg&) {
        if (i == 0) first.store(rig::now_ns(), std::memory_order_relaxed);
        if (i == length - 1) last.store(rig::now_ns(), std::memory_order_release);
      }));
      if (i > 0) tbb::flow::make_edge(*nodes[i - 1], *nodes[i]);
    }
  });
  std::vector<double> v;
  for (int i = 0; i < 100 + samples; ++i) {
    // Zero means the run has not finished. Clearing after the put could erase the new stamp and
    // leave the spin waiting.
    last.store(0, std::memory_order_relaxed);
    nodes[0]->try_put(tbb::flow::continue_msg());
    rig::spin_for([&] { return last.load(std::memory_order_acquire) != 0; }, "oneTBB chain");
    if (i >= 100) {
      v.push_back(static_cast<double>(last.load() - first.load(std::memory_order_relaxed)) /
                  (length - 1));
    }
  }
  // The stamp is taken inside the last body, so its task may still be returning; the graph must
  // drain before the nodes are destroyed.
  tbb.arena.execute([&] { g->wait_for_all(); });
  return v;
}

}  // namespace korva::bench

#endif  // KORVA_HAVE_TBB
