// Allocations and times of the packet path and of slot recycling's timing finish (every
// malloc-family call of the process counted by interposition, ../task_path/alloc_count.hpp):
//
//   1. The timing finish of one stream with 20 task names recorded: the form that hands a
//      copy of the stream's record back against the one that returns nothing.
//   2. Wrapping a received buffer in a Bytes value and taking it back: a fresh header block
//      per packet against a kept one.
//   3. The packet intake in steady state, timing off, an extract function returning U64: per
//      packet through drain, extract, buffer return, ID function, admission into an Active
//      slot and the batch hand-off, with and without an index function.
//
// Allocation figures are exact counts; times are wall-clock and vary with the host. The
// figures have no peer: oneTBB has no counterpart of these steps.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../task_path/alloc_count.hpp"
#include "graph/graph.hpp"
#include "graph/graph_compiled.hpp"
#include "graph/graph_gen.hpp"
#include "runtime/batch_driver.hpp"
#include "runtime/korva_rt.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/result_map.hpp"
#include "runtime/shared_data.hpp"
#include "scheduler/spawn_seam_test_double.hpp"
#include "support/thread.hpp"
#include "time_buffer/manager.hpp"

namespace korva::bench {
namespace {

using Clock = std::chrono::steady_clock;
using alloc_count::Scope;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class Finish>
void finish_round(const char* label, Finish&& finish) {
  const auto timing = time_buffer::TimeBufferManager::new_async(3, 1, false);
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("task_" + std::to_string(i));
  constexpr int kRounds = 200;
  std::uint64_t mallocs = 0;
  std::vector<double> us;
  for (int r = 0; r < kRounds; ++r) {
    timing.start_slot_processing(0);
    timing.start_slot_processing(1);
    for (const auto& n : names) timing.add_task_time(0, n, 0, std::chrono::microseconds(3));
    // A finish of the empty slot 1 returns once the controller has applied the times above,
    // so the measured finish holds only its own work.
    if (!timing.finish_slot(1)) std::printf("finish failed\n");
    const auto t0 = Clock::now();
    Scope scope;
    finish(timing);
    mallocs += scope.count();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::printf("  %-34s %6.2f mallocs, median %7.1f us per finish\n", label,
              double(mallocs) / kRounds, median(us));
}

void finishes() {
  std::printf("timing finish of one stream, 20 task names:\n");
  finish_round("finish_slot_processing (copy)", [](const auto& t) {
    if (!t.finish_slot_processing(0)) std::printf("finish failed\n");
  });
  finish_round("finish_slot (no copy)", [](const auto& t) {
    if (!t.finish_slot(0)) std::printf("finish failed\n");
  });
}

void wraps() {
  constexpr int kOps = 100000;
  std::vector<OwnedBytes> buffers;
  buffers.push_back(OwnedBytes::with_capacity(64));
  std::printf("wrap and take back one packet buffer:\n");
  {
    Scope scope;
    for (int i = 0; i < kOps; ++i) {
      CmTypes v = CmTypes::make_bytes(std::move(buffers.back()));
      buffers.back() = *std::move(v).take_bytes();
    }
    std::printf("  %-34s %6.2f mallocs per packet\n", "fresh header block",
                double(scope.count()) / kOps);
  }
  {
    BytesBlock block = BytesBlock::make();
    Scope scope;
    for (int i = 0; i < kOps; ++i) {
      CmTypes v = CmTypes::make_bytes(std::move(block), std::move(buffers.back()));
      auto back = *std::move(v).take_bytes_keep_block();
      buffers.back() = std::move(back.first);
      block = std::move(back.second);
    }
    std::printf("  %-34s %6.2f mallocs per packet\n", "kept header block",
                double(scope.count()) / kOps);
  }
}

const CmTypes& arg0(const KorvaValue* args) { return *reinterpret_cast<const CmTypes*>(args); }
KorvaValue extract_u64(const KorvaValue* args, std::uint64_t) {
  std::uint64_t index = 0;
  const auto bytes = arg0(args).as_bytes();
  std::memcpy(&index, bytes->data(), sizeof index);
  return CmTypes::make_u64(index).into_raw();
}
KorvaValue stream_zero(const KorvaValue*, std::uint64_t) { return CmTypes::make_u64(0).into_raw(); }
KorvaValue identity(const KorvaValue* args, std::uint64_t) {
  return CmTypes(arg0(args)).into_raw();
}

// Admission never reads the dependency counter; batch resolution, which would, is not driven.
class IdleCounter final : public runtime::DependencyCounter {
 public:
  void reset_sent(std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t) override {}
  void unmark_slot_completed(std::uint64_t) override {}
  bool try_complete_slot(std::uint64_t) override { return false; }
  std::optional<std::uint32_t> increment_dependency(const task::NodeInfo&,
                                                    std::uint32_t) override {
    return std::nullopt;
  }
  void decrease_and_get_ready_into(std::uint64_t, std::uint64_t, std::uint32_t,
                                   std::optional<std::uint64_t>, std::uint32_t,
                                   std::optional<std::uint64_t>,
                                   std::vector<std::uint64_t>& ready) override {
    ready.clear();
  }
  std::string debug_info() const override { return "IdleCounter"; }
};

void drop_batch(void*, std::vector<runtime::BatchItem>& batch, std::uint64_t) { batch.clear(); }

void intakes(bool with_index) {
  constexpr std::uint64_t kBurst = 64;
  constexpr std::uint64_t kRounds = 1000;
  constexpr std::uint64_t kWarm = 10;
  graph_struct::GraphNetworkConfig cfg;
  cfg.stream_packets = (kRounds + kWarm) * kBurst;
  cfg.extract_packet_func = extract_u64;
  cfg.id_function = stream_zero;
  if (with_index) cfg.index_function = identity;

  graph::Graph g;
  for (std::uint16_t id = 0; id < 2; ++id) {
    graph_struct::Node n;
    n.id = id;
    n.name = id == 0 ? "$network" : "init";
    n.factor = id == 0 ? cfg.stream_packets : 1;
    n.function = "noop";
    g.add_node(std::move(n));
  }
  const scheduler::SpawnSeamDouble groups;
  graph_compiled::GraphCompiled compiled = graph_compiled::compile(
      std::move(g), {{CmTypes::make_usize(0)}, {CmTypes::make_usize(1)}}, groups);
  compiled.graph.set_network_config(cfg);
  runtime::StateParts parts;
  parts.settings.slots = 1;
  parts.settings.max_streams = 4;
  parts.settings.recv_pool_size = kBurst;
  parts.seam = std::make_shared<scheduler::SpawnSeamDouble>(false);
  parts.dependency_counter = std::make_shared<IdleCounter>();
  std::vector<std::uint64_t> factors;
  for (const auto& e : compiled.node_cache) factors.push_back(e.factor);
  parts.result_map = std::make_shared<runtime::LockFreeResultMap>(factors, 3);
  parts.packet_channel_capacity = 2 * kBurst;
  parts.sockets.emplace_back(-1);
  parts.compiled = std::move(compiled);
  runtime::KorvaRt rt = runtime::KorvaRt::create(std::move(parts));
  runtime::NetworkInfra& net = rt->network;
  for (std::uint64_t i = 0; i < kBurst; ++i) {
    (void)net.buffer_return_senders[0]->try_send(OwnedBytes::with_capacity(16));
  }
  const runtime::ResolutionThreadCtx thread{0, 0, 0, runtime::BatchDriver{drop_batch, nullptr}};
  std::vector<network::PacketMessage> packets;
  packets.reserve(2 * kBurst);
  bool changed = false;
  std::uint64_t next = 0;
  auto round = [&] {
    for (std::uint64_t i = 0; i < kBurst; ++i) {
      std::optional<OwnedBytes> buf = net.buffer_return_senders[0]->try_recv();
      buf->set_size(sizeof next);
      std::memcpy(buf->data(), &next, sizeof next);
      ++next;
      network::PacketMessage m;
      m.buffer = std::move(*buf);
      (void)net.packet_tx->try_send(std::move(m));
    }
    packet_processing::intake(rt, thread, cfg, packets, changed);
  };
  for (std::uint64_t r = 0; r < kWarm; ++r) round();
  const auto t0 = Clock::now();
  std::uint64_t mallocs = 0;
  {
    Scope scope;
    for (std::uint64_t r = 0; r < kRounds; ++r) round();
    mallocs = scope.count();
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  std::printf("  %-34s %6.2f mallocs, %7.1f ns per packet (%llu admitted)\n",
              with_index ? "with an index function" : "without an index function",
              double(mallocs) / double(kRounds * kBurst), ns / double(kRounds * kBurst),
              static_cast<unsigned long long>(rt->slot_data.packet_count[0].load()));
}

}  // namespace
}  // namespace korva::bench

int main() {
  using namespace korva::bench;
  if (auto t = korva::thread::spawn("bench-mt", korva::thread::kRuntimeStackSize, [] {}); t) {
    t->join();
  }
  std::printf("packet path (allocations: malloc, calloc, realloc and aligned forms interposed)\n");
  finishes();
  wraps();
  std::printf("packet intake, steady state, timing off, U64-extracting function:\n");
  intakes(false);
  intakes(true);
  return 0;
}
