/*
 * Builds the state that the threads of a run share and ends its scheduler when that state goes
 * away. The compiled graph is moved in first; its node cache then sizes and fills the per-slot
 * counters, spawn words and condition bits, while the settings size the network channels and
 * stream flags. Size calculations that overflow 64 bits end in a fatal error at construction, so
 * later lookups can index without checking the products again. After construction, the condition
 * bits and stream flags are changed through atomics alone, with release stores paired to acquire
 * loads.
 */
#include "runtime/shared_data.hpp"

#include <algorithm>

#include "scheduler/scheduler.hpp"
#include "support/fatal.hpp"
#include "time_buffer/manager.hpp"

namespace korva::runtime {
namespace {

constexpr std::uint64_t kWordsPerLine = 8;

// Rounds up to a multiple of eight words, so 9 becomes 16 and 8 stays 8. Zero stays zero, which is
// why the table constructors raise a zero stride to 1 before sizing.
std::uint64_t round_to_line(std::uint64_t words) {
  return (words + kWordsPerLine - 1) / kWordsPerLine * kWordsPerLine;
}

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b, const char* what) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) fatal("{} of {} x {} entries does not fit", what, a, b);
  return out;
}

// A node that is not conditional gets a zero entry instead of being skipped, because the list is
// indexed by node number.
std::vector<std::uint32_t> remaining_spawns_initial(const GraphCache& cache) {
  std::vector<std::uint32_t> out;
  out.reserve(cache.node_cache.size());
  for (const auto& e : cache.node_cache) {
    out.push_back(e.is_conditional ? static_cast<std::uint32_t>(e.factor) : 0);
  }
  return out;
}

GraphCache take_cache(graph_compiled::GraphCompiled& c) {
  GraphCache cache;
  cache.node_cache = std::move(c.node_cache);
  cache.successor_arena = std::move(c.successor_arena);
  cache.index_maps = std::move(c.index_maps);
  cache.init_values = std::move(c.init_values);
  // The totals must come from the new cache: the compiled graph's node list has been moved from by
  // now.
  const auto [tasks, cond] = per_stream_totals(cache.node_cache);
  cache.total_tasks_per_stream = tasks;
  cache.total_cond_tasks_per_stream = cond;
  return cache;
}

template <class T>
std::shared_ptr<T> shared_zero() {
  return std::make_shared<T>();
}

}  // namespace

std::string_view slot_state_debug(SlotState state) noexcept {
  switch (state) {
    case SlotState::Active:
      return "Active";
    case SlotState::Buffering:
      return "Buffering";
    case SlotState::Inactive:
      break;
  }
  return "Inactive";
}

std::string_view slot_state_dump(SlotState state) noexcept {
  switch (state) {
    case SlotState::Active:
      return "active";
    case SlotState::Buffering:
      return "buffering";
    case SlotState::Inactive:
      break;
  }
  return "inactive";
}

std::pair<std::uint64_t, std::uint64_t> per_stream_totals(
    std::span<const node_cache::NodeCacheEntry> nodes) {
  std::uint64_t tasks = 0;
  std::uint64_t cond = 0;
  // The conditional test comes first, so an initial node that is also conditional counts as
  // conditional. Other initial nodes count nowhere: an initial node of factor 4 with a plain
  // reader of factor 4 gives 4 tasks and 0 condition tasks.
  for (const auto& e : nodes) {
    if (e.is_conditional) {
      cond += e.factor;
    } else if (!e.is_initial) {
      tasks += e.factor;
    }
  }
  return {tasks, cond};
}

// Each slot gets its own row holding the same initial values under tag 0. Relaxed stores are
// enough because no other thread can reach the table while it is being constructed.
NodeWordTable::NodeWordTable(std::uint64_t slots, std::span<const std::uint32_t> initial)
    : stride_(round_to_line(initial.size())), nodes_(initial.size()), slots_(slots) {
  words_ = SharedTable<std::atomic<std::uint64_t>>(
      checked_product(slots, std::max<std::uint64_t>(stride_, 1), "per-node slot table"));
  for (std::uint64_t s = 0; s < slots; ++s) {
    for (std::uint64_t n = 0; n < nodes_; ++n) {
      at(s, n).store(tagged_word(0, initial[n]), std::memory_order_relaxed);
    }
  }
}

