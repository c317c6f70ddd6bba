// A3 on oneTBB: a continue_node with 64 successors, all of them edges into one continue_node
// that fires once it has heard from all 64.
#if defined(KORVA_HAVE_TBB)

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "../common/runtime_rig.hpp"
#include "../common/tbb_peer.hpp"

namespace korva::bench {

// Gives `samples` times in ns from the start of a's body to the start of c's, one run at a time,
// after 200 warm-up runs that are not kept. `width` must be at least 1, or nothing reaches c and
// the spin sees no stamp.
std::vector<std::int64_t> tbb_fan_out(int width, int samples) {
  using Node = tbb::flow::continue_node<tbb::flow::continue_msg>;
  TbbArena tbb(rig::kWorkers);
  std::atomic<std::int64_t> a_at{0};
  std::atomic<std::int64_t> c_at{0};
  std::unique_ptr<tbb::flow::graph> g;
  std::unique_ptr<Node> a;
  std::unique_ptr<Node> c;
  std::vector<std::unique_ptr<Node>> b;
  tbb.arena.execute([&] {
    g = std::make_unique<tbb::flow::graph>();
    a = std::make_unique<Node>(*g, [&](const tbb::flow::continue_msg&) {
      a_at.store(rig::now_ns(), std::memory_order_relaxed);
    });
    c = std::make_unique<Node>(*g, [&](const tbb::flow::continue_msg&) {
      c_at.store(rig::now_ns(), std::memory_order_release);
    });
    for (int i = 0; i < width; ++i) {
      b.push_back(std::make_unique<Node>(*g, [](const tbb::flow::continue_msg&) {}));
      tbb::flow::make_edge(*a, *b.back());
      // Each edge raises the number of messages c needs by one, so its body runs once per put to
      // a.
      tbb::flow::make_edge(*b.back(), *c);
    }
  });
  std::vector<std::int64_t> v;
  for (int i = 0; i < 200 + samples; ++i) {
    c_at.store(0, std::memory_order_relaxed);
    a->try_put(tbb::flow::continue_msg());
    rig::spin_for([&] { return c_at.load(std::memory_order_acquire) != 0; }, "oneTBB fan-out");
    // a_at can be read relaxed: a's body happens before c's through the edges, and the spin's
    // acquire load saw c's release store.
    if (i >= 200) v.push_back(c_at.load() - a_at.load(std::memory_order_relaxed));
  }
  tbb.arena.execute([&] { g->wait_for_all(); });
  return v;
}

}  // namespace korva::bench

#endif  // KORVA_HAVE_TBB
