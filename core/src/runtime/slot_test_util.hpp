// Test state for slot and packet tests: a compiled graph, optionally with a network
// configuration, a scripted dependency counter in place of the real one, the queueing spawn
// double, and helpers that play the part of the threads that apply completions. Test-only:
// no library source includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph_struct.hpp"
#include "graph/graph_test_util.hpp"
#include "runtime/batch_driver.hpp"
#include "runtime/dependency_counter.hpp"
#include "runtime/korva_rt.hpp"
#include "runtime/network.hpp"
#include "runtime/result_map.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "scheduler/spawn_seam_test_double.hpp"
#include "time_buffer/manager.hpp"

namespace korva::runtime::testing {

// The completion claim of the real counter (one bit per slot, one winner per claim) with a
// hook that runs inside the claim, so a test can change the slot's counters between the
// first reads of the check and its re-check. Counts its calls.
class FakeCounter final : public DependencyCounter {
 public:
  void reset_sent(std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t) override {}
  void unmark_slot_completed(std::uint64_t slot) override {
    completed_.fetch_and(~(std::uint64_t{1} << slot), std::memory_order_acq_rel);
    unmarks.fetch_add(1, std::memory_order_relaxed);
  }
  bool try_complete_slot(std::uint64_t slot) override {
    claims.fetch_add(1, std::memory_order_relaxed);
    if (on_claim) on_claim(slot);
    if (refuse_claims) return false;
    const std::uint64_t bit = std::uint64_t{1} << slot;
    return (completed_.fetch_or(bit, std::memory_order_acq_rel) & bit) == 0;
  }
  std::optional<std::uint32_t> increment_dependency(const NodeInfo&, std::uint32_t) override {
    return std::nullopt;
  }
  void decrease_and_get_ready_into(std::uint64_t, std::uint64_t, std::uint32_t,
                                   std::optional<std::uint64_t>, std::uint32_t,
                                   std::optional<std::uint64_t>,
                                   std::vector<std::uint64_t>& ready) override {
    ready.clear();
  }
  std::string debug_info() const override { return "FakeCounter"; }

  bool completed(std::uint64_t slot) const noexcept {
    return (completed_.load(std::memory_order_acquire) >> slot) & 1u;
  }

  std::function<void(std::uint64_t)> on_claim;  // set before any thread calls
  bool refuse_claims = false;
  std::atomic<std::uint64_t> claims{0};
  std::atomic<std::uint64_t> unmarks{0};

 private:
  std::atomic<std::uint64_t> completed_{0};
};

struct SlotTestState {
  std::shared_ptr<scheduler::SpawnSeamDouble> seam;
  std::shared_ptr<FakeCounter> counter;
  KorvaRt rt;

  // A boxed job left in the double holds a runtime handle, and the state holds the double: the
  // jobs a test did not run are dropped first, or the state never goes.
  ~SlotTestState() {
    if (seam) seam->take_all();
  }
};

// `sockets` closed sockets (one buffer-return channel each, `recv_pool_size` deep).
inline SlotTestState make_slot_state(graph_compiled::GraphCompiled compiled, RuntimeSettings settings,
                                     std::optional<graph_struct::GraphNetworkConfig> network = {},
                                     std::uint64_t sockets = 0,
                                     std::uint64_t packet_capacity = 1024,
                                     std::shared_ptr<time_buffer::TimeBufferManager> timing = {}) {
  settings.single_slot = settings.slots == 1;
  if (network) compiled.graph.set_network_config(*network);
  auto seam = std::make_shared<scheduler::SpawnSeamDouble>(false);
  auto counter = std::make_shared<FakeCounter>();
  StateParts parts;
  parts.settings = settings;
  parts.seam = seam;
  parts.dependency_counter = counter;
  std::vector<std::uint64_t> factors;
  for (const auto& e : compiled.node_cache) factors.push_back(e.factor);
  parts.result_map =
      std::make_shared<LockFreeResultMap>(factors, settings.slots + settings.system_threads + 1);
  parts.packet_channel_capacity = packet_capacity;
  parts.timing = std::move(timing);
  for (std::uint64_t i = 0; i < sockets; ++i) parts.sockets.emplace_back(-1);
  parts.compiled = std::move(compiled);
  return SlotTestState{std::move(seam), std::move(counter), KorvaRt::create(std::move(parts))};
}

// A source node "$network" of `stream_packets` instances, a reader of it and an initial node
// "init" of factor `initial`.
inline graph_compiled::GraphCompiled network_graph(std::uint64_t stream_packets,
                                              std::uint64_t initial = 2) {
  return compile_nodes({node("$network", stream_packets),
                        node("reader", stream_packets, {graph_test_util::res(0)}),
                        node("init", initial)});
}

// What the threads applying completions leave behind when a slot's stream is done: both
// pending counters at 0, no thread inside, and the mark.
inline void finish_stream(SharedData& d, std::uint64_t slot) {
  SlotCounters& c = d.slot_data.counters[slot];
  c.pending_tasks.store(0, std::memory_order_release);
  c.pending_cond_tasks.store(0, std::memory_order_release);
  c.processing_count.store(0, std::memory_order_release);
  c.needs_check.store(1, std::memory_order_release);
}

// Records every batch it is given (items moved out), with the seam's queue length at the call.
struct RecordingDriver {
  struct Call {
    std::vector<BatchItem> items;
    std::uint64_t start_ns = 0;
    std::size_t spawned_before = 0;
  };
  const scheduler::SpawnSeamDouble* seam = nullptr;
  std::mutex lock;
  std::vector<Call> calls;

  static void drive(void* ctx, std::vector<BatchItem>& batch, std::uint64_t start_ns) {
    auto* self = static_cast<RecordingDriver*>(ctx);
    Call call{std::move(batch), start_ns, self->seam ? self->seam->pending() : 0};
    batch.clear();
    std::lock_guard guard(self->lock);
    self->calls.push_back(std::move(call));
  }
  BatchDriver driver() { return BatchDriver{&RecordingDriver::drive, this}; }
  ResolutionThreadCtx thread(std::uint64_t index = 0) {
    return ResolutionThreadCtx{index, index, 0, driver()};
  }
  std::vector<BatchItem> all_items() {
    std::lock_guard guard(lock);
    std::vector<BatchItem> out;
    for (auto& c : calls) {
      for (auto& i : c.items) out.push_back(i);
    }
    return out;
  }
};

}  // namespace korva::runtime::testing
