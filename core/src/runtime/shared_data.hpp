// `SharedData`: the one state record that every runtime thread shares, and the small records
// that travel between those threads (`BatchItem`, `PendingPacket`, the task context
// `TaskCtx`). The runtime builder creates it once; resolution threads, node tasks, receivers
// and the state dump read and write it for the whole run through its atomics, locks and
// shared components. Nothing in it is replaced after construction.
//
// Generation tagging. A slot's generation is a 64-bit counter; tasks carry and compare its
// low 32 bits. The per-slot, per-node words (`remaining_spawns`, `bulk_ready`) hold that low
// half in their upper 32 bits and a count in their lower 32 bits: a word of another
// generation reads as its initial value, so raising the generation resets them all without
// writing them. Writers update them only by compare-and-swap of the whole word.
//
// Memory ordering of the per-slot atomics (who writes what is told by the modules that use
// them; the state fixes where they live and how they are read):
//   - `generation`: raised (acq_rel) under the `slot_states` write lock, before the Active
//     bit is set (release); staleness tests load it with acquire. Its own cache line: every
//     task reads it.
//   - `pending_tasks`, `pending_cond_tasks`, `processing_count`, `needs_check` of one slot:
//     one cache line of their own, written by workers and resolution threads for that slot
//     only. A thread that applied completions stores `needs_check` = 1 with release after its
//     counter updates; the slot check swaps it to 0 (acq_rel) before reading the counters.
//   - `stream_id`, `packet_count`, `packet_complete`, `active_bitmap`, `last_assigned`: atomic
//     words read and written as their users state.
//   - `cond_settled`: one bit per condition-node instance, set by fetch_or (acq_rel), cleared
//     by recycling with a store of 0 while the slot is being reset.
// Locks, always taken in the order `assignments`, `slot_states`, `buffered_packets` and
// released in reverse; the parking mutex (`pending_packets`) is taken alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "graph/graph_compiled.hpp"
#include "graph/index_maps.hpp"
#include "graph/node_cache.hpp"
#include "graph/successor_arena.hpp"
#include "korva/types/cm_types.hpp"
#include "runtime/dependency_counter.hpp"
#include "runtime/network.hpp"
#include "runtime/result_map.hpp"
#include "runtime/shared_table.hpp"
#include "scheduler/async_recorder.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/spawn_seam.hpp"
#include "support/bounded_channel.hpp"
#include "support/clock.hpp"
#include "task/node_info.hpp"
#include "time_buffer/manager.hpp"

