/*
 * Starts and stops the runtime's own threads: receivers that poll network sockets, and resolution
 * threads that run the resolution loop. Both kinds go through `start`, whose way of making a
 * thread can be replaced. For receivers, the sockets are cut into slices and each slice gets a
 * record with its sockets, return channels and core. Shutdown raises the flag the records share,
 * joins the receivers and then reports the drop counters.
 */
#include "runtime/threading.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/resolution_loop.hpp"
#include "runtime/shared_data.hpp"
#include "scheduler/async_recorder.hpp"
#include "scheduler/core_alloc.hpp"
#include "scheduler/worker_ids.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::threading {

namespace {

using runtime::KorvaRt;
using runtime::RuntimeError;
using runtime::SharedData;

// Null means threads are made by `thread::spawn`.
std::atomic<Spawner> g_spawner{nullptr};

// Reads the spawner on every call, so a replacement affects only threads started later. The
// replacement gets the name and body but not the stack size.
std::expected<thread::Thread, std::string> start(std::string name,
                                                 std::move_only_function<void()> body) {
  if (const Spawner s = g_spawner.load(std::memory_order_acquire)) {
    return s(std::move(name), std::move(body));
  }
  return thread::spawn(std::move(name), thread::kRuntimeStackSize, std::move(body));
}

// The threads run on without an owner; clearing leaves no handle that could be joined afterwards.
void detach_all(std::vector<thread::Thread>& handles) noexcept {
  for (thread::Thread& t : handles) t.detach();
  handles.clear();
}

// Moves the return channel of one socket out of the shared state. Each channel has a single owner,
// so an index past the end or an end already gone is a fatal error.
std::shared_ptr<network::BufferReturnChannel> take_return(SharedData& d, std::uint64_t socket) {
  if (socket >= d.network.buffer_return_receivers.size()) [[unlikely]]
    fatal("buffer_return_receivers already taken");
  std::optional<std::shared_ptr<network::BufferReturnChannel>> end =
      d.network.buffer_return_receivers[socket]->take();
  if (!end) fatal("buffer_return_receivers already taken");
  return std::move(*end);
}

}  // namespace

// The release store pairs with the acquire load in `start`, so whatever was set up before this
// call is visible to the thread that uses the spawner.
void set_spawner(Spawner spawner) noexcept { g_spawner.store(spawner, std::memory_order_release); }

// Cuts the sockets into contiguous half-open ranges that cover each socket exactly once. With
// enough threads every socket gets its own and surplus threads are not used; no sockets give no
// slices.
std::vector<ReceiverSlice> split_receivers(std::uint64_t sockets, std::uint64_t threads) {
  std::vector<ReceiverSlice> out;
  if (sockets == 0) return out;
  if (threads >= sockets) {
    for (std::uint64_t s = 0; s < sockets; ++s)
      out.push_back({fmt::format("rx-{}", s), s, s, s + 1, s});
    return out;
  }
  // Zero threads count as one, which then takes all the sockets and keeps the division valid.
  const std::uint64_t n = std::max<std::uint64_t>(threads, 1);
  // Rounded up, so 5 sockets on 2 threads give 3 each: ranges 0..3 and 3..5.
  const std::uint64_t per = sockets / n + (sockets % n != 0 ? 1 : 0);
  for (std::uint64_t t = 0; t < n; ++t) {
    const std::uint64_t first = t * per;
    // Rounding up can use up the sockets early: 5 on 4 threads give 2 each, so the fourth would
    // start at 6 and only three slices result.
    if (first >= sockets) break;
    out.push_back({fmt::format("rx-multi-{}", t), t, first, std::min(sockets, first + per), t});
  }
  return out;
}

// The record is moved into the closure and from there into the loop, so the thread owns it;
// `mutable` permits that second move.
std::expected<thread::Thread, std::string> spawn_receiver_thread(
    std::string name, network::ReceiverStart start_record) {
  return start(std::move(name), [record = std::move(start_record)]() mutable {
    network::multi_socket_receiver_loop(std::move(record));
  });
}