// Lays the instances of the conditional nodes end to end in one bit range per slot. Conditional
// factors 3 and 70 start at bits 0 and 3 and use 73 bits, hence 2 words, padded to a stride of 8.
CondSettledBits::CondSettledBits(std::uint64_t slots,
                                 std::span<const node_cache::NodeCacheEntry> nodes) {
  first_bit_.assign(nodes.size(), kNoBit);
  factor_.assign(nodes.size(), 0);
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    if (!nodes[n].is_conditional) continue;
    first_bit_[n] = bits_;
    factor_[n] = nodes[n].factor;
    if (__builtin_add_overflow(bits_, nodes[n].factor, &bits_)) {
      fatal("condition instances of one slot do not fit 64 bits");
    }
  }
  stride_ = round_to_line((bits_ + 63) / 64);
  words_ = SharedTable<std::atomic<std::uint64_t>>(
      checked_product(slots, std::max<std::uint64_t>(stride_, 1), "condition settle table"));
}

// Yields nothing for an unknown node, a node without condition bits or an index past its factor;
// the slot is not checked and must be within the table. With first bit 3, index 65 is bit 68, so
// in slot 1 with stride 8 it is word 9, mask 1 << 4.
std::optional<std::pair<std::atomic<std::uint64_t>*, std::uint64_t>> CondSettledBits::bit(
    std::uint64_t slot, std::uint64_t node, std::uint64_t index) const noexcept {
  if (node >= first_bit_.size() || first_bit_[node] == kNoBit || index >= factor_[node]) {
    return std::nullopt;
  }
  const std::uint64_t b = first_bit_[node] + index;
  return std::make_pair(&words_[slot * stride_ + b / 64], std::uint64_t{1} << (b % 64));
}

void CondSettledBits::clear_slot(std::uint64_t slot) const noexcept {
  // Only words that carry bits are touched; the padding up to the stride is never handed out by
  // bit().
  const std::uint64_t used = (bits_ + 63) / 64;
  for (std::uint64_t w = 0; w < used; ++w) {
    words_[slot * stride_ + w].store(0, std::memory_order_release);
  }
}

// Words are read one after another, not as a snapshot, so a true result lasts only while no thread
// sets a bit in this slot.
bool CondSettledBits::slot_clear(std::uint64_t slot) const noexcept {
  const std::uint64_t used = (bits_ + 63) / 64;
  for (std::uint64_t w = 0; w < used; ++w) {
    if (words_[slot * stride_ + w].load(std::memory_order_acquire) != 0) return false;
  }
  return true;
}

// The initialisers read the cache's node list and the body its totals, so the cache must be
// complete before this runs.
SlotData::SlotData(std::uint64_t slots, const GraphCache& cache)
    : generation(slots),
      counters(slots),
      packet_count(slots),
      packet_complete(slots),
      stream_id(slots),
      active_bitmap(shared_zero<LineWord>()),
      remaining_spawns(slots, remaining_spawns_initial(cache)),
      bulk_ready(slots, std::vector<std::uint32_t>(cache.node_cache.size(), 0)),
      cond_settled(slots, cache.node_cache),
      slot_states(std::make_shared<RwLocked<std::vector<SlotState>>>()),
      assignments(std::make_shared<RwLocked<std::vector<StreamAssignment>>>()),
      buffered_packets(std::make_shared<RwLocked<std::vector<std::vector<BatchItem>>>>()),
      last_assigned(shared_zero<LineWord>()),
      streams_started(shared_zero<LineWord>()) {
  for (std::uint64_t s = 0; s < slots; ++s) {
    counters[s].pending_tasks.store(cache.total_tasks_per_stream, std::memory_order_relaxed);
    counters[s].pending_cond_tasks.store(cache.total_cond_tasks_per_stream,
                                         std::memory_order_relaxed);
    stream_id[s].store(kNoStream, std::memory_order_relaxed);
  }
  slot_states->value.assign(slots, SlotState::Inactive);
  assignments->value.reserve(slots);  // one stream per slot: the list never grows later
  buffered_packets->value.resize(slots);
}