namespace korva::runtime {

// Batch resolution's strategy (defined with batch resolution).
class ResolutionStrategy;

// `stream_id` of a slot without a stream.
inline constexpr std::uint64_t kNoStream = ~std::uint64_t{0};

// The state of one slot.
enum class SlotState : std::uint8_t {
  Active = 0,     // the slot's stream is running
  Buffering = 1,  // holds a stream whose packets wait until the slot becomes Active
  Inactive = 2,   // free
};

// "Active", "Buffering", "Inactive".
std::string_view slot_state_debug(SlotState state) noexcept;
// "active", "buffering", "inactive" (the state dump's form).
std::string_view slot_state_dump(SlotState state) noexcept;

// A task record with an optional value: a finished task on its way through batch resolution
// (no value), or a received packet (slot, packet index, count 1, node 0) with its extracted
// value. One cache line.
struct BatchItem {
  NodeInfo info;
  OptionalCmTypes value;
};
static_assert(sizeof(BatchItem) == 64);

// A packet of a stream that has no slot yet, parked until one is free.
struct PendingPacket {
  std::uint64_t core_id = 0;       // core of the receiver thread that received it
  CmTypes packet;                  // the value packet intake extracted
  clock::TimePoint received_at{};  // the receiver's time stamp
};

// One assigned stream and the slot it runs in.
struct StreamAssignment {
  std::uint64_t stream = 0;
  std::uint64_t slot = 0;
  friend bool operator==(const StreamAssignment&, const StreamAssignment&) = default;
};

// The run settings, copied once by the builder and read-only afterwards.
struct RuntimeSettings {
  std::optional<std::uint64_t> max_runtime;    // seconds; absent when the option is 0
  std::optional<std::uint64_t> record_stream;  // the one stream whose tasks are recorded
  std::uint64_t slots = 1;                     // 1 to 64
  std::uint64_t max_streams = 1;
  std::uint64_t system_threads = 1;
  std::uint64_t receiver_threads = 0;
  std::uint64_t workers = 1;
  std::uint64_t system_core_start = 0;
  std::uint64_t receiver_core_start = 0;
  std::uint64_t recv_pool_size = 1024;
  std::uint64_t spin_wait_park_ns = 100;
  std::uint32_t spin_wait_spin_iters = 64;
  std::uint32_t spin_wait_yield_iters = 256;
  std::uint64_t batching_size = 1;
  std::uint64_t batching_limit = 0;  // microseconds; carried, read by nothing
  std::uint64_t sched_flush_threshold = 0;
  std::uint32_t spin_iterations = 0;
  bool slot_priority = false;
  bool coalesce_barriers = false;
  bool inline_continuation = false;
  bool single_slot = true;  // exactly when `slots` is 1
  bool no_fanout_bulk = false;
};

// Generation-tagged words: the low 32 bits of a generation over a 32-bit count.
constexpr std::uint64_t tagged_word(std::uint32_t generation, std::uint32_t count) noexcept {
  return (std::uint64_t{generation} << 32) | count;
}
// The count of `word` in `generation`: its own when the tag matches, else `initial`.
constexpr std::uint32_t tagged_count(std::uint64_t word, std::uint32_t generation,
                                     std::uint32_t initial) noexcept {
  return static_cast<std::uint32_t>(word >> 32) == generation ? static_cast<std::uint32_t>(word)
                                                              : initial;
}

// A 64-bit atomic alone on its cache line.
struct alignas(64) LineWord {
  std::atomic<std::uint64_t> value{0};
};

// The completion-protocol counters of one slot, on one cache line of their own.
struct alignas(64) SlotCounters {
  std::atomic<std::uint64_t> pending_tasks{0};
  std::atomic<std::uint64_t> pending_cond_tasks{0};
  std::atomic<std::uint64_t> processing_count{0};
  std::atomic<std::uint8_t> needs_check{0};
};
static_assert(sizeof(SlotCounters) == 64);

// A read-write lock with the value it guards.
template <class T>
struct RwLocked {
  mutable std::shared_mutex lock;
  T value;
};

// Per slot, one generation-tagged word per node; each slot's row starts on its own cache line.
class NodeWordTable {
 public:
  NodeWordTable() = default;
  // `initial`: the count each node's word starts with (tagged with generation 0).
  NodeWordTable(std::uint64_t slots, std::span<const std::uint32_t> initial);

  std::atomic<std::uint64_t>& at(std::uint64_t slot, std::uint64_t node) const noexcept {
    return words_[slot * stride_ + node];
  }
  std::uint64_t nodes() const noexcept { return nodes_; }
  std::uint64_t slots() const noexcept { return slots_; }

 private:
  SharedTable<std::atomic<std::uint64_t>> words_;
  std::uint64_t stride_ = 0;
  std::uint64_t nodes_ = 0;
  std::uint64_t slots_ = 0;
};

// Per slot, one bit per instance of each condition node (condition nodes in id order), in
// 64-bit atomic words; a slot's words start on their own cache line.
class CondSettledBits {
 public:
  CondSettledBits() = default;
  CondSettledBits(std::uint64_t slots, std::span<const node_cache::NodeCacheEntry> nodes);

  // The word holding the bit of (slot, node, index) and that bit's mask; nothing for a node
  // that is not a condition node or an index beyond its factor.
  std::optional<std::pair<std::atomic<std::uint64_t>*, std::uint64_t>> bit(
      std::uint64_t slot, std::uint64_t node, std::uint64_t index) const noexcept;
  // Clears every bit of `slot` (recycling).
  void clear_slot(std::uint64_t slot) const noexcept;
  // True when no bit of `slot` is set.
  bool slot_clear(std::uint64_t slot) const noexcept;
  std::uint64_t bits_per_slot() const noexcept { return bits_; }

