// `KorvaRt`: the runtime handle, one shared reference to the run's `SharedData`, and
// `KorvaRtBuilder`, which the front end fills from its options and whose `build` checks the
// settings, creates every shared component, binds the UDP sockets and installs the node
// executor. The builder makes the first handle; resolution threads, boxed node tasks and the
// state-dump thread each hold a clone, and the custom scheduler's node executor holds a weak
// reference that it upgrades per task, so the state goes with the last strong holder. Cloning
// shares the state.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "graph/graph_compiled.hpp"
#include "runtime/shared_data.hpp"
#include "scheduler/async_recorder.hpp"
#include "support/clock.hpp"

namespace korva::runtime {

class KorvaRt {
 public:
  explicit KorvaRt(std::shared_ptr<SharedData> data) noexcept : data_(std::move(data)) {}

  // Builds the state from its parts, allocated once.
  static KorvaRt create(StateParts parts) {
    return KorvaRt(std::make_shared<SharedData>(std::move(parts)));
  }

  SharedData& operator*() const noexcept { return *data_; }
  SharedData* operator->() const noexcept { return data_.get(); }
  const std::shared_ptr<SharedData>& shared() const noexcept { return data_; }
  // The reference the node executor keeps: it does not hold the state alive.
  std::weak_ptr<SharedData> weak() const noexcept { return data_; }
  TaskCtx ctx() const noexcept { return TaskCtx(*data_); }

 private:
  std::shared_ptr<SharedData> data_;
};

// Why `build` refused its settings; displayed as "invalid config: {message}".
struct BuildError {
  std::string message;
  std::string display() const { return "invalid config: " + message; }
};

// Name of the environment variable whose presence (any value, the empty one too) makes every
// multi-instance task run instance by instance.
inline constexpr const char* kDisableUncheckedWrappers = "KORVA_DISABLE_UNCHECKED_WRAPPERS";

// Removes the bulk entry points of `cache` when `disabled`, and logs the selection.
void select_unchecked_wrappers(std::vector<node_cache::NodeCacheEntry>& cache, bool disabled);

// The packet channel's capacity for `stream_packets` packets per stream: the larger of
// 4 x `stream_packets` and 65536. A product beyond 64 bits is a fatal error.
std::uint64_t packet_channel_capacity(std::uint64_t stream_packets);

struct KorvaRtBuilder {
  std::optional<std::uint64_t> max_runtime;  // seconds; absent when the option is 0
  std::optional<std::uint64_t> record_stream;
  std::uint64_t slots = 1;
  std::uint64_t max_streams = 1;
  std::uint64_t system_threads = 1;  // these five are replaced by the scheduler's figures
  std::uint64_t receiver_threads = 0;
  std::uint64_t workers = 1;
  std::uint64_t system_core_start = 0;
  std::uint64_t receiver_core_start = 0;
  std::uint64_t recv_pool_size = 1024;
  std::uint64_t spin_wait_park_ns = 100;
  std::uint32_t spin_wait_spin_iters = 64;
  std::uint32_t spin_wait_yield_iters = 256;
  std::uint64_t batching_size = 1;
  std::uint64_t batching_limit = 0;
  std::uint64_t sched_flush_threshold = 0;
  std::uint32_t spin_iterations = 0;
  bool slot_priority = false;
  bool coalesce_barriers = false;
  bool inline_continuation = false;
  bool no_fanout_bulk = false;
  bool single_slot = true;  // recomputed from the clamped `slots`
  std::uint64_t batch_queue_capacity = 65536;
  std::uint64_t socket_recv_buf_bytes = 16777216;
  clock::TimePoint start_time{};
  bool timing_enabled = false;
  bool use_rdtsc = false;
  bool record = false;
  // Owned resources, released in reverse order when `build` refuses.
  graph_compiled::GraphCompiled graph;
  std::shared_ptr<scheduler::SchedulerImpl> scheduler;  // required
  std::shared_ptr<async_recorder::AsyncRecorder> recorder;

  // Checks the settings and builds the runtime, consuming the builder. Refusals: no slot,
  // more than 64 slots, a batch queue of 0, no resolution thread, a network configuration
  // without its extract or id function, a post node whose results do not fit the result
  // map. Binding failures are fatal.
  std::expected<KorvaRt, BuildError> build() &&;
};

}  // namespace korva::runtime
