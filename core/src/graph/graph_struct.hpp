// The parsed form of a graph's nodes and packet input: `Node`, its argument templates
// (`Arg`, `PredecessorRef`), conditions (`NodeCondition`, `ConditionOp`) and the network
// configuration (`GraphNetworkConfig`). Graph loading (graph_gen) builds them once; the graph
// (graph/graph), its dependency counts and compilation read them; the runtime engine reads
// the network configuration and maps instances with `find_pred_index`.
//
// Everything here is plain data, read-only once loading ends, and shared between the
// runtime's threads without locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/func_reg.hpp"
#include "graph/worker_range.hpp"
#include "korva/types/cm_types.hpp"

namespace korva::graph_struct {

// The comparison of a condition, with the exact, case-sensitive texts of the file's
// `operation` field: "Eq", "Neq", "Gt", "Lt".
enum class ConditionOp : std::uint8_t { Eq, Neq, Gt, Lt };

// The operation of `text`, matched byte for byte (no trimming, no case folding).
std::optional<ConditionOp> parse_condition_op(std::string_view text) noexcept;
// "Eq", "Neq", "Gt" or "Lt".
std::string_view condition_op_text(ConditionOp op) noexcept;

// Where an argument's inputs come from.
struct PredecessorRef {
  std::uint16_t node = 0;             // id of the predecessor node
  std::vector<std::int64_t> indexes;  // instance offsets in the order of the text; may be empty
  std::optional<std::uint64_t> group_by;
};

// One argument template of a node, a loop or a condition function.
struct Arg {
  // The constant: a parsed value, None when the record had neither value nor predecessor,
  // or, with a predecessor, the argument's type parsed with the predecessor's id ("$res"
  // gives Res(id), "$dep" Dep(id)). In a Ref the number is an initialisation-object
  // position.
  CmTypes value;
  std::optional<std::pair<ConditionOp, CmTypes>> condition;
  std::optional<PredecessorRef> predecessor;
};

// The run condition of a node.
struct NodeCondition {
  ConditionOp op = ConditionOp::Eq;
  CmTypes value;
  std::string function;  // bound by compilation
  std::vector<Arg> args;
};

struct NodeLoop {
  std::string name;
  std::uint64_t factor = 1;
};

inline constexpr std::uint8_t kPriorityHigh = 0;
inline constexpr std::uint8_t kPriorityNormal = 1;
inline constexpr std::uint8_t kPriorityLow = 2;

// One node of the graph. `id` is its position in the graph's node list (or post-node list).
struct Node {
  std::string name;
  std::vector<Arg> args;
  std::optional<std::vector<Arg>> loop_args;
  std::string function;  // bound by compilation; empty for the source node
  std::optional<NodeLoop> loop;
  std::optional<NodeCondition> condition;
  std::uint64_t factor = 1;
  std::optional<std::uint64_t> group_size;
  std::optional<worker_range::WorkerRangeSpec> use_workers;  // absent: any worker
  std::uint8_t priority = kPriorityNormal;
  std::uint16_t id = 0;
};

// The name of the source node, node 0 of a graph with a network configuration: instance i
// holds the packet whose index in its stream is i.
inline constexpr std::string_view kNetworkNodeName = "$network";

// The socket kind of a network configuration; UDP is the only one.
enum class SocketType : std::uint8_t { Udp };

// "Udp".
std::string_view socket_type_debug(SocketType type) noexcept;

// The packet input of a graph: the sockets to bind, the packet length, the packets per
// stream and the functions that map a packet to its stream and to its index. The numbers
// are the resolved counts as loaded, without further range checks. A function is absent
// when its name was not registered at load time.
struct GraphNetworkConfig {
  SocketType socket_type = SocketType::Udp;
  std::uint64_t num_sockets = 0;
  std::uint64_t packet_length = 0;
  std::uint64_t stream_packets = 0;  // also the factor of the source node
  std::uint64_t buffer_depth = 128;
  std::string address;
  std::uint64_t start_port = 0;
  std::optional<func_reg::NodeFn> extract_packet_func;
  std::optional<func_reg::NodeFn> id_function;
  std::optional<func_reg::NodeFn> index_function;
  std::vector<Arg> index_args;  // never name a predecessor
};

namespace detail {
[[noreturn]] void zero_predecessor_factor();
std::uint64_t find_pred_index_wide(std::uint64_t index, std::int64_t offset,
                                   std::uint64_t factor) noexcept;
}  // namespace detail

// The predecessor instance that consumer instance `index` reads through the offset `offset`
// of an index list, for a predecessor of `factor` instances: (index + offset) mod factor,
// in [0, factor), computed without overflow (index + offset = -1 gives factor - 1). A factor
// of 0 is the fatal error "Predecessor factor is 0 - check your graph configuration".
//
// Called for every argument of every task, from worker and resolution threads at once: the
// common cases (a sum that fits 64 bits, below the factor or not) are a compare and at most
// one division; only sums that could leave 64 bits go through 128-bit arithmetic.
inline std::uint64_t find_pred_index(std::uint64_t index, std::int64_t offset,
                                     std::uint64_t factor) {
  if (factor == 0) [[unlikely]]
    detail::zero_predecessor_factor();
  std::uint64_t sum;
  if (offset >= 0) {
    if (__builtin_add_overflow(index, static_cast<std::uint64_t>(offset), &sum)) [[unlikely]]
      return detail::find_pred_index_wide(index, offset, factor);
  } else {
    // -(offset + 1) + 1 is |offset| without the overflow of negating INT64_MIN.
    const std::uint64_t magnitude = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (magnitude > index) [[unlikely]]
      return detail::find_pred_index_wide(index, offset, factor);
    sum = index - magnitude;
  }
  return sum < factor ? sum : sum % factor;
}

}  // namespace korva::graph_struct