namespace {

std::uint64_t stream_flag_count(const RuntimeSettings& s) {
  std::uint64_t n = 0;
  if (__builtin_add_overflow(s.slots, s.max_streams, &n)) {
    fatal("stream table of {} slots and {} streams does not fit", s.slots, s.max_streams);
  }
  return n;
}

}  // namespace

// Ids at or above the capped range are never stored. The root count is rounded up so a partly used
// last directory still has a cell; a range of zero allocates nothing, and test() and set() return
// before touching the root array.
ChunkedFlags::ChunkedFlags(std::uint64_t range) : range_(std::min(range, kMaxRange)) {
  roots_ = (range_ + (std::uint64_t{1} << (kChunkBits + kDirBits)) - 1) >> (kChunkBits + kDirBits);
  if (roots_ > 0) root_ = std::make_unique<std::atomic<Dir*>[]>(roots_);
}

// Chunks are reachable only through their directory, so they are freed first. No other thread may
// still use the flags here.
ChunkedFlags::~ChunkedFlags() {
  for (std::uint64_t r = 0; r < roots_; ++r) {
    Dir* dir = root_[r].load(std::memory_order_acquire);
    if (dir == nullptr) continue;
    for (auto& c : dir->chunks) delete c.load(std::memory_order_acquire);
    delete dir;
  }
}

// Reads without allocating: a missing directory or chunk means that no flag in it was ever set.
// The high bits of the id pick the root cell, the middle bits the chunk and the low bits the flag.
bool ChunkedFlags::test(std::uint64_t id) const noexcept {
  if (id >= range_) return false;
  const Dir* dir = root_[id >> (kChunkBits + kDirBits)].load(std::memory_order_acquire);
  if (dir == nullptr) return false;
  const Chunk* chunk =
      dir->chunks[(id >> kChunkBits) & ((1u << kDirBits) - 1)].load(std::memory_order_acquire);
  if (chunk == nullptr) return false;
  const std::uint64_t bit = id & ((std::uint64_t{1} << kChunkBits) - 1);
  return (chunk->words[bit / 64].load(std::memory_order_acquire) >> (bit % 64)) & 1u;
}