 private:
  SharedTable<std::atomic<std::uint64_t>> words_;
  std::vector<std::uint64_t> first_bit_;  // per node; kNoBit when not a condition node
  std::vector<std::uint64_t> factor_;
  std::uint64_t stride_ = 0;  // words per slot, rounded up to a cache line
  std::uint64_t bits_ = 0;
  static constexpr std::uint64_t kNoBit = ~std::uint64_t{0};
};

// One flag per stream id over a fixed range, grown on demand in chunks that never move:
// resolution threads test flags without a lock while other threads set them. A flag lives
// in a bit of a 64-bit word of a chunk of 2^15 flags; chunks hang off directories of 2^12
// chunk pointers, and the root holds one directory pointer per 2^27 ids of the range, so a
// range of 10^6 streams costs 8 bytes up front and 4 KiB per 32768 streams that ever had a
// flag set. Ranges beyond 2^40 ids are cut there.
//
// Memory ordering: chunk and directory pointers are installed by CAS from null (acq_rel; the
// loser frees its own copy) and loaded with acquire, so a zeroed chunk is complete before
// any thread reaches it. Flags are set by fetch_or (acq_rel) and tested with acquire. A test
// of a flag whose chunk was never made answers false and allocates nothing.
class ChunkedFlags {
 public:
  static constexpr std::uint64_t kChunkBits = 15;
  static constexpr std::uint64_t kDirBits = 12;
  static constexpr std::uint64_t kMaxRange = std::uint64_t{1} << (kChunkBits + kDirBits + 13);

  ChunkedFlags() = default;
  explicit ChunkedFlags(std::uint64_t range);
  ChunkedFlags(const ChunkedFlags&) = delete;
  ChunkedFlags& operator=(const ChunkedFlags&) = delete;
  ~ChunkedFlags();

  // The ids 0 to size() - 1 have a flag.
  std::uint64_t size() const noexcept { return range_; }
  // False for an id outside the range.
  bool test(std::uint64_t id) const noexcept;
  // Sets the flag and returns whether it was set before; false (and nothing set) outside the
  // range. May allocate one chunk (and one directory); an allocation failure is fatal.
  bool set(std::uint64_t id);

 private:
  struct Chunk {
    std::atomic<std::uint64_t> words[(std::uint64_t{1} << kChunkBits) / 64];
  };
  struct Dir {
    std::atomic<Chunk*> chunks[std::uint64_t{1} << kDirBits];
  };
  std::unique_ptr<std::atomic<Dir*>[]> root_;
  std::uint64_t roots_ = 0;
  std::uint64_t range_ = 0;
};

// Discards counted per reason (the state dump and the drop report read them).
struct DiscardCounts {
  std::atomic<std::uint64_t> duplicate{0};
  std::atomic<std::uint64_t> out_of_range{0};
  std::atomic<std::uint64_t> late{0};
  std::atomic<std::uint64_t> no_stream_id{0};
};

// A WARN that may fire per packet: the first kBurst events are written as they come, then
// at most one per second, with " (rate-limited)" after the message and the number of events
// since the last one written (field `count`). Lock-free: `seen` and `suppressed` by fetch_add
// (relaxed, they are counts), the next permitted time by CAS (relaxed: it guards no data).
struct WarnLimit {
  static constexpr std::uint64_t kBurst = 10;
  std::atomic<std::uint64_t> seen{0};
  std::atomic<std::uint64_t> suppressed{0};
  std::atomic<std::int64_t> next_ns{0};
};

struct GraphCache {
  std::vector<node_cache::NodeCacheEntry> node_cache;
  successor_arena::SuccessorArena successor_arena;
  index_maps::IndexMaps index_maps;
  std::vector<std::vector<CmTypes>> init_values;
  std::uint64_t total_tasks_per_stream = 0;
  std::uint64_t total_cond_tasks_per_stream = 0;
};

// The two per-stream totals from the node cache: the factors of the nodes neither initial
// nor conditional, and of the conditional nodes.
std::pair<std::uint64_t, std::uint64_t> per_stream_totals(
    std::span<const node_cache::NodeCacheEntry> nodes);

struct SlotData {
  SlotData(std::uint64_t slots, const GraphCache& cache);

