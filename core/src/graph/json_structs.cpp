/*
 * Binds each record type to a constant table that pairs JSON keys with member pointers, and reads
 * a whole graph text through those tables. The generic reader asks `record_schema` for the table
 * of a type, starting from `GraphFile` and going on to the records nested in it. A member without
 * a table entry is never filled from the text. `read_graph_file` joins reading, the closing check
 * and the translation of faults into places.
 */
#include "graph/json_structs.hpp"

#include <array>

#include "graph/json_reader.hpp"

namespace korva::json_structs {

// Found by argument-dependent lookup from the generic reader; declared first so that every
// record can name every other one.
const json_reader::RecordSchema& record_schema(std::type_identity<GraphFile>);
// The `std::type_identity` argument carries nothing but the type, so a schema is chosen without
// building a record; its template argument brings this namespace into the lookup.
const json_reader::RecordSchema& record_schema(std::type_identity<NodeJson>);
const json_reader::RecordSchema& record_schema(std::type_identity<ArgJson>);
const json_reader::RecordSchema& record_schema(std::type_identity<PredJson>);
const json_reader::RecordSchema& record_schema(std::type_identity<ConditionJson>);
const json_reader::RecordSchema& record_schema(std::type_identity<NodeConditionJson>);
const json_reader::RecordSchema& record_schema(std::type_identity<LoopJson>);
const json_reader::RecordSchema& record_schema(std::type_identity<InitJson>);
const json_reader::RecordSchema& record_schema(std::type_identity<ArgInit>);
const json_reader::RecordSchema& record_schema(std::type_identity<IndexFunctionJson>);
const json_reader::RecordSchema& record_schema(std::type_identity<NetworkConfigJson>);

namespace {

using json_reader::defaulted;
using json_reader::optional;
using json_reader::required;

// Entry order is the order of the array form, so `[[], [], null, null]` fills these four in turn.
// Moving an entry changes what existing array texts mean.
constexpr std::array kGraphFile = {
    defaulted<&GraphFile::initializations>("initializations"),
    required<&GraphFile::nodes>("nodes"),
    optional<&GraphFile::post_nodes>("post_nodes"),
    optional<&GraphFile::network_config>("network_config"),
};

// The two `defaulted` entries must stay last, since only trailing elements can be left off an
// array: eight, nine or ten elements are accepted.
constexpr std::array kNodeJson = {
    required<&NodeJson::name>("name"),
    optional<&NodeJson::factor>("factor"),
    required<&NodeJson::function>("function"),
    optional<&NodeJson::loop>("loop"),
    optional<&NodeJson::loop_args>("loop_args"),
    required<&NodeJson::args>("args"),
    optional<&NodeJson::group_size>("group_size"),
    optional<&NodeJson::condition>("condition"),
    defaulted<&NodeJson::priority>("priority"),
    defaulted<&NodeJson::use_workers>("use_workers"),
};

constexpr std::array kArgJson = {
    required<&ArgJson::type>("type"),
    optional<&ArgJson::value>("value"),
    optional<&ArgJson::condition>("condition"),
    optional<&ArgJson::predecessor>("predecessor"),
};

constexpr std::array kPredJson = {
    required<&PredJson::name>("name"),
    required<&PredJson::indexes>("indexes"),
    optional<&PredJson::group_by>("group_by"),
};

constexpr std::array kConditionJson = {
    required<&ConditionJson::operation>("operation"),
    required<&ConditionJson::value>("value"),
    required<&ConditionJson::value_type>("value_type"),
};

constexpr std::array kNodeConditionJson = {
    required<&NodeConditionJson::operation>("operation"),
    required<&NodeConditionJson::value>("value"),
    required<&NodeConditionJson::value_type>("value_type"),
    required<&NodeConditionJson::function>("function"),
    required<&NodeConditionJson::args>("args"),
};

constexpr std::array kLoopJson = {
    required<&LoopJson::name>("name"),
    optional<&LoopJson::factor>("factor"),
};

// `args` comes before `function` here, the reverse of `kNodeJson`: `["o", "8", [["u16", "1"]],
// "mk"]`.
constexpr std::array kInitJson = {
    required<&InitJson::name>("name"),
    optional<&InitJson::factor>("factor"),
    required<&InitJson::args>("args"),
    optional<&InitJson::function>("function"),
};

constexpr std::array kArgInit = {
    required<&ArgInit::type>("type"),
    required<&ArgInit::value>("value"),
};

constexpr std::array kIndexFunctionJson = {
    required<&IndexFunctionJson::function>("function"),
    required<&IndexFunctionJson::args>("args"),
};

// `buffer_depth` is defaulted in mid-list: an object without the key gets 128, while an array must
// still hold a fifth element for the required `address` to land in the sixth.
constexpr std::array kNetworkConfigJson = {
    required<&NetworkConfigJson::socket_type>("socket_type"),
    required<&NetworkConfigJson::num_sockets>("num_sockets"),
    required<&NetworkConfigJson::packet_length>("packet_length"),
    required<&NetworkConfigJson::stream_packets>("stream_packets"),
    defaulted<&NetworkConfigJson::buffer_depth>("buffer_depth"),
    required<&NetworkConfigJson::address>("address"),
    required<&NetworkConfigJson::start_port>("start_port"),
    required<&NetworkConfigJson::extract_packet_func>("extract_packet_func"),
    required<&NetworkConfigJson::id_function>("id_function"),
    required<&NetworkConfigJson::index_function>("index_function"),
};

}  // namespace

// The reader marks the fields it has seen in one 64-bit word.
#define KORVA_RECORD_SCHEMA(Type)                                                         \
  static_assert(k##Type.size() <= 64, #Type " has more fields than the reader can mark"); \
  const json_reader::RecordSchema& record_schema(std::type_identity<Type>) {              \
    static constexpr json_reader::RecordSchema kSchema{#Type, k##Type};                   \
    return kSchema;                                                                       \
  }

// Each use ties a type to the table of the same name with a `k` in front and passes the type's
// name on for messages such as "expected struct NodeJson". The uses stand outside the unnamed
// namespace so that they define the functions declared at the top.
KORVA_RECORD_SCHEMA(GraphFile)
KORVA_RECORD_SCHEMA(NodeJson)
KORVA_RECORD_SCHEMA(ArgJson)
KORVA_RECORD_SCHEMA(PredJson)
KORVA_RECORD_SCHEMA(ConditionJson)
KORVA_RECORD_SCHEMA(NodeConditionJson)
KORVA_RECORD_SCHEMA(LoopJson)
KORVA_RECORD_SCHEMA(InitJson)
KORVA_RECORD_SCHEMA(ArgInit)
KORVA_RECORD_SCHEMA(IndexFunctionJson)
KORVA_RECORD_SCHEMA(NetworkConfigJson)

#undef KORVA_RECORD_SCHEMA

std::expected<GraphFile, ReadError> read_graph_file(std::string_view text) {
  json_reader::RecordReader reader(text);
  // Starts from the member initializers, which is what an absent key leaves in place.
  GraphFile file;
  // The fault goes through `locate` while the reader still exists, and the half-filled `file` is
  // dropped.
  if (auto r = reader.read(file); !r) return std::unexpected(reader.locate(r.error()));
  if (auto r = reader.finish(); !r) return std::unexpected(reader.locate(r.error()));
  return file;
}

}  // namespace korva::json_structs
