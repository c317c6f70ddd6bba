// A4 on oneTBB: 64 diamonds of continue_nodes (a -> 8 x b -> c) in one graph; c's body puts
// into its own a again until the count of diamonds is reached, so 64 stay in flight.
#if defined(KORVA_HAVE_TBB)

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "../common/report.hpp"
#include "../common/runtime_rig.hpp"
#include "../common/tbb_peer.hpp"

namespace korva::bench {

// Gives one ns-per-diamond value for each of `windows` windows. With window 1000 and windows 30,
// total is 33000 diamonds and the stamps at indices 3 to 33 bound the 30 windows kept.
std::vector<double> tbb_diamonds(int in_flight, int width, int window, int windows) {
  using Node = tbb::flow::continue_node<tbb::flow::continue_msg>;
  constexpr int kWarmWindows = 2;
  const std::uint64_t total = static_cast<std::uint64_t>(window) * (kWarmWindows + windows + 1);
  TbbArena tbb(rig::kWorkers);
  std::vector<std::int64_t> stamps(static_cast<std::size_t>(kWarmWindows + windows + 2), 0);
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> started{0};
  std::unique_ptr<tbb::flow::graph> g;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<Node*> roots;
  tbb.arena.execute([&] {
    g = std::make_unique<tbb::flow::graph>();
    for (int d = 0; d < in_flight; ++d) {
      auto a = std::make_unique<Node>(*g, [](const tbb::flow::continue_msg&) {});
      Node* root = a.get();
      auto c = std::make_unique<Node>(*g, [&, root](const tbb::flow::continue_msg&) {
        // Each k is handed out once, so each stamp slot has a single writer and needs no lock. k
        // counts from 1: diamond 1000 fills stamps[1], and slot 0 stays unused.
        const std::uint64_t k = done.fetch_add(1, std::memory_order_relaxed) + 1;
        if (k % static_cast<std::uint64_t>(window) == 0 && k / window < stamps.size()) {
          stamps[k / window] = rig::now_ns();
        }
        // fetch_add returns the old count, so restarts stop once `total` diamonds have been
        // started, though the counter itself climbs past it.
        if (started.fetch_add(1, std::memory_order_relaxed) < total) {
          root->try_put(tbb::flow::continue_msg());
        }
      });
      for (int i = 0; i < width; ++i) {
        auto b = std::make_unique<Node>(*g, [](const tbb::flow::continue_msg&) {});
        tbb::flow::make_edge(*a, *b);
        tbb::flow::make_edge(*b, *c);
        nodes.push_back(std::move(b));
      }
      roots.push_back(root);
      nodes.push_back(std::move(a));
      nodes.push_back(std::move(c));
    }
    // The initial diamonds are counted before the first put; a store made later could wipe out
    // restarts already counted and start too many.
    started.store(static_cast<std::uint64_t>(in_flight));
    for (Node* root : roots) root->try_put(tbb::flow::continue_msg());
  });
  rig::wait_for([&] { return done.load() >= total; }, "oneTBB diamonds");
  // The last body raises done before it writes its stamp, so the stamps may be read only after the
  // graph has drained.
  tbb.arena.execute([&] { g->wait_for_all(); });
  std::vector<std::int64_t> window_stamps(stamps.begin() + kWarmWindows + 1, stamps.end());
  std::vector<double> v;
  for (const std::int64_t d : deltas(window_stamps)) v.push_back(static_cast<double>(d) / window);
  return v;
}

}  // namespace korva::bench

#endif  // KORVA_HAVE_TBB
