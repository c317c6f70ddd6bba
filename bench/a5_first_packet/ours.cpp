// A5: the first packet after 100 ms of idle. The runtime listens on one UDP socket of
// 127.0.0.1; a graph "$network" (one packet per stream) -> "reader" (reads the packet) in one
// slot. Every 100 ms the benchmark's thread sends one datagram of a new stream; a sample is
// the time from the send call to the start of the reader's task. Beside it the bare chain
// (floor.cpp), measured in the same process: a thread in a blocking recv wakes a thread
// parked on a futex, both pinned where the runtime pins its receiver and its first worker.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "../common/report.hpp"
#include "../common/runtime_rig.hpp"

namespace korva::bench {

std::vector<std::int64_t> bare_chain(std::uint16_t port, std::uint64_t receiver_core,
                                     std::uint64_t worker_core, int samples);

namespace {

constexpr std::chrono::milliseconds kIdle{100};
constexpr int kWarm = 2;
constexpr int kSamples = 20;

std::atomic<std::int64_t> g_started{0};

KorvaValue reader(const KorvaValue*, std::uint64_t) {
  std::int64_t none = 0;
  g_started.compare_exchange_strong(none, rig::now_ns(), std::memory_order_release);
  return CmTypes::make_u64(1).into_raw();
}

std::uint64_t g_receiver_core = 0;
std::uint64_t g_worker_core = 0;

void ours(rig::SchedulerKind kind, std::uint16_t port) {
  rig::RunSpec spec;
  spec.kind = kind;
  spec.slots = 1;
  spec.max_streams = kWarm + kSamples;
  spec.network = rig::NetworkSpec{port, 64, 1, rig::extract_stream_id, rig::pass_stream_id};
  spec.nodes = {{"$network", 1, {}, nullptr}, {"reader", 1, {rig::result_of(0)}, reader}};
  rig::Run run(std::move(spec));
  g_receiver_core = run.receiver_core();
  g_worker_core = run.first_worker_core();
  run.start();
  const int fd = rig::sender_to(port);
  std::vector<std::int64_t> v;
  std::uint8_t packet[64] = {};
  for (std::uint64_t s = 0; s < kWarm + kSamples; ++s) {
    std::this_thread::sleep_for(kIdle);
    std::memcpy(packet, &s, sizeof s);
    g_started.store(0, std::memory_order_relaxed);
    const std::int64_t t0 = rig::now_ns();
    if (::send(fd, packet, sizeof packet, 0) != static_cast<ssize_t>(sizeof packet)) {
      rig::give_up("send");
    }
    rig::spin_for([] { return g_started.load(std::memory_order_acquire) != 0; },
                  "the reader did not start");
    if (s >= kWarm) v.push_back(g_started.load() - t0);
  }
  ::close(fd);
  run.wait_streams(kWarm + kSamples);
  print_row("A5", rig::kind_name(kind), "ours", v, "ns");
}

}  // namespace
}  // namespace korva::bench

int main() {
  using namespace korva::bench;
  std::uint16_t port = rig::bench_port(0);
  for (const auto kind : rig::kKinds) ours(kind, port++);
  print_row("A5", "bare", "floor", bare_chain(port, g_receiver_core, g_worker_core, kSamples),
            "ns");
  return 0;
}
