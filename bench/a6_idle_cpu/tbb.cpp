// The peer of A6: a oneTBB arena of 8 workers, idle after a flow graph of 64 nodes ran on it,
// and a bare receive loop on a loopback socket beside it, measured together.
#if defined(KORVA_HAVE_TBB)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "../common/runtime_rig.hpp"
#include "../common/tbb_peer.hpp"

namespace korva::bench {

double idle_cpu_ms_per_s(std::chrono::seconds window);

double peer_idle_cpu_ms_per_s(std::uint16_t port, std::chrono::seconds window) {
  using Node = tbb::flow::continue_node<tbb::flow::continue_msg>;
  TbbArena tbb(rig::kWorkers);
  tbb.arena.execute([&] {
    tbb::flow::graph g;
    Node root(g, [](const tbb::flow::continue_msg&) {});
    std::vector<std::unique_ptr<Node>> leaves;
    for (int i = 0; i < 64; ++i) {
      leaves.push_back(std::make_unique<Node>(g, [](const tbb::flow::continue_msg&) {}));
      tbb::flow::make_edge(root, *leaves.back());
    }
    for (int i = 0; i < 1000; ++i) root.try_put(tbb::flow::continue_msg());
    g.wait_for_all();
  });
  const int fd = rig::bare_receiver(port);
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::uint8_t buf[64];
    while (!stop.load(std::memory_order_relaxed)) (void)::recv(fd, buf, sizeof buf, 0);
  });
  const double ms = idle_cpu_ms_per_s(window);
  stop.store(true);
  receiver.join();
  ::close(fd);
  return ms;
}

}  // namespace korva::bench

#endif  // KORVA_HAVE_TBB