  SharedTable<LineWord> generation;
  SharedTable<SlotCounters> counters;  // pending_tasks, pending_cond_tasks, processing, check
  SharedTable<std::atomic<std::uint64_t>> packet_count;
  SharedTable<std::atomic<std::uint8_t>> packet_complete;
  SharedTable<std::atomic<std::uint64_t>> stream_id;
  std::shared_ptr<LineWord> active_bitmap;
  NodeWordTable remaining_spawns;
  NodeWordTable bulk_ready;
  CondSettledBits cond_settled;
  std::shared_ptr<RwLocked<std::vector<SlotState>>> slot_states;
  std::shared_ptr<RwLocked<std::vector<StreamAssignment>>> assignments;
  std::shared_ptr<RwLocked<std::vector<std::vector<BatchItem>>>> buffered_packets;
  std::shared_ptr<LineWord> last_assigned;
  // Streams started so far without a network configuration; restarts claim the next id
  // from it by CAS, below `max_streams`. Starts at the number of initial streams.
  std::shared_ptr<LineWord> streams_started;
};

using PacketChannel = bounded_channel::BoundedChannel<network::PacketMessage>;
using BufferReturnChannel = bounded_channel::BoundedChannel<OwnedBytes>;
using BatchChannel = bounded_channel::BoundedChannel<NodeInfo>;

// The receiving end of one socket's buffer-return channel, taken once by the receiver thread
// that serves the socket.
struct BufferReturnReceiver {
  std::mutex lock;
  std::optional<std::shared_ptr<BufferReturnChannel>> end;

  // The end, the first time; nothing afterwards.
  std::optional<std::shared_ptr<BufferReturnChannel>> take() {
    std::lock_guard guard(lock);
    return std::exchange(end, std::nullopt);
  }
};

struct NetworkInfra {
  // `packet_capacity` items in the packet channel; one drop counter and one buffer-return
  // channel of `settings.recv_pool_size` buffers per socket.
  // `stream_packets`: the packets of one stream (0 without a network configuration).
  NetworkInfra(const RuntimeSettings& settings, std::uint64_t packet_capacity,
               std::vector<network::NetworkSocket> bound, std::uint64_t stream_packets);