// Returns one handle per slice, or an empty list when the graph has no network config, which is
// success and not an error. A failed spawn returns the error instead of the handles.
std::expected<std::vector<thread::Thread>, RuntimeError> spawn_receiver_threads(const KorvaRt& rt) {
  SharedData& d = *rt;
  std::vector<thread::Thread> handles;
  const graph_struct::GraphNetworkConfig* config = d.graph.network_config().get();
  if (config == nullptr) {
    log::debug(kTarget, "No network_config present - skipping network receiver setup");
    return handles;
  }
  log::info(kTarget, {{"num_sockets", config->num_sockets}, {"buffer_depth", config->buffer_depth}},
            "initializing network receiver infrastructure");
  const std::uint64_t held = d.network.sockets->size();
  // The slices below are cut from the configured count and index the allocated sockets, so the two
  // must agree before any thread starts.
  if (held != config->num_sockets) {
    fatal("Network config expected {} sockets but {} were allocated", config->num_sockets, held);
  }
  const char* env = std::getenv(kDylibPathEnv);
  const std::string dylib = env != nullptr ? std::string(env) : std::string(kDefaultDylibPath);
  const std::uint64_t receivers = d.settings.receiver_threads;
  const std::uint64_t core_start = d.settings.receiver_core_start;
  log::info(kTarget,
            {{"receiver_threads", receivers}, {"receiver_offset", core_start}, {"dylib", dylib}},
            "spawning receiver threads");

  const std::uint64_t sockets = config->num_sockets;
  const bool multi = receivers < sockets;
  if (multi) {
    log::warn(kTarget, {{"receiver_threads", receivers}, {"num_sockets", sockets}},
              "receiver_threads < num_sockets, using round-robin polling");
  } else {
    log::debug(kTarget, "using 1:1 thread-to-socket mapping");
  }
  for (const ReceiverSlice& slice : split_receivers(sockets, receivers)) {
    network::ReceiverStart record;
    record.packet_length = config->packet_length;
    record.pool_size = d.settings.recv_pool_size;
    record.shutdown = d.shutdown;
    record.packet_tx = d.network.packet_tx;
    record.sockets = d.network.sockets;
    record.dropped_packets = d.network.dropped_packets;
    record.thread_id = slice.thread_id;
    record.first_socket = slice.first;
    record.end_socket = slice.end;
    // Cores follow the slice order: with a core start of 4, the third slice is given core 6.
    record.core_id = core_start + slice.core_offset;
    // The slices do not overlap, so no channel is asked for twice in this loop.
    for (std::uint64_t s = slice.first; s < slice.end; ++s) {
      record.buffer_returns.push_back(take_return(d, s));
    }
    // Copied out for the log lines below, because the record is moved away by the next statement.
    const std::uint64_t core = record.core_id;
    auto spawned = spawn_receiver_thread(slice.name, std::move(record));
    if (!spawned) {
      // The shutdown flag is not raised on this path, so the receivers already started are
      // detached, not waited for.
      detach_all(handles);
      return std::unexpected(RuntimeError{std::move(spawned.error())});
    }
    handles.push_back(std::move(*spawned));
    if (multi) {
      log::debug(kTarget,
                 {{"thread_id", slice.thread_id},
                  {"socket_range_display", fmt::format("{}..{}", slice.first, slice.end)},
                  {"core_id", core}},
                 "multi-socket receiver spawned");
    } else {
      log::debug(kTarget, {{"socket_id", slice.first}, {"core_id", core}},
                 "receiver thread spawned");
    }
  }
  log::info(kTarget, "network receiver infrastructure ready");
  return handles;
}

