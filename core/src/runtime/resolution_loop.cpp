/*
 * Runs the coordinator loop of a resolution thread, which turns queued packets and completions
 * into resolved batches and slot checks. Thread 0 first assigns slots and dispatches the initial
 * tasks, while the other threads wait on a shared atomic. Each iteration then goes through packet
 * intake, completion intake, stale filter, batch resolution and slot check, in that order.
 * Completions reach the strategy directly, and packet intake reaches it through a callback bound
 * to the same per-thread state. Streams completed and the shutdown flag are shared atomics, read
 * again between the steps so that a thread leaves soon after either one changes.
 */
#include "runtime/resolution_loop.hpp"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/graph_struct.hpp"
#include "runtime/batch_driver.hpp"
#include "runtime/network.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_lifecycle.hpp"
#include "runtime/slot_management.hpp"
#include "runtime/thread_locals.hpp"
#include "scheduler/async_recorder.hpp"
#include "support/debug.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/parker.hpp"
#include "time_buffer/buffer.hpp"
#include "time_buffer/manager.hpp"

namespace korva::resolution_loop {

namespace {

using runtime::BatchItem;
using runtime::KorvaRt;
using runtime::SharedData;
using task::NodeInfo;
using CondIndexes = std::vector<std::vector<std::uint64_t>>;

// Passed as the instance index for the loop's own timings, which belong to no single task
// instance.
constexpr std::uint64_t kNoInstance = ~std::uint64_t{0};

// How a thread other than 0 waits for the initial preparation: it lasts one dispatch of the
// initial tasks, so spinning is short; a preparation that takes longer parks in 50 us steps.
constexpr parker::WaitBudget kPrepWait{64, 256, std::chrono::microseconds(50)};

// Gives nothing when timing is off, so the clock is not read and `add_time` with the same manager
// does nothing either.
std::optional<time_buffer::TimeStamp> stamp(const time_buffer::TimeBufferManager* timing) {
  if (timing == nullptr) return std::nullopt;
  return time_buffer::TimeStamp::now(timing->method());
}

void add_time(const time_buffer::TimeBufferManager* timing, std::uint64_t slot,
              std::string_view name, const std::optional<time_buffer::TimeStamp>& start) {
  if (timing == nullptr || !start) return;
  timing->add_task_time(slot, name, kNoInstance,
                        time_buffer::TimeStamp::now(timing->method()).duration_since(*start));
}

// What the batch driver of this thread resolves packet and replayed batches with.
struct DriverState {
  // The pointers are borrowed from the locals and the `rt` parameter of `resolution`, so this
  // state must not outlive that call.
  const KorvaRt* rt;
  const runtime::ResolutionStrategy* strategy;
  const CondIndexes* cond_indexes;
  std::uint64_t core;
  std::uint64_t thread_index;
  std::uint64_t timing_slot;