namespace {

// The pointer in `cell`, installing a fresh zeroed `T` first when it is null.
template <class T>
T* get_or_make(std::atomic<T*>& cell) {
  T* p = cell.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  T* fresh = new T();  // value-initialised: every atomic is zero
  // When two threads race to fill the cell, one exchange wins. The loser's failed exchange loads
  // the winner's pointer into `p`, so it frees its own object and both go on with the same one.
  if (cell.compare_exchange_strong(p, fresh, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return fresh;
  }
  delete fresh;
  return p;
}

}  // namespace

// Returns whether the flag was already set. The atomic OR lets exactly one of several concurrent
// callers for an id in range see false; an id out of range also gives false, with nothing stored.
bool ChunkedFlags::set(std::uint64_t id) {
  if (id >= range_) return false;
  Dir* dir = get_or_make(root_[id >> (kChunkBits + kDirBits)]);
  Chunk* chunk = get_or_make(dir->chunks[(id >> kChunkBits) & ((1u << kDirBits) - 1)]);
  const std::uint64_t bit = id & ((std::uint64_t{1} << kChunkBits) - 1);
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  return (chunk->words[bit / 64].fetch_or(mask, std::memory_order_acq_rel) & mask) != 0;
}

// `admitted` holds one bit per packet of a stream for each slot, in whole words: 100 packets take
// 2 words, so 3 slots take 6. Both packet ends are the same channel object.
NetworkInfra::NetworkInfra(const RuntimeSettings& settings, std::uint64_t packet_capacity,
                           std::vector<network::NetworkSocket> bound, std::uint64_t stream_packets)
    : receive_finished(std::make_shared<std::atomic<bool>>(false)),
      packet_tx(std::make_shared<PacketChannel>(packet_capacity)),
      packet_rx(packet_tx),
      sockets(std::make_shared<const std::vector<network::NetworkSocket>>(std::move(bound))),
      dropped_packets(sockets->size()),
      streams_received(std::make_shared<std::atomic<std::uint64_t>>(0)),
      dropped_streams(std::make_shared<std::atomic<std::uint64_t>>(0)),
      dropped_stream_flags(stream_flag_count(settings)),
      completed_stream_flags(stream_flag_count(settings)),
      admitted(settings.slots * ((stream_packets + 63) / 64)),
      admitted_stride((stream_packets + 63) / 64) {
  // Each socket gets a return channel of its own, with sender and receiver at the socket's index
  // in both lists. The sender's copy is taken before the pointer is moved into the receiver.
  for (std::size_t i = 0; i < sockets->size(); ++i) {
    auto ch = std::make_shared<BufferReturnChannel>(settings.recv_pool_size);
    buffer_return_senders.push_back(ch);
    auto rx = std::make_unique<BufferReturnReceiver>();
    rx->end = std::move(ch);
    buffer_return_receivers.push_back(std::move(rx));
  }
}

// Members initialise in declaration order, so the graph cache must be declared before the slot
// data and the graph before the network part, which read them. A graph without network
// configuration passes 0 stream packets, leaving the admission table empty.
SharedData::SharedData(StateParts parts)
    : settings(parts.settings),
      graph(std::move(parts.compiled.graph)),
      graph_cache(take_cache(parts.compiled)),
      slot_data(settings.slots, graph_cache),
      shutdown(std::make_shared<std::atomic<bool>>(false)),
      network(settings, parts.packet_channel_capacity, std::move(parts.sockets),
              graph.network_config() ? graph.network_config()->stream_packets : 0) {
  if (!parts.seam) fatal("runtime state without a spawn seam");
  if (!parts.dependency_counter) fatal("runtime state without dependency counters");
  if (!parts.result_map) fatal("runtime state without a result map");
  exec.seam = std::move(parts.seam);
  exec.scheduler = std::move(parts.scheduler);
  exec.batch_tx = std::make_shared<BatchChannel>(parts.batch_queue_capacity);
  exec.batch_rx = exec.batch_tx;
  exec.dependency_counter = std::move(parts.dependency_counter);
  exec.result_map = std::move(parts.result_map);
  exec.initial_prep_claimed = std::make_shared<std::atomic<std::uint64_t>>(0);
  exec.strategy = std::move(parts.strategy);
  telemetry.timing = std::move(parts.timing);
  telemetry.recorder = std::move(parts.recorder);
  telemetry.start_time = std::make_shared<const clock::TimePoint>(parts.start_time);
  telemetry.jobs_recorded = std::make_shared<std::atomic<std::uint64_t>>(0);
  telemetry.streams_completed = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Slot priority starts with one stream, otherwise one per slot, and never more than the run has:
  // 4 slots with 2 streams give 2.
  slot_data.streams_started->value.store(
      std::min(settings.slot_priority ? std::uint64_t{1} : settings.slots, settings.max_streams),
      std::memory_order_relaxed);
  const std::vector<node_cache::NodeCacheEntry>& nodes = graph_cache.node_cache;
  worker_templates = std::make_unique<WorkerArgTemplates[]>(settings.workers);
  // Every worker gets a list entry for each node so that node numbers index directly; entries of
  // nodes without an argument template stay empty.
  for (std::uint64_t w = 0; w < settings.workers; ++w) {
    auto& lists = worker_templates[w].lists;
    lists.resize(nodes.size());
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      if (nodes[n].use_arg_template) lists[n] = nodes[n].args.values;
    }
  }
}

// The scheduler may be null. Shutdown belongs in the body because members are destroyed only after
// it, so workers still running tasks find the state intact.
SharedData::~SharedData() {
  if (exec.scheduler) exec.scheduler->shutdown();
}

}  // namespace korva::runtime
