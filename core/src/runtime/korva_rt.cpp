#include "runtime/korva_rt.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/counter_figures.hpp"
#include "runtime/dependency_counter.hpp"
#include "runtime/network.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/result_map.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/threading.hpp"
#include "scheduler/custom_scheduler/custom_scheduler.hpp"
#include "scheduler/scheduler.hpp"
#include "support/debug.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "time_buffer/manager.hpp"

namespace korva::runtime {

namespace {

constexpr std::string_view kInitTarget = "korva_core::runtime::init";
constexpr std::string_view kRuntimeTarget = "korva_core::runtime";

// The completion bitmaps hold one bit per slot in a 64-bit word.
constexpr std::uint64_t kMaxSlots = 64;
constexpr std::uint64_t kMinPacketChannel = 65536;
constexpr std::uint64_t kRecorderIntervalMs = 100;

std::unexpected<BuildError> refuse(std::string message) {
  return std::unexpected(BuildError{std::move(message)});
}

// The refusals that need only the graph: the network functions packet intake calls, and post
// nodes whose results land in cells of the graph node with the same id (a post node beyond
// those cells would fail its store on a worker and could never be counted as present).
std::optional<BuildError> check_graph(const graph_compiled::GraphCompiled& g) {
  if (const auto& net = g.graph.network_config()) {
    if (!net->extract_packet_func) {
      return BuildError{"network configuration has no extract_packet_func"};
    }
    if (!net->id_function) return BuildError{"network configuration has no id_function"};
  }
  if (const auto& posts = g.graph.post_nodes()) {
    for (const graph_struct::Node& p : *posts) {
      if (p.id >= g.node_cache.size()) {
        return BuildError{fmt::format("post node '{}' has id {} but the graph has {} nodes", p.name,
                                      p.id, g.node_cache.size())};
      }
      const std::uint64_t cells = g.node_cache[p.id].factor;
      if (p.factor > cells) {
        return BuildError{fmt::format("post node '{}' has factor {} but graph node {} has {} cells",
                                      p.name, p.factor, p.id, cells)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

void select_unchecked_wrappers(std::vector<node_cache::NodeCacheEntry>& cache, bool disabled) {
  if (disabled) {
    for (node_cache::NodeCacheEntry& e : cache) e.bulk = nullptr;
    log::info(kInitTarget, "unchecked wrappers disabled via KORVA_DISABLE_UNCHECKED_WRAPPERS");
    return;
  }
  const auto selected = static_cast<std::uint64_t>(
      std::count_if(cache.begin(), cache.end(), [](const auto& e) { return e.bulk != nullptr; }));
  log::info(kInitTarget,
            {{"selected", selected}, {"total", static_cast<std::uint64_t>(cache.size())}},
            "unchecked wrapper selection complete");
}

std::uint64_t packet_channel_capacity(std::uint64_t stream_packets) {
  std::uint64_t four = 0;
  if (__builtin_mul_overflow(stream_packets, std::uint64_t{4}, &four)) {
    fatal("packet channel for {} packets per stream does not fit in 64 bits", stream_packets);
  }
  return std::max(four, kMinPacketChannel);
}

std::expected<KorvaRt, BuildError> KorvaRtBuilder::build() && {
  // Whatever happens, the builder's resources go with it.
  KorvaRtBuilder b = std::move(*this);
  if (!b.scheduler) fatal("runtime builder without a scheduler");

  // 1-3: the settings' refusals.
  b.slots = std::min(b.slots, b.max_streams);
  if (b.slots == 0) return refuse("slots must be >= 1 (got 0)");
  if (b.slots > kMaxSlots) {
    return refuse(fmt::format(
        "Korva supports at most {} concurrent slots (got {}); this limit is enforced by the u64 "
        "completion bitmaps",
        kMaxSlots, b.slots));
  }
  if (b.batch_queue_capacity == 0) return refuse("batch_queue_capacity must be > 0 (got 0)");
  if (auto error = check_graph(b.graph)) return std::unexpected(std::move(*error));

  // 4.
  select_unchecked_wrappers(b.graph.node_cache, std::getenv(kDisableUncheckedWrappers) != nullptr);

  // 5: the state derives the per-stream totals from the node cache it takes over
  // (`per_stream_totals`), the same values as the compiled graph's.

  // 6: the scheduler's core division.
  const scheduler::SchedulerImpl& sched = *b.scheduler;
  b.system_threads = sched.system_threads();
  b.system_core_start = sched.system_core_start();
  b.receiver_threads = sched.receiver_threads();
  b.receiver_core_start = sched.receiver_core_start();
  b.workers = sched.num_workers();
  b.single_slot = b.slots == 1;
  // No resolution thread: nothing would ever take a packet or a completion.
  if (b.system_threads == 0) return refuse("system_threads must be >= 1 (got 0)");

  StateParts parts;
  RuntimeSettings& s = parts.settings;
  s.max_runtime = b.max_runtime;
  s.record_stream = b.record_stream;
  s.slots = b.slots;
  s.max_streams = b.max_streams;
  s.system_threads = b.system_threads;
  s.receiver_threads = b.receiver_threads;
  s.workers = b.workers;
  s.system_core_start = b.system_core_start;
  s.receiver_core_start = b.receiver_core_start;
  s.recv_pool_size = b.recv_pool_size;
  s.spin_wait_park_ns = b.spin_wait_park_ns;
  s.spin_wait_spin_iters = b.spin_wait_spin_iters;
  s.spin_wait_yield_iters = b.spin_wait_yield_iters;
  s.batching_size = b.batching_size;
  s.batching_limit = b.batching_limit;
  s.sched_flush_threshold = b.sched_flush_threshold;
  s.spin_iterations = b.spin_iterations;
  s.slot_priority = b.slot_priority;
  s.coalesce_barriers = b.coalesce_barriers;
  s.inline_continuation = b.inline_continuation;
  s.single_slot = b.single_slot;
  s.no_fanout_bulk = b.no_fanout_bulk;

  // 7: timing slot i for stream slot i, `slots` + j for resolution thread j.
  if (b.timing_enabled) {
    parts.timing =
        std::make_shared<time_buffer::TimeBufferManager>(time_buffer::TimeBufferManager::new_async(
            b.slots + b.system_threads, b.system_threads, b.use_rdtsc));
  }

  // 8.
  if (b.record) {
    parts.recorder =
        b.recorder ? std::move(b.recorder)
                   : async_recorder::AsyncRecorder::create(
                         b.slots + b.system_threads + b.receiver_threads, kRecorderIntervalMs);
  }
  b.recorder.reset();

  // 9.
  const std::vector<NodeCounterFigures> figures =
      node_counter_figures(b.graph.graph, b.graph.node_cache);
  auto counter =
      std::make_shared<MultiThreadedCounter>(b.slots, b.graph.dependency_counts, figures);
  log::debug(kRuntimeTarget, "\nDependencyCounter initialized:\n{}\n", counter->debug_info());
  parts.dependency_counter = std::move(counter);

  // 10: the batch queue is created with the state.
  parts.batch_queue_capacity = b.batch_queue_capacity;

  // 11: the drop counters and buffer-return channels are created with the state, one per
  // socket; without a network configuration the packet channel holds one message and no
  // socket is bound.
  if (const auto net = b.graph.graph.network_config()) {
    parts.packet_channel_capacity = packet_channel_capacity(net->stream_packets);
    parts.sockets = network::bind_udp_socket_range(net->address, net->start_port, net->num_sockets,
                                                   b.socket_recv_buf_bytes);
  } else {
    parts.packet_channel_capacity = 1;
  }

  // 12: rows 0 to slots - 1 for the stream slots, row slots + system_threads for post nodes.
  std::vector<std::uint64_t> factors;
  factors.reserve(b.graph.node_cache.size());
  for (const auto& e : b.graph.node_cache) factors.push_back(e.factor);
  parts.result_map = std::make_shared<LockFreeResultMap>(factors, b.slots + b.system_threads + 1);

  // 13-14.
  parts.strategy = std::make_shared<MultiSlotBatchStrategy>();
  parts.seam = b.scheduler;
  parts.scheduler = std::move(b.scheduler);
  parts.start_time = b.start_time;
  parts.compiled = std::move(b.graph);
  KorvaRt rt = KorvaRt::create(std::move(parts));

  // 15: the state shuts the scheduler down before any of its members goes, so the executor's
  // plain pointer never outlives what it reads. The pool scheduler's tasks carry their own
  // closure.
  if (const auto* custom = rt->exec.scheduler->custom()) {
    custom->set_node_executor(scheduling::make_node_executor(rt.shared().get()));
  }
  return rt;
}

}  // namespace korva::runtime

// --- The run ---------------------------------------------------------------------------------

namespace korva::runtime {

namespace {

constexpr std::string_view kRunTarget = "korva_core::runtime";
constexpr std::chrono::milliseconds kPredicatePoll{10};
constexpr std::chrono::seconds kPlainPoll{10};

class SteadyRunClock final : public RunClock {
 public:
  clock::TimePoint now() override { return clock::Monotonic::now(); }
  void sleep(std::chrono::nanoseconds duration) override {
    // libstdc++ resumes nanosleep with the remaining time when a signal interrupts it.
    std::this_thread::sleep_for(duration);
  }
};

// Time since `start`; nothing when the clock reads earlier.
std::optional<std::chrono::nanoseconds> since(clock::TimePoint now, clock::TimePoint start) {
  if (now < start) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
}

// Sets the shutdown flag when the run leaves by an exception (a fatal error of the calling
// thread), so that the resolution threads end and the joins of their handles return.
class ShutdownOnUnwind {
 public:
  explicit ShutdownOnUnwind(std::atomic<bool>& flag) noexcept
      : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  ShutdownOnUnwind(const ShutdownOnUnwind&) = delete;
  ShutdownOnUnwind& operator=(const ShutdownOnUnwind&) = delete;
  ~ShutdownOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) flag_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool>& flag_;
  int exceptions_;
};

// The run's tasks outlive its resolution threads: the initial tasks of a stream started by the
// last slot check, successors that workers resolve themselves and stale tasks still queued all
// run on the workers after the joins. The run returns only once they have finished, since the
// caller may free what they use (its node functions and their state) as soon as it returns.
// Once the resolution threads and the post-node dispatch are over only tasks spawn tasks, so an
// idle scheduler stays idle. It runs after the receivers' stop, which sets the shutdown flag
// when there are receivers (a bounded run has set it already): a task waiting for a result
// that no packet will bring any more (a stream still in a slot when dropped streams made up
// the count) then ends its wait. Nobody reads the completion queue any more: it is drained
// while waiting, so a worker sending into a full queue is not held up, and once more at the
// end.
// The wait is a sleep of 100 us per check: the tasks left at the end of a run take
// microseconds, and an unbounded run usually finds the workers idle at the first check.
void wait_for_tasks(const SharedData& d) {
  std::vector<NodeInfo> left;
  const scheduler::SchedulerImpl* const sched = d.exec.scheduler.get();
  while (sched != nullptr && !sched->idle()) {
    left.clear();
    (void)d.exec.batch_rx->drain_into(left);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  left.clear();
  (void)d.exec.batch_rx->drain_into(left);
}

}  // namespace

RunEnd KorvaRt::wait_for_end(const KorvaRt& rt, RunUntil* run_until, RunClock& run_clock,
                             clock::TimePoint start) {
  const SharedData& d = *rt;
  const std::chrono::nanoseconds poll = run_until != nullptr
                                            ? std::chrono::nanoseconds(kPredicatePoll)
                                            : std::chrono::nanoseconds(kPlainPoll);
  for (;;) {
    run_clock.sleep(poll);
    const std::uint64_t completed = d.telemetry.streams_completed->load(std::memory_order_acquire);
    if (d.settings.max_runtime) {
      if (const auto elapsed = since(run_clock.now(), start)) {
        const auto secs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(*elapsed).count());
        if (secs > *d.settings.max_runtime) {
          log::info(kRunTarget, "Max runtime reached, exiting");
          return RunEnd::MaxRuntime;
        }
      }
    }
    if (completed >= d.settings.max_streams) {
      log::info(kRunTarget, "All streams completed, exiting");
      return RunEnd::AllStreamsCompleted;
    }
    if (run_until != nullptr) {
      RunProgress progress;
      progress.elapsed = since(run_clock.now(), start).value_or(std::chrono::nanoseconds(0));
      progress.streams_completed = completed;
      progress.max_streams = d.settings.max_streams;
      progress.active_slots = static_cast<std::uint32_t>(
          std::popcount(d.slot_data.active_bitmap->value.load(std::memory_order_acquire)));
      if ((*run_until)(progress)) {
        log::info(kRunTarget, "run_until predicate satisfied, exiting");
        return RunEnd::Predicate;
      }
    }
  }
}

std::expected<void, RuntimeError> KorvaRt::run_impl(const KorvaRt& rt,
                                                    std::optional<RunUntil> run_until,
                                                    RunClock* run_clock) {
  SharedData& d = *rt;
  const std::uint64_t slots = d.settings.slots;
  const std::uint64_t threads = d.settings.system_threads;
  const time_buffer::TimeBufferManager* timing = d.telemetry.timing.get();

  if (timing != nullptr) {
    for (std::uint64_t i = 0; i < threads; ++i) timing->start_slot_processing(slots + i);
  }

  // Declared before the guard: the guard goes first, so an unwinding run sets the flag before
  // the handles' destructors join.
  std::vector<thread::Thread> receivers;
  std::vector<thread::Thread> resolvers;
  const ShutdownOnUnwind guard(*d.shutdown);

  auto spawned_rx = threading::spawn_receiver_threads(rt);
  if (!spawned_rx) return std::unexpected(std::move(spawned_rx.error()));
  receivers = std::move(*spawned_rx);

  auto spawned = threading::spawn_resolution_threads(rt);
  if (!spawned) {
    for (thread::Thread& t : receivers) t.detach();
    return std::unexpected(std::move(spawned.error()));
  }
  resolvers = std::move(*spawned);
  debug::print_debug("{} Resolution threads spawned", threads);

  SteadyRunClock steady;
  RunClock& clock_used = run_clock != nullptr ? *run_clock : steady;
  const clock::TimePoint start = clock_used.now();
  log::debug(kRunTarget, "Max runtime check started");

  if (d.settings.max_runtime || run_until) {
    (void)wait_for_end(rt, run_until ? &*run_until : nullptr, clock_used, start);
    d.shutdown->store(true, std::memory_order_release);
    log::info(kRunTarget, "Shutdown flag set - signaling resolution threads to exit");
    log::debug(kRunTarget, "Processing possible post-nodes");
    scheduling::schedule_post_nodes(rt);
  }

  for (thread::Thread& t : resolvers) t.join();
  resolvers.clear();
  threading::shutdown_receiver_threads(rt, receivers);
  wait_for_tasks(d);

  if (timing != nullptr) {
    for (std::uint64_t i = 0; i < threads; ++i) (void)timing->finish_slot(slots + i);
  }
  return {};
}

}  // namespace korva::runtime