// Runs on the new thread itself, since the worker id, the recorder attachment and the pinning
// concern the calling thread. Failing to pin is only logged, and the loop runs either way.
void resolution_thread_body(KorvaRt rt, std::uint64_t slot, std::uint64_t core,
                            std::uint64_t index) {
  worker_ids::set_worker_id(slot);
  if (const auto& recorder = rt->telemetry.recorder) recorder->attach_current_thread(slot);
  if (core_alloc::pin_to_core(core)) {
    log::debug(kTarget, {{"thread_id", index}, {"core", core}, {"slot", slot}},
               "resolution thread pinned");
  } else {
    log::warn(kTarget, {{"thread_id", index}, {"core", core}}, "failed to pin resolution thread");
  }
  resolution_loop::resolution(std::move(rt), core, index, slot);
}

std::expected<std::vector<thread::Thread>, RuntimeError> spawn_resolution_threads(
    const KorvaRt& rt) {
  const SharedData& d = *rt;
  std::vector<thread::Thread> handles;
  handles.reserve(d.settings.system_threads);
  for (std::uint64_t i = 0; i < d.settings.system_threads; ++i) {
    // Numbered after the settings' `slots`, so the ids of resolution threads begin where that
    // range ends: with 8 slots, thread 1 gets id 9.
    const std::uint64_t slot = d.settings.slots + i;
    const std::uint64_t core = d.settings.system_core_start + i;
    // Captures `rt` by value, so the thread holds its own handle and does not depend on the
    // caller's reference.
    auto spawned = start(fmt::format("resolution-{}", i), [rt, slot, core, i]() mutable {
      resolution_thread_body(rt, slot, core, i);
    });
    if (!spawned) {
      detach_all(handles);
      return std::unexpected(RuntimeError{std::move(spawned.error())});
    }
    handles.push_back(std::move(*spawned));
  }
  return handles;
}

// Clears the handles once joined, so a second call returns at once and reports nothing again.
void shutdown_receiver_threads(const KorvaRt& rt, std::vector<thread::Thread>& handles) {
  if (handles.empty()) return;
  SharedData& d = *rt;
  log::info(kTarget, {{"count", static_cast<std::uint64_t>(handles.size())}},
            "shutting down receiver threads");
  // Must come before the joins: the receivers were given this same flag, and joining first would
  // wait for threads not yet told to stop.
  d.shutdown->store(true, std::memory_order_release);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    handles[i].join();
    log::debug(kTarget, {{"idx", static_cast<std::uint64_t>(i)}}, "receiver thread shut down");
  }
  handles.clear();
  if (const graph_struct::GraphNetworkConfig* config = d.graph.network_config().get()) {
    std::uint64_t total = 0;
    // Bounded by both sizes, so the loop never reads past the counters.
    const std::uint64_t n =
        std::min<std::uint64_t>(config->num_sockets, d.network.dropped_packets.size());
    for (std::uint64_t s = 0; s < n; ++s) {
      // Read after the joins, so the totals include what the receivers counted up to their end.
      const std::uint64_t drops = d.network.dropped_packets[s].load(std::memory_order_acquire);
      total += drops;
      if (drops != 0) {
        log::warn(kTarget, {{"socket_id", s}, {"drops", drops}}, "packets dropped");
      }
    }
    if (total != 0) {
      log::warn(kTarget, {{"total_drops", total}}, "total packets dropped across all sockets");
    } else {
      log::info(kTarget, "no packets dropped");
    }
  }
  const std::uint64_t frames = d.network.dropped_streams->load(std::memory_order_acquire);
  if (frames != 0) {
    log::warn(kTarget, {{"dropped_frames", frames}}, "frames dropped (no available slots)");
  }
  const runtime::DiscardCounts& c = d.network.discards;
  const std::uint64_t duplicate = c.duplicate.load(std::memory_order_acquire);
  const std::uint64_t out_of_range = c.out_of_range.load(std::memory_order_acquire);
  const std::uint64_t late = c.late.load(std::memory_order_acquire);
  // One warning carries all three counts and appears when at least one is not zero.
  if (duplicate + out_of_range + late != 0) {
    log::warn(kTarget, {{"duplicate", duplicate}, {"out_of_range", out_of_range}, {"late", late}},
              "packets discarded");
  }
}

}  // namespace korva::threading
