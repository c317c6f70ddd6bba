// A8: heap allocations per task and per packet in steady state, process-wide. Every malloc,
// calloc, realloc, aligned_alloc, posix_memalign and memalign of the process is counted by
// the shared counting allocator, which this file interposes for the whole executable; a
// window opens once the run is warm and closes some thousands of streams later, with timing
// and recording off and the logger at its default filter (INFO), as the executable runs.
//   task    a (1) -> b (8, reading a) -> c (1, barrier on b) in 4 slots, U64 results
//   packet  A7's network graph (256 packets per stream -> a barrier) fed by A7's sender
//   string  a -> b -> c, one instance each in 4 slots, a and b returning a String that the
//           next node reads (heap-held results: two stored values per three tasks)
//   bytes   the same with 64-byte Bytes results
// The allocations of the benchmark's own threads are in the count too; none of them
// allocates inside a window (the sender's buffers are made before it opens).
#define KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS
#include "support/test_support.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../a7_udp_rate/udp_sender.hpp"
#include "../common/report.hpp"
#include "../common/runtime_rig.hpp"

namespace korva::bench {
namespace {

constexpr std::uint64_t kWarmStreams = 2'000;
constexpr std::uint64_t kWindowStreams = 4'000;

std::atomic<std::uint64_t> g_tasks{0};
std::atomic<std::uint64_t> g_packets{0};

std::uint64_t allocations() { return test_support::allocation_counts().allocations; }

KorvaValue count_u64(const KorvaValue*, std::uint64_t) {
  g_tasks.fetch_add(1, std::memory_order_relaxed);
  return CmTypes::make_u64(1).into_raw();
}
KorvaValue count_string(const KorvaValue*, std::uint64_t) {
  g_tasks.fetch_add(1, std::memory_order_relaxed);
  return CmTypes::make_string("a result held on the heap, longer than any inline form").into_raw();
}
KorvaValue count_bytes(const KorvaValue*, std::uint64_t) {
  g_tasks.fetch_add(1, std::memory_order_relaxed);
  static constexpr std::uint8_t kPayload[64] = {1, 2, 3};
  return CmTypes::make_bytes(std::span<const std::uint8_t>(kPayload)).into_raw();
}
KorvaValue extract_counted(const KorvaValue* args, std::uint64_t n) {
  g_packets.fetch_add(1, std::memory_order_relaxed);
  return rig::extract_stream_id(args, n);
}

// Allocations per unit over the window between `open` and `close` units of `counter`.
template <class Reached>
double window(const std::atomic<std::uint64_t>& counter, Reached reached, std::uint64_t open,
              std::uint64_t close) {
  rig::wait_for([&] { return reached() >= open; }, "the window did not open");
  const std::uint64_t a0 = allocations();
  const std::uint64_t u0 = counter.load();
  rig::wait_for([&] { return reached() >= close; }, "the window did not close");
  const std::uint64_t a1 = allocations();
  const std::uint64_t u1 = counter.load();
  return u1 == u0 ? 0.0 : static_cast<double>(a1 - a0) / static_cast<double>(u1 - u0);
}

void tasks(rig::SchedulerKind kind, const char* what, func_reg::NodeFn heap) {
  g_tasks.store(0);
  rig::RunSpec spec;
  spec.kind = kind;
  spec.slots = 4;
  spec.max_streams = kWarmStreams + kWindowStreams + 100;
  if (heap == nullptr) {
    spec.nodes = {{"a", 1, {}, count_u64},
                  {"b", 8, {rig::result_of(0)}, count_u64},
                  {"c", 1, {rig::barrier_on(1)}, count_u64}};
  } else {
    spec.nodes = {{"a", 1, {}, heap},
                  {"b", 1, {rig::result_of(0)}, heap},
                  {"c", 1, {rig::result_of(1)}, count_u64}};
  }
  rig::Run run(std::move(spec));
  run.start();
  const double per_task = window(
      g_tasks, [&] { return run.streams_completed(); }, kWarmStreams,
      kWarmStreams + kWindowStreams);
  run.wait_streams(kWarmStreams + kWindowStreams + 100);
  const std::string variant = std::string(rig::kind_name(kind)) + "/" + what;
  print_row("A8", variant.c_str(), "ours", std::vector<double>{per_task}, "allocs/task");
}

void packets(rig::SchedulerKind kind, std::uint16_t port) {
  g_packets.store(0);
  rig::Run run(udp_rate::sink_spec(kind, port, extract_counted, count_u64));
  run.start();
  std::thread sender([&] { (void)udp_rate::drive(port, g_packets, &run.completed()); });
  const double per_packet = window(
      g_packets, [] { return g_packets.load(); }, udp_rate::kTotal / 4, udp_rate::kTotal * 3 / 4);
  sender.join();
  run.wait_streams(udp_rate::kTotal / udp_rate::kStreamPackets);
  const std::string variant = std::string(rig::kind_name(kind)) + "/packet";
  if (run.runtime_drops() != 0) {
    std::printf("@drops A8 %s %s\n", variant.c_str(), run.drop_text().c_str());
  }
  print_row("A8", variant.c_str(), "ours", std::vector<double>{per_packet}, "allocs/packet");
}

}  // namespace
}  // namespace korva::bench

int main() {
  using namespace korva::bench;
  if (!korva::test_support::kCountingAllocator) {
    std::printf("allocations are not counted under a sanitizer\n");
    return 0;
  }
  std::uint16_t port = rig::bench_port(6);
  for (const auto kind : rig::kKinds) {
    tasks(kind, "task", nullptr);
    packets(kind, port++);
    tasks(kind, "string", count_string);
    tasks(kind, "bytes", count_bytes);
  }
  return 0;
}
