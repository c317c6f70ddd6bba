// `KorvaRt`: the runtime handle, one shared reference to the run's `SharedData`, and
// `KorvaRtBuilder`, which the front end fills from its options and whose `build` checks the
// settings, creates every shared component, binds the UDP sockets and installs the node
// executor. The builder makes the first handle; resolution threads, boxed node tasks and the
// state-dump thread each hold a clone, and the custom scheduler's node executor holds a weak
// reference that it upgrades per task, so the state goes with the last strong holder. Cloning
// shares the state. `KorvaRt::run_impl` runs a built runtime once (the front end calls it from
// its main thread); `RunProgress`, `RunUntil` and `RuntimeError` belong to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "graph/graph_compiled.hpp"
#include "runtime/shared_data.hpp"
#include "scheduler/async_recorder.hpp"
#include "support/clock.hpp"

namespace korva::runtime {

// The error of a run: a thread of the runtime could not be started. `os_error` is the
// operating system's text; shown as "thread spawn failed: {os_error}".
struct RuntimeError {
  std::string os_error;
  std::string display() const { return "thread spawn failed: " + os_error; }
};

// What a `run_until` predicate is shown at each poll.
struct RunProgress {
  std::chrono::nanoseconds elapsed{0};  // since the wait began; zero when the clock reads earlier
  std::uint64_t streams_completed = 0;
  std::uint64_t max_streams = 0;
  std::uint32_t active_slots = 0;  // set bits of `active_bitmap`
};

// True when the run is to stop; may keep state between calls.
using RunUntil = std::move_only_function<bool(const RunProgress&)>;

// The time source of a bounded run's wait: the monotonic clock and a sleep that sleeps the
// rest when a signal cuts it short. Tests substitute a scripted clock.
class RunClock {
 public:
  virtual ~RunClock() = default;
  virtual clock::TimePoint now() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

// Why a bounded run's wait ended.
enum class RunEnd : std::uint8_t { MaxRuntime, AllStreamsCompleted, Predicate };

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

  // Runs the built runtime once, on the calling thread: opens the resolution threads' timing
  // slots, starts the receivers and the resolution threads, waits for the end, on a bounded
  // run (a `max_runtime` or a predicate) sets the shutdown flag and runs the post nodes, joins
  // the resolution threads, stops the receivers with their drop report and closes the timing
  // slots. A thread that cannot be started returns the error at once: the threads already
  // started are detached and the shutdown flag stays unset. `run_clock`: null for the real one.
  static std::expected<void, RuntimeError> run_impl(const KorvaRt& rt,
                                                    std::optional<RunUntil> run_until = {},
                                                    RunClock* run_clock = nullptr);

  // The wait of a bounded run from `start`: each poll sleeps 10 ms with a predicate and 10 s
  // without, then tests, in this order, the maximum run time (whole seconds elapsed strictly
  // above `max_runtime`, compared in unsigned seconds so that no value wraps), all streams
  // complete (`streams_completed` >= `max_streams`) and the predicate. Logs the end's event.
  static RunEnd wait_for_end(const KorvaRt& rt, RunUntil* run_until, RunClock& run_clock,
                             clock::TimePoint start);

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
