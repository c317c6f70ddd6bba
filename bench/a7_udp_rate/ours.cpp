// A7: UDP packets per second through one receiver without a drop. The runtime listens on one
// socket of 127.0.0.1 with one receiver thread; a graph "$network" (256 packets per stream)
// -> "sink" (a barrier on them) in 16 slots. Four sender threads send 64-byte datagrams in
// batches of 32 (sendmmsg), together never more than 1024 ahead of the packets the runtime's
// intake has taken (counted by the extract function), so the socket's receive buffer cannot
// overflow, and never more than 8 streams past the completed ones, so no stream waits for a
// slot: the rate is what the receiver, the intake and the stream turnover sustain. A sample is the
// time per packet over a window of 32768 packets; the row fails loudly when the runtime dropped or
// discarded a packet or the kernel dropped one (the `drops` column of /proc/net/udp for the
// port, before and after). Beside it a bare receive loop on a socket bound the same way,
// driven by the same sender (floor.cpp).
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../common/report.hpp"
#include "../common/runtime_rig.hpp"
#include "udp_sender.hpp"

namespace korva::bench {

std::vector<double> bare_receive_rate(std::uint16_t port, std::uint64_t receiver_core);

namespace {

std::atomic<std::uint64_t> g_taken{0};

KorvaValue extract_counted(const KorvaValue* args, std::uint64_t n) {
  g_taken.fetch_add(1, std::memory_order_relaxed);
  return rig::extract_stream_id(args, n);
}

std::uint64_t g_receiver_core = 0;

void ours(rig::SchedulerKind kind, std::uint16_t port) {
  g_taken.store(0);
  rig::Run run(udp_rate::sink_spec(kind, port, extract_counted, rig::one));
  g_receiver_core = run.receiver_core();
  run.start();
  const std::uint64_t kernel_before = rig::kernel_drops(port);
  const std::vector<double> v = udp_rate::drive(port, g_taken, &run.completed());
  run.wait_streams(udp_rate::kTotal / udp_rate::kStreamPackets);
  const std::uint64_t kernel = rig::kernel_drops(port) - kernel_before;
  const std::uint64_t runtime = run.runtime_drops();
  if (kernel != 0 || runtime != 0) {
    std::printf("@drops A7 %s kernel=%llu runtime=%llu (%s)\n", rig::kind_name(kind),
                static_cast<unsigned long long>(kernel), static_cast<unsigned long long>(runtime),
                run.drop_text().c_str());
    print_row("A7", rig::kind_name(kind), "ours", std::vector<double>{}, "ns/packet");
    return;
  }
  print_row("A7", rig::kind_name(kind), "ours", v, "ns/packet");
}

}  // namespace
}  // namespace korva::bench

int main() {
  using namespace korva::bench;
  std::uint16_t port = rig::bench_port(4);
  for (const auto kind : rig::kKinds) ours(kind, port++);
  print_row("A7", "bare", "floor", bare_receive_rate(port, g_receiver_core), "ns/packet");
  return 0;
}