  std::shared_ptr<std::atomic<bool>> receive_finished;
  // One channel; both ends name it (the state holds a receiving end for the whole run).
  std::shared_ptr<PacketChannel> packet_tx;
  std::shared_ptr<PacketChannel> packet_rx;
  std::shared_ptr<const std::vector<network::NetworkSocket>> sockets;
  SharedTable<std::atomic<std::uint64_t>> dropped_packets;  // one per socket
  std::vector<std::shared_ptr<BufferReturnChannel>> buffer_return_senders;
  std::vector<std::unique_ptr<BufferReturnReceiver>> buffer_return_receivers;
  std::shared_ptr<std::atomic<std::uint64_t>> streams_received;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_streams;
  ChunkedFlags dropped_stream_flags;    // slots + max_streams (the trackable range)
  ChunkedFlags completed_stream_flags;  // same range: streams whose slot completed
  // Per slot, one bit per packet index of its current stream: set when a packet of that
  // index is admitted (under the shared `assignments` lock), cleared when the slot is
  // released (under its write lock). A slot's words start at `slot * admitted_stride`.
  SharedTable<std::atomic<std::uint64_t>> admitted;
  std::uint64_t admitted_stride = 0;
  DiscardCounts discards;
  WarnLimit discard_warn;           // "packet discarded"
  WarnLimit no_id_warn;             // "ID function did not return a valid number for stream"
  std::mutex pending_packets_lock;  // the parking mutex
  std::map<std::uint64_t, std::vector<PendingPacket>> pending_packets;
  std::atomic<std::uint64_t> parked_packets{0};
};

struct ExecCtx {
  // Every spawn goes through the seam; the scheduler itself is absent when the seam is a
  // test double (core division, executor, dump counters and shutdown need the real one).
  std::shared_ptr<const scheduler::SpawnSeam> seam;
  std::shared_ptr<scheduler::SchedulerImpl> scheduler;
  std::shared_ptr<BatchChannel> batch_tx;
  std::shared_ptr<BatchChannel> batch_rx;
  std::shared_ptr<DependencyCounter> dependency_counter;
  std::shared_ptr<LockFreeResultMap> result_map;
  std::shared_ptr<std::atomic<std::uint64_t>> initial_prep_claimed;
  std::shared_ptr<ResolutionStrategy> strategy;  // null until batch resolution installs one
};

struct Telemetry {
  std::shared_ptr<time_buffer::TimeBufferManager> timing;   // null: timing off
  std::shared_ptr<async_recorder::AsyncRecorder> recorder;  // null: recording off
  std::shared_ptr<const clock::TimePoint> start_time;
  std::shared_ptr<std::atomic<std::uint64_t>> jobs_recorded;
  std::shared_ptr<std::atomic<std::uint64_t>> streams_completed;
};

// What the state is made of; the builder fills it after its checks.
struct StateParts {
  RuntimeSettings settings;
  graph_compiled::GraphCompiled compiled;
  std::shared_ptr<const scheduler::SpawnSeam> seam;
  std::shared_ptr<scheduler::SchedulerImpl> scheduler;  // may be null (test double)
  std::shared_ptr<DependencyCounter> dependency_counter;
  std::shared_ptr<LockFreeResultMap> result_map;
  std::shared_ptr<ResolutionStrategy> strategy;
  std::uint64_t batch_queue_capacity = 65536;
  std::uint64_t packet_channel_capacity = 1;
  std::vector<network::NetworkSocket> sockets;  // in port order; one return channel each
  std::shared_ptr<time_buffer::TimeBufferManager> timing;
  std::shared_ptr<async_recorder::AsyncRecorder> recorder;
  clock::TimePoint start_time{};
};

// One scheduler worker's ready copies of the templated nodes' arguments, by node id (the
// entries of nodes without `NodeCacheEntry::use_arg_template` stay empty). Made with the
// state, so that a worker's first task of a node allocates nothing however late it comes:
// copies made on a worker's first use were counted in A8's steady state whenever the host's
// load woke a worker that had slept through the warm-up. The first thread that uses an entry
// claims it (compare-and-swap of `owner` from null, relaxed: only the claiming thread ever
// touches `lists` afterwards, and the lists were written before the state was handed to the
// scheduler); another thread with the same worker index (a worker of a second pool) keeps
// thread-local copies.
struct WorkerArgTemplates {
  std::atomic<const void*> owner{nullptr};
  std::vector<std::optional<std::vector<CmTypes>>> lists;
};

struct SharedData {
  // Takes the parts over. A seam, counter or result map missing, or a stream-flag table whose
  // size does not fit 64 bits, is a fatal error.
  explicit SharedData(StateParts parts);
  // Shuts the scheduler down first: its workers (and the node executor, which reads this
  // state through a plain pointer) must be gone before any member is released.
  ~SharedData();
  SharedData(const SharedData&) = delete;
  SharedData& operator=(const SharedData&) = delete;

  RuntimeSettings settings;
  graph::Graph graph;
  GraphCache graph_cache;
  SlotData slot_data;
  std::shared_ptr<std::atomic<bool>> shutdown;
  NetworkInfra network;
  ExecCtx exec;
  Telemetry telemetry;
  // One per worker index below `settings.workers`.
  std::unique_ptr<WorkerArgTemplates[]> worker_templates;

  // Low 32 bits of the slot's generation (acquire).
  std::uint32_t generation_of(std::uint64_t slot) const noexcept {
    return static_cast<std::uint32_t>(
        slot_data.generation[slot].value.load(std::memory_order_acquire));
  }
};

// Five borrowed references into one `SharedData`, built per task or per thread.
struct TaskCtx {
  const ExecCtx& exec;
  const Telemetry& telemetry;
  const SharedData& rt;  // for the settings
  const SlotData& slot_data;
  const GraphCache& graph_cache;

  explicit TaskCtx(const SharedData& data) noexcept
      : exec(data.exec),
        telemetry(data.telemetry),
        rt(data),
        slot_data(data.slot_data),
        graph_cache(data.graph_cache) {}
};

}  // namespace korva::runtime