  // The batch driver carries a plain function and an untyped pointer; `self` must be the
  // `DriverState` registered with it, since the cast checks nothing.
  static void drive(void* self, std::vector<BatchItem>& batch, std::uint64_t start_ns) {
    const DriverState& s = *static_cast<const DriverState*>(self);
    s.strategy->drive_batch(*s.rt, batch, s.core, s.thread_index, s.timing_slot, *s.cond_indexes,
                            start_ns);
  }
};

void initial_preparation(const KorvaRt& rt, std::uint64_t core, std::uint64_t thread_index,
                         std::uint64_t timing_slot) {
  SharedData& d = *rt;
  debug::print_debug("Thread {} in Core {} performing initial preparation", thread_index, core);
  // Returns before any slot is assigned; the caller still marks the preparation as done, so the
  // waiting threads go on.
  if (d.graph.initial_nodes().empty()) return;
  // With slot priority only stream 0 gets a slot here; otherwise 4 slots take streams 0 to 3.
  const std::uint64_t count = d.settings.slot_priority ? 1 : d.settings.slots;
  std::vector<slot_management::SlotTurn> turns;
  turns.reserve(count);
  for (std::uint64_t stream = 0; stream < count; ++stream) {
    const std::optional<slot_management::Assignment> a =
        slot_management::assign_stream_to_available_slot(rt, stream);
    if (!a) fatal("initial slot assignment must succeed");
    // The generation goes along with the slot because a slot number alone cannot tell one use of
    // the slot from the next.
    turns.push_back({a->slot, a->generation});
  }
  const std::vector<NodeInfo> tasks = slot_management::initial_nodes(d.graph, std::move(turns));
  if (!tasks.empty()) scheduling::dispatch_nodes(rt, rt.ctx(), tasks, core, timing_slot);
}

// The completion batch: the stale filter, then one `drive_batch` call (also when empty).
void drain_and_process_batch_queue(const KorvaRt& rt, const runtime::ResolutionStrategy& strategy,
                                   std::vector<NodeInfo>& completions, std::uint64_t core,
                                   std::uint64_t thread_index, std::uint64_t timing_slot,
                                   const CondIndexes& cond_indexes) {
  SharedData& d = *rt;
  // Taken before the filter, so the start time handed to the strategy covers the filtering too.
  const unsigned __int128 batch_start = runtime::nanos_from_start(d);
  const time_buffer::TimeBufferManager* timing = d.telemetry.timing.get();
  const std::optional<time_buffer::TimeStamp> start = stamp(timing);
  {
    // The buffer belongs to the thread and is reused, hence the clear; the enclosing block ends
    // the borrow before the time is recorded.
    thread_locals::Borrowed<std::vector<BatchItem>> buf = thread_locals::task_comp_buf();
    buf->clear();
    // Deliberately uninitialised: an entry may be read only once its bit in `valid` is set. Each
    // slot's generation is thus loaded once per batch. Records for slots 3, 3 and 5 take `valid`
    // from 0 to 8, leave it there, then take it to 40, with two loads.
    std::uint32_t cache[64];
    std::uint64_t valid = 0;
    const std::uint64_t slots = d.settings.slots;
    for (const NodeInfo& r : completions) {
      // A post-node record names the post-node slot, which has no generation: it is never
      // stale, and batch resolution stores nothing but its value.
      if (r.is_post) {
        buf->push_back(BatchItem{r, {}});
        continue;
      }
      // The limit of 64 holds even if more slots are configured: a larger number would overrun
      // `cache` and make the shift below undefined.
      if (r.slot >= slots || r.slot >= 64) [[unlikely]]
        fatal("assertion failed: completion of slot {} beyond the {} slots", r.slot, slots);
      const std::uint64_t bit = std::uint64_t{1} << r.slot;
      if ((valid & bit) == 0) {
        cache[r.slot] = d.generation_of(r.slot);
        valid |= bit;
      }
      // If slot 3 is now at generation 8, a record with generation 7 comes from an earlier use of
      // the slot and must not touch the present one.
      if (r.generation != cache[r.slot]) {
        debug::print_debug(
            "Stale batch completion dropped: node {} slot {} index {} gen {} (current {})", r.node,
            r.slot, r.index, r.generation, cache[r.slot]);
        continue;
      }
      buf->push_back(BatchItem{r, {}});
    }
    completions.clear();
    strategy.drive_batch(rt, *buf, core, thread_index, timing_slot, cond_indexes, batch_start);
  }
  add_time(timing, timing_slot, "Batch Resolution", start);
}

void exit_event(std::uint64_t thread_index, std::string_view message) {
  log::debug(kTarget, {{"thread_id", thread_index}}, "{}", message);
}

}  // namespace

void resolution(KorvaRt rt, std::uint64_t core, std::uint64_t thread_index,
                std::uint64_t timing_slot) {
  SharedData& d = *rt;

  if (d.telemetry.recorder) {
    // The subtraction is unsigned: with a system core start of 4, core 5 gets channel 1, while
    // core 3 wraps to a huge number. The bound check then leaves that thread unattached.
    const std::uint64_t channel = core - d.settings.system_core_start;
    if (channel < d.telemetry.recorder->num_channels()) {
      d.telemetry.recorder->attach_current_thread(channel);
    }
  }

  std::atomic<std::uint64_t>& prep = *d.exec.initial_prep_claimed;
  if (thread_index == 0) {
    std::uint64_t expected = 0;
    // Only the change from 0 runs the preparation; if it was already claimed, thread 0 goes
    // straight on without waiting.
    if (prep.compare_exchange_strong(expected, kPrepClaimed, std::memory_order_acq_rel)) {
      initial_preparation(rt, core, thread_index, timing_slot);
      prep.store(kPrepDone, std::memory_order_release);
    }
  } else {
    parker::Parker parker;
    // Shutdown also ends the wait, so a preparation that never finishes cannot hold the thread;
    // the first check in the loop then returns.
    parker::wait_until(parker, kPrepWait, [&] {
      return prep.load(std::memory_order_acquire) == kPrepDone ||
             d.shutdown->load(std::memory_order_acquire);
    });
  }

  const CondIndexes cond_indexes = d.graph.get_condition_indexes();
  if (!d.exec.strategy) fatal("assertion failed: runtime without a resolution strategy");
  const runtime::ResolutionStrategy& strategy = *d.exec.strategy;
  // `thread` keeps a pointer to this object, so it has to stay in a scope that encloses the whole
  // loop.
  DriverState driver_state{&rt, &strategy, &cond_indexes, core, thread_index, timing_slot};
  const runtime::ResolutionThreadCtx thread{
      core, thread_index, timing_slot, runtime::BatchDriver{&DriverState::drive, &driver_state}};
  std::vector<std::uint64_t> assigned_slots;
  // A slot holds one stream at a time, so the list never outgrows this: grown on demand, it
  // allocated when the run first held one assignment more than before, at any point of a run.
  assigned_slots.reserve(d.settings.slots);
  // Starts true because the list is empty while the preparation may already have assigned slots.
  bool assignments_changed = true;
  std::vector<NodeInfo> completions;
  completions.reserve(std::min(d.settings.batching_size, kMaxCompletionReserve));
  const graph_struct::GraphNetworkConfig* network = d.graph.network_config().get();
  std::vector<network::PacketMessage> packets;
  if (network != nullptr) {
    // For example, 100 packets per stream and 8 slots reserve 800 entries, while 1000 packets per
    // stream would give 8000 and are capped at 4096.
    packets.reserve(std::min(network->stream_packets * d.settings.slots, kMaxPacketReserve));
  }

  const std::atomic<bool>& shutdown = *d.shutdown;
  const std::atomic<bool>& receive_finished = *d.network.receive_finished;
  const std::atomic<std::uint64_t>& completed = *d.telemetry.streams_completed;
  const std::uint64_t max_streams = d.settings.max_streams;
  const time_buffer::TimeBufferManager* timing = d.telemetry.timing.get();
  runtime::BatchChannel& queue = *d.exec.batch_rx;
  const auto poll = [&queue] { return queue.try_recv(); };

  for (;;) {
    if (shutdown.load(std::memory_order_acquire)) {
      exit_event(thread_index, "detected shutdown signal, exiting resolution loop");
      return;
    }
    // Once receiving has finished, intake is skipped for good but completions are still taken.
    // Intake runs before the slot check, so a change it notes in `assignments_changed` is seen in
    // the same iteration.
    if (network != nullptr && !receive_finished.load(std::memory_order_acquire)) {
      packet_processing::intake(rt, thread, *network, packets, assignments_changed);
    }
    take_completions(poll, completions, d.settings.batching_size, d.settings.spin_iterations,
                     &parker::cpu_relax);
    if (!completions.empty()) {
      drain_and_process_batch_queue(rt, strategy, completions, core, thread_index, timing_slot,
                                    cond_indexes);
    }
    // Intake and batch resolution may take a while, so the flag is read again to avoid a slot
    // check after shutdown.
    if (shutdown.load(std::memory_order_acquire)) {
      exit_event(thread_index, "detected shutdown after receive, exiting");
      return;
    }
    // Another thread may have completed the last stream. The comparison is `>=`, so a
    // `max_streams` of 0 ends the loop here in its first iteration.
    if (completed.load(std::memory_order_acquire) >= max_streams) {
      exit_event(thread_index, "all streams completed (after recv), exiting");
      return;
    }
    const std::optional<time_buffer::TimeStamp> start = stamp(timing);
    slot_lifecycle::check_slots(rt, thread, assigned_slots, assignments_changed);
    add_time(timing, timing_slot, "Slot Check", start);
    // The slot check can itself bring the count to the limit; testing here saves another round of
    // intake, and the check's time has already been recorded.
    if (completed.load(std::memory_order_acquire) >= max_streams) {
      exit_event(thread_index, "all streams completed, exiting resolution loop");
      return;
    }
  }
}

}  // namespace korva::resolution_loop
