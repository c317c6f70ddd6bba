// Packet admission, parking and the packet intake of a resolution thread. The intake drains
// the packet channel, turns each packet into its extracted value, gives the packet's buffer
// back to its receiver, finds the packet's stream, and hands the value to `admit_packet`,
// which gives the stream its slot and places the value as the result of the source node
// "$network" at the packet's index (in the caller's batch when the slot is Active, in the
// slot's buffered list when it is Buffering), or to `park_pending_packet` when the stream
// cannot have a slot yet. Callers: the resolution loop (`intake`, once per iteration while
// receiving), nothing else.
//
// A packet is admitted at most once per index of its stream: its index must be below
// `stream_packets`, not admitted before in the slot's current stream, and its stream not yet
// completed; other packets are discarded, counted per reason and reported with a
// rate-limited WARN, and never reach the result map or the slot's counters. The index claim
// (per-slot bit, `packet_count`) runs under the shared `assignments` lock and is undone by
// the slot's release under the write lock, so a claim never outlives the stream it was made
// for.
//
// A packet for a Buffering slot is appended under the exclusive `buffered_packets` lock after
// the slot's Active bit is read again under it; the hand-over sets the bit before it takes the
// list under the same lock, so each packet is in the taken list or in a batch, exactly once.
// The per-packet path allocates nothing once the thread's lists have grown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "graph/func_reg.hpp"
#include "graph/graph_struct.hpp"
#include "korva/types/cm_types.hpp"
#include "runtime/batch_driver.hpp"
#include "runtime/korva_rt.hpp"
#include "runtime/network.hpp"

namespace korva::packet_processing {

inline constexpr std::string_view kTarget = "korva_core::runtime::packet_processing";

// The stream id an `id_function` result gives: unsigned integers as they are, signed ones
// when not negative, the low 64 bits of a U128 or of a non-negative I128; nothing otherwise.
std::optional<std::uint64_t> stream_id_of(const CmTypes& value) noexcept;
// The packet index an index function result gives: as `stream_id_of` (the integer variants
// of the same table); anything else is the fatal error "index_function must return usize".
std::uint64_t packet_index_of(const CmTypes& value);

// Admits one packet of `stream` (see the header comment). `index_fn` and `index_args`: the
// network configuration's index function and its argument templates (none: packets are
// numbered in admission order). Sets `assignments_changed` when a slot became Active.
void admit_packet(const runtime::KorvaRt& rt, std::uint64_t stream, CmTypes packet,
                  clock::TimePoint received_at, std::uint64_t core_id,
                  std::optional<func_reg::NodeFn> index_fn,
                  std::span<const graph_struct::Arg> index_args, bool& assignments_changed,
                  std::vector<runtime::BatchItem>& batch,
                  const runtime::ResolutionThreadCtx& thread, std::uint64_t stream_packets);

// Parks a packet of a stream that has no slot yet; a full buffer drops its highest stream.
void park_pending_packet(const runtime::KorvaRt& rt, std::uint64_t stream, CmTypes packet,
                         clock::TimePoint received_at, std::uint64_t core_id,
                         std::uint64_t stream_packets);

// One packet intake of a resolution thread: drains the packet channel into `packets` (emptied
// first, its capacity kept), re-injects the parked streams that may now have a slot, admits
// or parks every drained packet and resolves what was admitted as one batch.
void intake(const runtime::KorvaRt& rt, const runtime::ResolutionThreadCtx& thread,
            const graph_struct::GraphNetworkConfig& config,
            std::vector<network::PacketMessage>& packets, bool& assignments_changed);

}  // namespace korva::packet_processing
