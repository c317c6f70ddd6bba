// A6: the process's CPU per idle second. The runtime of A5 (one UDP socket, its receiver
// thread, one resolution thread, 8 workers) after one stream, then 10 s without a datagram:
// CLOCK_PROCESS_CPUTIME_ID over those 10 s, in ms of CPU per second. Beside it, in the same
// process, 10 s of a oneTBB arena of 8 workers idle after a flow graph ran on it, together
// with a bare receive loop (blocking recv, SO_RCVTIMEO 1 us) on a loopback socket (tbb.cpp).
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "../common/report.hpp"
#include "../common/runtime_rig.hpp"

namespace korva::bench {

double idle_cpu_ms_per_s(std::chrono::seconds window);
double peer_idle_cpu_ms_per_s(std::uint16_t port, std::chrono::seconds window);

namespace {

constexpr std::chrono::seconds kWindow{10};

void ours(rig::SchedulerKind kind, std::uint16_t port) {
  rig::RunSpec spec;
  spec.kind = kind;
  spec.slots = 1;
  spec.max_streams = 2;
  spec.network = rig::NetworkSpec{port, 64, 1, rig::extract_stream_id, rig::pass_stream_id};
  spec.nodes = {{"$network", 1, {}, nullptr}, {"reader", 1, {rig::result_of(0)}, rig::one}};
  rig::Run run(std::move(spec));
  run.start();
  const int fd = rig::sender_to(port);
  const std::uint8_t packet[64] = {};
  (void)::send(fd, packet, sizeof packet, 0);
  ::close(fd);
  run.wait_streams(1);
  print_row("A6", rig::kind_name(kind), "ours", std::vector<double>{idle_cpu_ms_per_s(kWindow)},
            "ms/s");
}

}  // namespace

double idle_cpu_ms_per_s(std::chrono::seconds window) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past every spin phase
  const std::int64_t before = rig::process_cpu_ns();
  std::this_thread::sleep_for(window);
  return static_cast<double>(rig::process_cpu_ns() - before) / 1e6 /
         static_cast<double>(window.count());
}

}  // namespace korva::bench

int main() {
  using namespace korva::bench;
  std::uint16_t port = rig::bench_port(2);
  for (const auto kind : rig::kKinds) ours(kind, port++);
#if defined(KORVA_HAVE_TBB)
  print_row("A6", "tbb+recv", "peer", std::vector<double>{peer_idle_cpu_ms_per_s(port, kWindow)},
            "ms/s");
#endif
  return 0;
}
