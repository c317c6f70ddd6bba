/*
 * Turns received datagrams into resolved work: a resolution thread drains the packet channel, has
 * the configured functions extract a packet and its stream number, and places the packet in the
 * slot of that stream. Streams too far ahead, or without a free slot, are parked and re-injected
 * by a later pass; late, duplicate and out-of-range packets are counted and discarded. Admitted
 * packets go into one batch, resolved by the thread's driver at the end of the pass, or wait in
 * the slot's buffer until it is active. Threads run this concurrently, meeting in atomic counters
 * and bitmaps, the assignments lock and the two packet-list locks.
 */
#include "runtime/packet_processing.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "runtime/arg_resolution.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/slot_management.hpp"
#include "scheduler/async_recorder.hpp"
#include "support/debug.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "time_buffer/manager.hpp"

namespace korva::packet_processing {

using runtime::BatchItem;
using runtime::PendingPacket;
using runtime::SharedData;
using task::NodeInfo;

namespace {

// Logged in place of a packet index when the packet has none: no index function is set and no
// arrival number was claimed.
constexpr std::uint64_t kNoIndex = ~std::uint64_t{0};
constexpr std::int64_t kWarnIntervalNs = 1'000'000'000;

// Why a packet is thrown away; each reason has its own counter.
enum class Discard : std::uint8_t { Duplicate, OutOfRange, Late };

std::string_view discard_text(Discard reason) noexcept {
  switch (reason) {
    case Discard::Duplicate:
      return "duplicate";
    case Discard::OutOfRange:
      return "out of range";
    case Discard::Late:
      return "late";
  }
  return "late";
}

// Counts one event of `limit`; `emit(limited, count)` writes it when it is among the first
// kBurst or the first after a quiet second (then `count` holds the events since the last one
// written).
template <class Emit>
void limited_warn(runtime::WarnLimit& limit, Emit&& emit) {
  // The fetch_add gives every event its own number, so exactly `kBurst` events are written in full
  // even when several threads warn at once. The number is not reset here, so a burst happens once
  // per limit.
  const std::uint64_t seen = limit.seen.fetch_add(1, std::memory_order_relaxed);
  if (seen < runtime::WarnLimit::kBurst) {
    if (seen + 1 == runtime::WarnLimit::kBurst) {
      // The quiet second starts with the last event of the burst.
      limit.next_ns.store(clock::Monotonic::now().time_since_epoch().count() + kWarnIntervalNs,
                          std::memory_order_relaxed);
    }
    emit(false, std::uint64_t{0});
    return;
  }
  const std::int64_t now = clock::Monotonic::now().time_since_epoch().count();
  std::int64_t next = limit.next_ns.load(std::memory_order_relaxed);
  // Of the threads that find the second over, the exchange lets one through; the others fall to
  // the suppressed count below.
  if (now >= next && limit.next_ns.compare_exchange_strong(next, now + kWarnIntervalNs,
                                                           std::memory_order_relaxed)) {
    // The added 1 is the event being written: with 5 suppressed before it, the line says 6. Events
    // suppressed afterwards show up only when a later one is written.
    emit(true, limit.suppressed.exchange(0, std::memory_order_relaxed) + 1);
    return;
  }
  limit.suppressed.fetch_add(1, std::memory_order_relaxed);
}

// Counts each discard, but logs through one limit that all three reasons share. A rate-limited
// line therefore shows the stream, index and reason of the current packet, while its `count` may
// cover other reasons too.
void discard(SharedData& d, std::uint64_t stream, std::uint64_t index, Discard reason) {
  runtime::DiscardCounts& counts = d.network.discards;
  switch (reason) {
    case Discard::Duplicate:
      counts.duplicate.fetch_add(1, std::memory_order_relaxed);
      break;
    case Discard::OutOfRange:
      counts.out_of_range.fetch_add(1, std::memory_order_relaxed);
      break;
    case Discard::Late:
      counts.late.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  limited_warn(d.network.discard_warn, [&](bool limited, std::uint64_t count) {
    const std::string_view text = discard_text(reason);
    if (limited) {
      log::warn(kTarget, {{"stream", stream}, {"index", index}, {"reason", text}, {"count", count}},
                "packet discarded (rate-limited)");
    } else {
      log::warn(kTarget, {{"stream", stream}, {"index", index}, {"reason", text}},
                "packet discarded");
    }
  });
}

// The index function's argument list; kept per thread with its capacity.
std::vector<CmTypes>& index_arg_buf() {
  // Emptied on every request, so a caller must have finished with the list before anything on the
  // same thread asks for it again.
  thread_local std::vector<CmTypes> buf;
  buf.clear();
  return buf;
}

std::vector<NodeInfo>& initial_buf() {
  thread_local std::vector<NodeInfo> buf;
  buf.clear();
  return buf;
}

// Calls the index function with the packet first and the configured arguments after it, resolved
// for `slot`. Conditional arguments are left out, so later ones move up a place.
std::uint64_t call_index_function(const SharedData& d, func_reg::NodeFn fn,
                                  std::span<const graph_struct::Arg> args, const CmTypes& packet,
                                  std::uint64_t slot) {
  std::vector<CmTypes>& list = index_arg_buf();
  list.push_back(packet);
  bool stale = false;
  for (const graph_struct::Arg& arg : args) {
    if (arg.condition) continue;
    arg_resolution::collect_arg_result_into(list, arg, 0, 0, 0, slot, 0, d, stale);
  }
  const CmTypes result = func_reg::call(fn, list);
  // Lets go of the argument values now; otherwise the thread's list would hold them until its next
  // index call.
  list.clear();
  return packet_index_of(result);
}

enum class Claim : std::uint8_t { Admitted, Duplicate, OutOfRange, Late };

// Claims `index` (or, without an index function, the next arrival number) for the packet in
// `slot`, which `stream` held at assignment. Under the shared `assignments` lock: the slot's
// release and the stream's completion mark both take it exclusively.
Claim claim_index(SharedData& d, std::uint64_t slot, std::uint64_t stream, bool numbered,
                  std::uint64_t& index, std::uint64_t stream_packets) {
  runtime::SlotData& sd = d.slot_data;
  // Shared, so several threads can claim packets at once while release and completion are kept out
  // until the claim is finished.
  std::shared_lock lock(sd.assignments->lock);
  // The slot may have been released, and even given to another stream, since it was assigned.
  // Without this look the packet would be counted for the wrong stream.
  if (sd.stream_id[slot].load(std::memory_order_relaxed) != stream ||
      d.network.completed_stream_flags.test(stream)) {
    return Claim::Late;
  }
  std::atomic<std::uint64_t>& count = sd.packet_count[slot];
  // A compare-exchange loop instead of a plain increment keeps the count from passing
  // `stream_packets`, which the completion check compares for equality. With a limit of 4, a count
  // of 3 yields index 3 and count 4; the next arrival is refused with index 4.
  if (!numbered) {
    std::uint64_t c = count.load(std::memory_order_acquire);
    do {
      if (c >= stream_packets) {
        index = c;
        return Claim::OutOfRange;
      }
    } while (!count.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire));
    index = c;
  } else if (index >= stream_packets) {
    return Claim::OutOfRange;
  }
  const std::uint64_t stride = d.network.admitted_stride;
  // Each slot owns `stride` words of 64 bits. With a stride of 2, slot 3 and index 70 select word
  // 3 * 2 + 1 = 7 and bit 6.
  const std::uint64_t mask = std::uint64_t{1} << (index % 64);
  // The old word tells whether the bit was already set, so of two threads bringing the same index
  // exactly one is admitted.
  if (d.network.admitted[slot * stride + index / 64].fetch_or(mask, std::memory_order_acq_rel) &
      mask) {
    return Claim::Duplicate;
  }
  // Numbered packets are counted only after they won their bit, so duplicates do not bring the
  // stream closer to completion. Unnumbered ones were counted when they took their number.
  if (numbered) count.fetch_add(1, std::memory_order_acq_rel);
  return Claim::Admitted;
}

void send_packet_record(const SharedData& d, std::uint64_t slot, std::uint64_t index,
                        clock::TimePoint received_at, std::uint64_t core_id) {
  // When one stream is selected for recording, packets of slots held by other streams are skipped.
  if (const auto& rs = d.settings.record_stream;
      rs && d.slot_data.stream_id[slot].load(std::memory_order_relaxed) != *rs) {
    return;
  }
  const clock::TimePoint start = *d.telemetry.start_time;
  // A packet received before the start time is recorded at 0, because the negative difference
  // would become a huge unsigned number.
  const std::uint64_t start_ns =
      received_at <= start
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(received_at - start).count());
  const std::uint64_t job = d.telemetry.jobs_recorded->fetch_add(1, std::memory_order_acq_rel);
  // The end stamp is nominal, a fixed 10000 ns after the start.
  async_recorder::send_record(async_recorder::Record{d.settings.slots + d.settings.system_threads,
                                                     job, start_ns, start_ns + 10000, core_id, 0,
                                                     index});
}

// Called after each admitted packet, since any thread may be the one that completes the count.
void check_stream_completion(SharedData& d, std::uint64_t slot, std::uint64_t thread_index,
                             std::uint64_t stream_packets) {
  runtime::SlotData& sd = d.slot_data;
  if (sd.packet_count[slot].load(std::memory_order_acquire) != stream_packets) return;
  // Several threads can see the full count at the same time; the exchange lets just one of them
  // count the stream as received.
  if (sd.packet_complete[slot].exchange(1, std::memory_order_acq_rel) == 1) {
    debug::print_debug("Thread {} -- Slot {} completion already claimed by another thread",
                       thread_index, slot);
    return;
  }
  debug::print_debug(
      "Thread {} -- All {} packets received for slot {} | pending_tasks={}, "
      "pending_cond={}",
      thread_index, stream_packets, slot,
      sd.counters[slot].pending_tasks.load(std::memory_order_acquire),
      sd.counters[slot].pending_cond_tasks.load(std::memory_order_acquire));
  // Adding 1 to the old value includes this stream, so the thread that finishes the last one sees
  // the total reach `max_streams`.
  const std::uint64_t received =
      d.network.streams_received->fetch_add(1, std::memory_order_acq_rel) + 1;
  if (received >= d.settings.max_streams) {
    log::info(kTarget,
              {{"streams", d.settings.max_streams}, {"packets_per_stream", stream_packets}},
              "all streams received, receivers will shut down");
    d.network.receive_finished->store(true, std::memory_order_release);
  }
}

void mark_frame_dropped(SharedData& d, std::uint64_t stream, std::string_view reason) {
  // `set` reports whether the flag was already up, so a stream is counted and logged as dropped
  // once however many threads get here.
  if (d.network.dropped_stream_flags.set(stream)) return;
  // A dropped stream counts as completed because intake admits streams below slots + completed.
  // With 4 slots and nothing completed the bound is 4, and this moves it to 5; otherwise a dropped
  // stream would hold later ones back.
  d.telemetry.streams_completed->fetch_add(1, std::memory_order_acq_rel);
  const std::uint64_t total =
      d.network.dropped_streams->fetch_add(1, std::memory_order_relaxed) + 1;
  log::warn(kTarget, {{"stream", stream}, {"total_dropped", total}, {"reason", reason}},
            "frame dropped");
}

// Reads any integer kind as an unsigned 64-bit number. Negative values and kinds that are not
// integers give nothing.
std::optional<std::uint64_t> integer_of(const CmTypes& v) noexcept {
  switch (v.kind()) {
    case Kind::U8:
      return *v.as_u8();
    case Kind::U16:
      return *v.as_u16();
    case Kind::U32:
      return *v.as_u32();
    case Kind::U64:
      return *v.as_u64();
    case Kind::Usize:
      return *v.as_usize();
    case Kind::I8:
      if (*v.as_i8() >= 0) return static_cast<std::uint64_t>(*v.as_i8());
      return std::nullopt;
    case Kind::I16:
      if (*v.as_i16() >= 0) return static_cast<std::uint64_t>(*v.as_i16());
      return std::nullopt;
    case Kind::I32:
      if (*v.as_i32() >= 0) return static_cast<std::uint64_t>(*v.as_i32());
      return std::nullopt;
    case Kind::I64:
      if (*v.as_i64() >= 0) return static_cast<std::uint64_t>(*v.as_i64());
      return std::nullopt;
    case Kind::U128:
      // Keeps the low 64 bits: 2^64 + 5 becomes 5. The signed 128-bit case below does the same for
      // values that are not negative.
      return static_cast<std::uint64_t>(*v.as_u128());
    case Kind::I128:
      if (*v.as_i128() >= 0) return static_cast<std::uint64_t>(*v.as_i128());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

// An empty result is left to the caller; intake counts the packet, warns and goes on with the
// next.
std::optional<std::uint64_t> stream_id_of(const CmTypes& value) noexcept {
  return integer_of(value);
}

// Stricter than `stream_id_of`: a result such as -1 or a non-integer ends in a fatal error, as it
// is an error in the graph's index function rather than in one packet.
std::uint64_t packet_index_of(const CmTypes& value) {
  const std::optional<std::uint64_t> index = integer_of(value);
  if (!index) fatal("index_function must return usize");
  return *index;
}

// Places one packet: checks the stream's flags, gets its slot, starts the slot's first nodes if
// needed, claims the index, then batches or buffers the packet. It may be called for new and
// re-injected packets alike, and must not be called with `pending_packets_lock` held, because it
// may park the packet.
void admit_packet(const runtime::KorvaRt& rt, std::uint64_t stream, CmTypes packet,
                  clock::TimePoint received_at, std::uint64_t core_id,
                  std::optional<func_reg::NodeFn> index_fn,
                  std::span<const graph_struct::Arg> index_args, bool& assignments_changed,
                  std::vector<BatchItem>& batch, const runtime::ResolutionThreadCtx& thread,
                  std::uint64_t stream_packets) {
  SharedData& d = *rt;
  runtime::SlotData& sd = d.slot_data;
  // Packets of a dropped stream vanish without a discard count, as the whole stream has already
  // been reported.
  if (d.network.dropped_stream_flags.test(stream)) return;
  if (d.network.completed_stream_flags.test(stream)) {
    // A finished stream never gets a slot again.
    const std::uint64_t index =
        index_fn ? call_index_function(d, *index_fn, index_args, packet, 0) : kNoIndex;
    // The index is worked out for the log line only; slot 0 is passed because the stream holds
    // none.
    discard(d, stream, index, Discard::Late);
    return;
  }
  const time_buffer::TimeBufferManager* timing = d.telemetry.timing.get();
  std::optional<time_buffer::TimeStamp> start;
  if (timing != nullptr) start = time_buffer::TimeStamp::now(timing->method());
  const std::optional<slot_management::Assignment> assigned =
      slot_management::assign_stream_to_available_slot(rt, stream);
  // The stream number was within the bound but every usable slot is still taken, so the packet
  // waits for a later pass.
  if (!assigned) {
    park_pending_packet(rt, stream, std::move(packet), received_at, core_id, stream_packets);
    return;
  }
  if (timing != nullptr) {
    timing->add_task_time(thread.timing_slot, "Slot Assignment", ~std::uint64_t{0},
                          time_buffer::TimeStamp::now(timing->method()).duration_since(*start));
  }
  const std::uint64_t slot = assigned->slot;
  // The initial nodes are dispatched before the index is claimed, so they start with the stream's
  // activation even if this very packet is then refused.
  if (assigned->newly_active) {
    assignments_changed = true;
    std::vector<NodeInfo>& tasks = initial_buf();
    const slot_management::SlotTurn turn{slot, assigned->generation};
    slot_management::initial_nodes_into(tasks, d.graph, std::span(&turn, 1));
    if (!tasks.empty()) {
      debug::print_debug("Slot {} newly activated (stream {}), spawning {} initial nodes", slot,
                         stream, tasks.size());
      scheduling::dispatch_nodes(rt, rt.ctx(), tasks, thread.core_id, thread.timing_slot);
    }
    tasks.clear();
  }
  std::uint64_t index = 0;
  if (index_fn) index = call_index_function(d, *index_fn, index_args, packet, slot);
  switch (claim_index(d, slot, stream, index_fn.has_value(), index, stream_packets)) {
    case Claim::Admitted:
      break;
    case Claim::Duplicate:
      discard(d, stream, index, Discard::Duplicate);
      return;
    case Claim::OutOfRange:
      discard(d, stream, index, Discard::OutOfRange);
      return;
    case Claim::Late:
      // Without an index function a late packet got no arrival number and `index` still holds its
      // initial 0, which would read like a real index in the log.
      discard(d, stream, index_fn ? index : kNoIndex, Discard::Late);
      return;
  }
  BatchItem item{NodeInfo{slot, index, 1, 0, 0, 0, false}, std::move(packet)};
  // One bit per slot in a 64-bit word, so slot numbers must stay below 64.
  const std::uint64_t bit = std::uint64_t{1} << slot;
  if (sd.active_bitmap->value.load(std::memory_order_acquire) & bit) {
    item.info.generation = d.generation_of(slot);
    batch.push_back(std::move(item));
  } else {
    // The slot looked inactive, so the look is repeated under the list's lock. Without it the slot
    // could be activated in between and the packet appended to a list that nobody collects any
    // more.
    std::unique_lock lock(sd.buffered_packets->lock);
    if (sd.active_bitmap->value.load(std::memory_order_acquire) & bit) {
      // Handed over since the first look: the hand-over has taken the list already.
      lock.unlock();
      // The generation is read once the slot is known to be active; a buffered packet is stored
      // without it.
      item.info.generation = d.generation_of(slot);
      batch.push_back(std::move(item));
    } else {
      sd.buffered_packets->value[slot].push_back(std::move(item));
    }
  }
  if (d.telemetry.recorder) send_packet_record(d, slot, index, received_at, core_id);
  check_stream_completion(d, slot, thread.thread_index, stream_packets);
}

// Keeps a packet whose stream cannot have a slot yet, within a fixed total. When full, a whole
// stream is given up rather than a single packet, since a stream with a gap could not complete.
void park_pending_packet(const runtime::KorvaRt& rt, std::uint64_t stream, CmTypes packet,
                         clock::TimePoint received_at, std::uint64_t core_id,
                         std::uint64_t stream_packets) {
  SharedData& d = *rt;
  runtime::NetworkInfra& net = d.network;
  // The stream number comes from packet contents and can be arbitrarily large; beyond the flag set
  // a drop could not be remembered.
  if (stream >= net.dropped_stream_flags.size()) {
    log::warn(kTarget, {{"stream", stream}}, "packet beyond trackable stream range, discarded");
    return;
  }
  if (net.dropped_stream_flags.test(stream)) return;
  std::unique_lock lock(net.pending_packets_lock);
  // Room for one full set of slots: 4 slots of 100 packets allow 400 parked ones. The count is
  // changed under this lock, so the relaxed read is exact here.
  if (net.parked_packets.load(std::memory_order_relaxed) >= d.settings.slots * stream_packets) {
    // The highest stream number gives way, as its turn comes last. With 7 and 9 parked, an
    // arriving 8 evicts 9 and is kept, while an arriving 12 is itself dropped and the others stay.
    std::uint64_t victim = stream;
    if (!net.pending_packets.empty())
      victim = std::max(victim, net.pending_packets.rbegin()->first);
    if (auto it = net.pending_packets.find(victim); it != net.pending_packets.end()) {
      net.parked_packets.fetch_sub(it->second.size(), std::memory_order_relaxed);
      net.pending_packets.erase(it);
    }
    mark_frame_dropped(d, victim, "pending-frame buffer full");
    // If the victim was another stream, its packets have just left the list, so at least one place
    // is free for this one.
    if (victim == stream) return;
  }
  net.pending_packets[stream].push_back(PendingPacket{core_id, std::move(packet), received_at});
  net.parked_packets.fetch_add(1, std::memory_order_relaxed);
}

namespace {

using ParkedStream = std::pair<std::uint64_t, std::vector<PendingPacket>>;

// Streams taken off the parked list by one pass, held here while they are admitted outside the
// lock.
std::vector<ParkedStream>& reinject_buf() {
  thread_local std::vector<ParkedStream> buf;
  buf.clear();
  return buf;
}

// Bytes headers taken back from packets whose value nobody kept: the next packets are
// wrapped in them, so the intake's wrap and take-back allocate nothing in steady state.
constexpr std::size_t kBlockCacheRoom = 256;

std::vector<BytesBlock>& block_cache() {
  thread_local std::vector<BytesBlock> cache = [] {
    std::vector<BytesBlock> c;
    // Reserved once for the most that intake ever stores, so returning a header does not grow the
    // list.
    c.reserve(kBlockCacheRoom);
    return c;
  }();
  return cache;
}

BytesBlock cached_block(std::vector<BytesBlock>& cache) noexcept {
  // An empty cache gives an empty header, as on a thread's first packets or after values were kept
  // by the graph.
  if (cache.empty()) return {};
  BytesBlock b = std::move(cache.back());
  cache.pop_back();
  return b;
}

// The packet batch of one intake, kept per thread with its capacity. Room for a few streams'
// packets up front, and grown by doubling: grown to each new largest drain exactly, it
// allocated again whenever a drain brought one packet more than any before.
constexpr std::size_t kBatchRoom = 256;

std::vector<BatchItem>& batch_buf() {
  thread_local std::vector<BatchItem> buf = [] {
    std::vector<BatchItem> b;
    b.reserve(kBatchRoom);
    return b;
  }();
  buf.clear();
  return buf;
}

// `start` must come from `stamp` with the same `timing`: it is empty exactly when there is no
// manager, and is read only when there is one.
void add_time(const time_buffer::TimeBufferManager* timing, std::uint64_t slot,
              std::string_view name, const std::optional<time_buffer::TimeStamp>& start) {
  if (timing == nullptr) return;
  timing->add_task_time(slot, name, ~std::uint64_t{0},
                        time_buffer::TimeStamp::now(timing->method()).duration_since(*start));
}

std::optional<time_buffer::TimeStamp> stamp(const time_buffer::TimeBufferManager* timing) {
  if (timing == nullptr) return std::nullopt;
  return time_buffer::TimeStamp::now(timing->method());
}

}  // namespace

// One pass of a resolution thread: drain the channel, re-inject parked streams that have come
// within the bound, handle the new packets, then resolve the batch. The driver runs once, after
// all admissions, so packets of different streams share a batch.
void intake(const runtime::KorvaRt& rt, const runtime::ResolutionThreadCtx& thread,
            const graph_struct::GraphNetworkConfig& config,
            std::vector<network::PacketMessage>& packets, bool& assignments_changed) {
  SharedData& d = *rt;
  runtime::NetworkInfra& net = d.network;
  if (!config.extract_packet_func) fatal("network configuration without an extract_packet_func");
  packets.clear();
  // A pass takes at most the list's room, and the batch gets that room on the thread's first
  // pass: a batch that grew with the largest drain so far allocated in A8's steady state
  // whenever a loaded host let more than its first room of 256 packets queue up between two
  // passes (A8's sender keeps up to 768 ahead). A list without room (a caller that reserved
  // none) takes everything queued.
  const std::size_t room = packets.capacity();
  net.packet_rx->drain_into(packets, room != 0 ? room : UINT64_MAX);
  const clock::TimePoint t_drain = clock::Monotonic::now();
  const time_buffer::TimeBufferManager* timing = d.telemetry.timing.get();
  std::vector<BatchItem>& batch = batch_buf();
  std::vector<BytesBlock>& blocks = block_cache();
  if (batch.capacity() < std::max(room, packets.size())) {
    batch.reserve(std::max(room, packets.size()));
  }
  const std::uint64_t stream_packets = config.stream_packets;
  const std::span<const graph_struct::Arg> index_args(config.index_args);
  auto admit = [&](std::uint64_t stream, CmTypes value, clock::TimePoint at, std::uint64_t core) {
    admit_packet(rt, stream, std::move(value), at, core, config.index_function, index_args,
                 assignments_changed, batch, thread, stream_packets);
  };

  // Read without the lock to keep the usual pass cheap; a value that is slightly old only delays
  // re-injection to a later pass.
  if (net.parked_packets.load(std::memory_order_relaxed) != 0) {
    // With 4 slots and 10 streams completed the bound is 14, so streams up to 13 may ask for a
    // slot.
    const std::uint64_t bound =
        d.settings.slots + d.telemetry.streams_completed->load(std::memory_order_acquire);
    std::vector<ParkedStream>& ready = reinject_buf();
    {
      // The lists are moved out first and admitted after the lock is released: admission may park
      // a packet again, which takes this same lock and would deadlock.
      std::lock_guard lock(net.pending_packets_lock);
      auto it = net.pending_packets.begin();
      // The streams are in ascending order, so the walk can stop at the first one beyond the
      // bound.
      while (it != net.pending_packets.end() && it->first < bound) {
        net.parked_packets.fetch_sub(it->second.size(), std::memory_order_relaxed);
        ready.emplace_back(it->first, std::move(it->second));
        it = net.pending_packets.erase(it);
      }
    }
    for (auto& [stream, list] : ready) {
      debug::print_debug("Thread {} -- Re-injecting {} parked packets for stream {}",
                         thread.thread_index, list.size(), stream);
      // Parked packets keep the time and core of their reception, and go ahead of this pass's new
      // ones.
      for (PendingPacket& p : list) admit(stream, std::move(p.packet), p.received_at, p.core_id);
    }
    ready.clear();
  }

  for (network::PacketMessage& m : packets) {
    if (timing != nullptr) {
      const clock::Duration waited =
          m.received_at < t_drain ? t_drain - m.received_at : clock::Duration::zero();
      timing->add_task_time(thread.timing_slot, "Packet Received", ~std::uint64_t{0}, waited);
    }
    CmTypes bytes = CmTypes::make_bytes(cached_block(blocks), std::move(m.buffer));
    std::optional<time_buffer::TimeStamp> start = stamp(timing);
    CmTypes extracted = func_reg::call(*config.extract_packet_func, std::span(&bytes, 1));
    add_time(timing, thread.timing_slot, "Packet Processing", start);
    // Succeeds when the extraction kept no hold on the bytes; then the header goes to this
    // thread's cache and the buffer back to the socket it came from. Otherwise the value stays
    // with whoever holds it.
    if (auto owned = std::move(bytes).take_bytes_keep_block()) {
      if (owned->second && blocks.size() < kBlockCacheRoom) {
        blocks.push_back(std::move(owned->second));
      }
      if (m.socket_id < net.buffer_return_senders.size()) {
        // A refused buffer (channel full or closed) is released with the refusal.
        (void)net.buffer_return_senders[m.socket_id]->try_send(std::move(owned->first));
      }
    }
    if (!config.id_function) fatal("network configuration without an id_function");
    start = stamp(timing);
    const std::optional<std::uint64_t> stream =
        stream_id_of(func_reg::call(*config.id_function, std::span(&extracted, 1)));
    add_time(timing, thread.timing_slot, "ID Function", start);
    if (!stream) {
      net.discards.no_stream_id.fetch_add(1, std::memory_order_relaxed);
      limited_warn(net.no_id_warn, [&](bool limited, std::uint64_t count) {
        if (limited) {
          log::warn(kTarget, {{"socket_id", m.socket_id}, {"count", count}},
                    "ID function did not return a valid number for stream (rate-limited)");
        } else {
          log::warn(kTarget, {{"socket_id", m.socket_id}},
                    "ID function did not return a valid number for stream");
        }
      });
      // The buffer was already dealt with above, so skipping the packet here does not cost its
      // socket a pooled buffer.
      continue;
    }
    // Read again for each packet, because other threads complete streams during the pass and the
    // bound may have risen.
    const std::uint64_t bound =
        d.settings.slots + d.telemetry.streams_completed->load(std::memory_order_acquire);
    if (*stream < bound) {
      admit(*stream, std::move(extracted), m.received_at, m.core_id);
    } else {
      park_pending_packet(rt, *stream, std::move(extracted), m.received_at, m.core_id,
                          stream_packets);
    }
  }

  if (!batch.empty()) {
    const std::uint64_t batch_start = runtime::nanos_from_start(d);
    const std::optional<time_buffer::TimeStamp> start = stamp(timing);
    thread.driver(batch, batch_start);
    add_time(timing, thread.timing_slot, "Batch Resolution", start);
  }
  // Drops what the driver left in the batch now, so packet values are not held until the thread's
  // next pass.
  batch.clear();
}

}  // namespace korva::packet_processing
