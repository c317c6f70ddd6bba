// The records of the graph description file, as read from its JSON text: plain data that
// owns its strings and lists, in file order. Reading checks only the shape of the text
// (syntax, keys, value kinds, element counts); graph loading gives the values their meaning,
// reads the records once and drops them.
//
// Every record may be written as a JSON object (keys in any order, undeclared keys
// discarded) or as a JSON array of its fields in declared order. The member order below is
// that declared order; member initializers are the defaults that absent keys take.
//
// A fault names one place: a wrong value kind the first byte of the value, a repeated key
// its closing quote, a missing key the closing brace of its object, a short array its
// closing bracket, a syntax fault the offending byte (or the end of the text).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/factor.hpp"
#include "korva/types/json.hpp"

namespace korva::json_structs {

using factor::Factor;

// A reader fault: message, line and column. Its display form is "<message> at line L
// column C"; its debug form "Error(\"<message>\", line: L, column: C)".
using ReadError = json::Error;

inline constexpr std::uint64_t kDefaultBufferDepth = 128;

struct ArgInit {
  std::string type;
  std::string value;
  friend bool operator==(const ArgInit&, const ArgInit&) = default;
};

struct InitJson {
  std::string name;
  std::optional<Factor> factor;  // empty: the loader counts 1
  std::vector<ArgInit> args;
  std::optional<std::string> function;
  friend bool operator==(const InitJson&, const InitJson&) = default;
};

struct ConditionJson {
  std::string operation;
  std::string value;
  std::string value_type;
  friend bool operator==(const ConditionJson&, const ConditionJson&) = default;
};

struct PredJson {
  std::string name;
  std::string indexes;
  std::optional<Factor> group_by;
  friend bool operator==(const PredJson&, const PredJson&) = default;
};

struct ArgJson {
  std::string type;  // required also when the argument names a predecessor
  std::optional<std::string> value;
  std::optional<ConditionJson> condition;
  std::optional<PredJson> predecessor;
  friend bool operator==(const ArgJson&, const ArgJson&) = default;
};

struct NodeConditionJson {
  std::string operation;
  std::string value;
  std::string value_type;
  std::string function;
  std::vector<ArgJson> args;
  friend bool operator==(const NodeConditionJson&, const NodeConditionJson&) = default;
};

struct LoopJson {
  std::string name;
  std::optional<Factor> factor;
  friend bool operator==(const LoopJson&, const LoopJson&) = default;
};

struct NodeJson {
  std::string name;
  std::optional<Factor> factor;  // empty: the loader counts 1
  std::string function;
  std::optional<LoopJson> loop;
  std::optional<std::vector<ArgJson>> loop_args;
  std::vector<ArgJson> args;
  std::optional<Factor> group_size;
  std::optional<NodeConditionJson> condition;
  // The last two may also be left off the array form.
  std::optional<std::string> priority;
  std::optional<std::string> use_workers;
  friend bool operator==(const NodeJson&, const NodeJson&) = default;
};

struct IndexFunctionJson {
  std::string function;
  std::vector<ArgJson> args;
  friend bool operator==(const IndexFunctionJson&, const IndexFunctionJson&) = default;
};

// Its factor fields take no null.
struct NetworkConfigJson {
  std::string socket_type;
  Factor num_sockets;
  Factor packet_length;
  Factor stream_packets;
  std::uint64_t buffer_depth = kDefaultBufferDepth;
  std::string address;
  Factor start_port;
  std::string extract_packet_func;
  std::string id_function;
  IndexFunctionJson index_function;
  friend bool operator==(const NetworkConfigJson&, const NetworkConfigJson&) = default;
};

struct GraphFile {
  std::vector<InitJson> initializations;
  std::vector<NodeJson> nodes;
  std::optional<std::vector<NodeJson>> post_nodes;
  std::optional<NetworkConfigJson> network_config;
  friend bool operator==(const GraphFile&, const GraphFile&) = default;
};

// Reads a whole graph description text. Stops at the first fault in text order and gives
// it alone; nothing of the records survives a fault.
std::expected<GraphFile, ReadError> read_graph_file(std::string_view text);

}  // namespace korva::json_structs
