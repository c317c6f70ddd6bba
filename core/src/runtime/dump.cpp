/*
 * Builds a JSON snapshot of the runtime state and prints it. dump_value first copies the
 * lock-guarded slot states and assignments, then checks that the slot tables are long enough,
 * reads the atomics slot by slot and assembles the sections; dump calls it and turns the tree into
 * text. Since values are read at different moments, related fields can disagree, for instance a
 * slot's state and its stream.
 */
#include "runtime/dump.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fatal.hpp"

namespace korva::runtime {

namespace {

using nlohmann::json;

// Widens to 64 bits, so flags come back as 0 or 1 and are compared with 0 to give a JSON boolean.
// Acquire order makes writes published before the loaded value visible, but does not tie two loads
// to one moment.
template <class T>
std::uint64_t load(const std::atomic<T>& a) noexcept {
  return static_cast<std::uint64_t>(a.load(std::memory_order_acquire));
}

}  // namespace

json StateDumper::dump_value(const KorvaRt& rt) {
  const SharedData& d = *rt;
  const std::uint64_t slots = d.settings.slots;

  std::vector<std::string_view> states;
  {
    // The views are used after the lock is released, so slot_state_dump must return text that
    // outlives this loop.
    std::shared_lock guard(d.slot_data.slot_states->lock);
    states.reserve(d.slot_data.slot_states->value.size());
    for (const SlotState s : d.slot_data.slot_states->value) states.push_back(slot_state_dump(s));
  }
  std::vector<StreamAssignment> running;
  {
    std::shared_lock guard(d.slot_data.assignments->lock);
    running = d.slot_data.assignments->value;
  }

  const SlotData& sd = d.slot_data;
  // The loop below indexes these five tables without a check of its own, so a short one has to
  // stop here. The state list is not tested, because a missing state is written as null.
  if (sd.generation.size() < slots || sd.counters.size() < slots ||
      sd.packet_count.size() < slots || sd.packet_complete.size() < slots ||
      sd.stream_id.size() < slots) [[unlikely]]
    fatal("assertion failed: slot tables shorter than the {} slots", slots);

  json slot_objects = json::array();
  for (std::uint64_t s = 0; s < slots; ++s) {
    const std::uint64_t stream = load(sd.stream_id[s]);
    const std::uint64_t generation = load(sd.generation[s].value);
    const SlotCounters& c = sd.counters[s];
    const std::uint64_t pending = load(c.pending_tasks);
    const std::uint64_t pending_cond = load(c.pending_cond_tasks);
    const std::uint64_t processing = load(c.processing_count);
    const bool needs_check = load(c.needs_check) != 0;
    const std::uint64_t packets = load(sd.packet_count[s]);
    const bool packet_complete = load(sd.packet_complete[s]) != 0;
    json slot = json::object();
    slot["generation"] = generation;
    slot["needs_check"] = needs_check;
    slot["packet_complete"] = packet_complete;
    slot["packet_count"] = packets;
    slot["pending_cond_tasks"] = pending_cond;
    slot["pending_tasks"] = pending;
    slot["processing_count"] = processing;
    slot["slot"] = s;
    slot["state"] = s < states.size() ? json(std::string(states[s])) : json(nullptr);
    // Null keeps the marker for an unassigned slot from being read as a stream number.
    slot["stream_id"] = stream == kNoStream ? json(nullptr) : json(stream);
    slot_objects.push_back(std::move(slot));
  }

  json doc = json::object();
  doc["graph"] = {
      {"nodes", static_cast<std::uint64_t>(d.graph.nodes().size())},
      {"total_cond_tasks_per_stream", d.graph_cache.total_cond_tasks_per_stream},
      {"total_tasks_per_stream", d.graph_cache.total_tasks_per_stream},
  };
  doc["config"] = {
      {"max_streams", d.settings.max_streams},
      {"slots", slots},
      {"system_threads", d.settings.system_threads},
      {"workers", d.settings.workers},
  };
  doc["progress"] = {
      {"jobs_recorded", load(*d.telemetry.jobs_recorded)},
      {"shutdown", d.shutdown->load(std::memory_order_acquire)},
      {"streams_completed", load(*d.telemetry.streams_completed)},
  };
  // An absent scheduler reads as zero. The two totals come from separate calls, so tasks that
  // finish in between can make completed look larger than spawned.
  const std::uint64_t spawned = d.exec.scheduler ? d.exec.scheduler->total_spawned() : 0;
  const std::uint64_t completed = d.exec.scheduler ? d.exec.scheduler->total_completed() : 0;
  doc["scheduler"] = {
      {"batch_queue_len", d.exec.batch_rx->len()},
      {"total_completed", completed},
      {"total_spawned", spawned},
  };

  json running_streams = json::array();
  for (const StreamAssignment& a : running)
    running_streams.push_back(json::array({a.stream, a.slot}));
  // The bitmap is written as text, since many JSON readers keep numbers as doubles and would lose
  // low bits of a full 64-bit mask.
  doc["slot_data"] = {
      {"active_bitmap", fmt::format("0x{:x}", load(sd.active_bitmap->value))},
      {"last_assigned", load(sd.last_assigned->value)},
      {"running_streams", std::move(running_streams)},
      {"slots", std::move(slot_objects)},
  };

  const NetworkInfra& n = d.network;
  json network = json::object();
  network["streams_received"] = load(*n.streams_received);
  network["dropped_streams"] = load(*n.dropped_streams);
  network["receive_finished"] = n.receive_finished->load(std::memory_order_acquire);
  network["parked_packets"] = load(n.parked_packets);
  // Sums three causes and leaves out discards.no_stream_id.
  network["discarded_packets"] =
      load(n.discards.duplicate) + load(n.discards.out_of_range) + load(n.discards.late);
  json parked = json::array();
  {
    // Locked through rt because n is a const reference, and a mutex cannot be locked through one
    // unless it is declared mutable. Only the keys are copied, not the packets.
    std::lock_guard guard(rt->network.pending_packets_lock);
    for (const auto& entry : n.pending_packets) parked.push_back(entry.first);
  }
  network["parked_streams"] = std::move(parked);
  doc["network"] = std::move(network);
  return doc;
}

std::string StateDumper::dump(const KorvaRt& rt) {
  json doc = dump_value(rt);
  std::string text;
  text.reserve(128);
  // The library throws when a string is not valid UTF-8, and this turns that into a fatal error
  // carrying its message. dump_value runs before the try, so its own failures pass through
  // unchanged.
  try {
    text = doc.dump(2);
  } catch (const std::exception& e) {
    fatal("state JSON: {}", e.what());
  }
  return text;
}

}  // namespace korva::runtime
