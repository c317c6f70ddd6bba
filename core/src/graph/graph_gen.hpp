// Graph loading: turns a graph description file into a `GraphSpec`, the `Graph` with its
// nodes, post nodes and network configuration plus the values of the initialisation
// objects. The front end calls `from_json` once at start-up, before any thread of its own
// runs, and turns an error into a fatal error; compilation then takes the `GraphSpec`.
//
// Loading gives the file its meaning: the reader (json_structs) only checks the shape of the
// text. Here initialisation objects are built (obj_gen), the network configuration is
// checked and bound, the source node "$network" is added for the packet input, every node
// record becomes a `Node` (`parse_single_node`, `parse_arg`) with its id, and what would
// make the runtime read outside its tables or wait forever is refused with a message.
// Initialisation and network functions are bound through the function registry; node
// functions are bound later, by compilation.
//
// Errors are values (`LoadError`); a factor that cannot be resolved is a fatal error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "graph/func_reg.hpp"
#include "graph/graph.hpp"
#include "graph/graph_struct.hpp"
#include "graph/json_structs.hpp"
#include "graph/obj_gen.hpp"
#include "korva/types/error.hpp"
#include "korva/types/json.hpp"

namespace korva::graph_gen {

using graph_struct::Arg;
using graph_struct::GraphNetworkConfig;
using graph_struct::Node;
using obj_gen::EntryBudget;
using obj_gen::InitValues;
using obj_gen::ObjectIndex;

// Node name to node id while loading; a later node of the same name takes the name over.
using NodeIndex =
    std::unordered_map<std::string, std::uint16_t, obj_gen::NameHash, std::equal_to<>>;

// At most this many nodes, the source node included (16-bit ids); post nodes likewise.
inline constexpr std::size_t kMaxNodes = 65536;
// At most this many offsets in one range of an index list ("0-n").
inline constexpr std::uint64_t kMaxRangeOffsets = 1048576;
// At most this many predecessor offsets and initialisation values in one whole file (2^22).
// Each range and each object has its own bound, but a file of a few hundred bytes can repeat
// them: 16 ranges of 2^20 offsets took 266 MB to load and compile, three objects of 2^24
// values 1.18 GB. A file at the budget adds a peak of 68 MB resident to load and compile when
// its entries are offsets (16 bytes per offset) and 101 MB when they are initialisation
// values (24 bytes per value); the refused files stop at 34 MB and 0.6 MB (bench/graph_load,
// BM_PeakAtTheFileBudget).
inline constexpr std::uint64_t kMaxFileEntries = std::uint64_t{1} << 22;

// A system input or output error: the system's text and, when it has one, the error number.
struct IoError {
  std::string text;
  std::optional<int> os_error;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// Why a graph did not load: a message of the loader, the reader's fault, a system input or
// output error, or the CustomError of a typed value text, each passed on unchanged.
class LoadError {
 public:
  using Value = std::variant<std::string, json::Error, IoError, CustomError>;

  static LoadError message(std::string text) { return LoadError(Value(std::move(text))); }
  static LoadError read(json::Error error) { return LoadError(Value(std::move(error))); }
  static LoadError io(std::string text, std::optional<int> os_error = std::nullopt) {
    return LoadError(Value(IoError{std::move(text), os_error}));
  }
  static LoadError custom(CustomError error) { return LoadError(Value(std::move(error))); }

  const Value& value() const noexcept { return value_; }
  bool is_message() const noexcept { return std::holds_alternative<std::string>(value_); }

  // A message as it is; the reader's "<message> at line L column C"; a system error's text
  // with " (os error N)" when it has a number; a CustomError's message.
  std::string display() const;
  // What the front end shows after "Failed to parse graph from JSON file: ": a message or a
  // system error as a quoted string with backslash escapes, the reader's
  // Error("<message>", line: L, column: C), a CustomError's CustomError { details: "..." }.
  std::string debug() const;

  friend bool operator==(const LoadError&, const LoadError&) = default;

 private:
  explicit LoadError(Value value) : value_(std::move(value)) {}
  Value value_;
};

// The loaded graph, owned by the caller.
struct GraphSpec {
  graph::Graph graph;
  // One value list per initialisation object by position; 0 and 1 are "$index" [Usize 0]
  // and "$workers" [Usize 1].
  InitValues init_values;
};

// One argument record. A predecessor is looked up in `node_index` (it must be loaded
// already) and its `indexes` text becomes the offset list; a value that names an object
// becomes that object's position. Nothing is logged.
std::expected<Arg, LoadError> parse_arg(const json_structs::ArgJson& record,
                                        const InitValues& init_values,
                                        const ObjectIndex& object_index,
                                        const NodeIndex& node_index, std::uint64_t workers,
                                        EntryBudget* budget = nullptr);

// One node record: arguments, loop arguments, factor, group size, loop, condition, priority
// ("high" 0, "low" 2, anything else 1) and worker set, in that order; the first failure
// ends it. The id is 0; the loader sets the final one.
std::expected<Node, LoadError> parse_single_node(const json_structs::NodeJson& record,
                                                 const InitValues& init_values,
                                                 const ObjectIndex& object_index,
                                                 const NodeIndex& node_index, std::uint64_t workers,
                                                 EntryBudget* budget = nullptr);

// The network configuration record, with its functions bound through `registry` (a name
// that is not registered leaves the function absent) and the "network configuration
// parsed" event.
std::expected<GraphNetworkConfig, LoadError> parse_network_config(
    const json_structs::NetworkConfigJson& record, const InitValues& init_values,
    const ObjectIndex& object_index, const NodeIndex& node_index, std::uint64_t workers,
    const func_reg::FuncRegistry& registry, EntryBudget* budget = nullptr);

// Loads the graph description text; `workers` is the worker count the system runs with.
// Functions are looked up in the installed registry, or in `registry`. The file's offsets and
// initialisation values are charged to one budget of kMaxFileEntries.
std::expected<GraphSpec, LoadError> from_json_str(std::string_view text, std::uint64_t workers);
std::expected<GraphSpec, LoadError> from_json_str(std::string_view text, std::uint64_t workers,
                                                  const func_reg::FuncRegistry& registry);

// Reads the file at `path` (whole, as UTF-8) and loads its text.
std::expected<GraphSpec, LoadError> from_json(std::string_view path, std::uint64_t workers);
std::expected<GraphSpec, LoadError> from_json(std::string_view path, std::uint64_t workers,
                                              const func_reg::FuncRegistry& registry);

}  // namespace korva::graph_gen
