/*
 * Checks `read_graph_file` from both sides: texts that must fail, with the exact message and
 * place, and texts that must read to exact records. Most failing texts come from a directory of
 * file pairs, each pair turned into its own test. The reading tests go through `read_ok`, which
 * records a failure and hands back an empty `GraphFile`, so a test continues after a fault and
 * must check list sizes before indexing. Comparing whole records rests on their defaulted
 * `operator==`.
 */
#include "graph/json_structs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process_test_util.hpp"

namespace korva::json_structs {
namespace {

namespace fs = std::filesystem;

const fs::path kGoldenDir = fs::path(KORVA_TEST_DATA_DIR) / "src/graph/testdata/json";

std::string read_file(const fs::path& path) { return test_util::read_file(path.string()); }

// Lists the corpus by its `.json` files, so adding a case means adding a pair of files and no
// code. A missing directory makes the iterator throw.
std::vector<std::string> golden_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kGoldenDir)) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One fault per file: NAME.json is read, NAME.expected holds the display form of the error.
class GoldenFaultTest : public testing::TestWithParam<std::string> {};

TEST_P(GoldenFaultTest, ReportsTheExpectedFaultAndPlace) {
  const std::string text = read_file(kGoldenDir / (GetParam() + ".json"));
  std::string expected = read_file(kGoldenDir / (GetParam() + ".expected"));
  // Line endings at the end of the file are no part of the message; both LF and CRLF are taken
  // off.
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) {
    expected.pop_back();
  }
  ASSERT_FALSE(expected.empty()) << "missing " << GetParam() << ".expected";
  const auto result = read_graph_file(text);
  ASSERT_FALSE(result.has_value()) << "the file was read without a fault";
  EXPECT_EQ(result.error().display(), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, GoldenFaultTest, testing::ValuesIn(golden_names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           // The stem becomes the test name, so it may hold only letters, digits
                           // and underscores.
                           return info.param;
                         });

// The suite above simply has fewer tests when files are absent; the floor of 100 turns a partly
// copied corpus into a failure.
TEST(GoldenFaultTest, CorpusIsPresent) { EXPECT_GE(golden_names().size(), 100u); }

GraphFile read_ok(std::string_view text) {
  auto result = read_graph_file(text);
  // The streamed text is evaluated only when the check fails, so `error()` is not called on a good
  // result.
  EXPECT_TRUE(result.has_value()) << text << "\n -> " << result.error().display();
  return result.value_or(GraphFile{});
}

// Mixes both forms in one list: `gen` is an object and `sum` an eight-element array. The
// undeclared key `comment` must leave no trace.
TEST(ReadGraphFileTest, ReadsTheWorkedExample) {
  const GraphFile file = read_ok(R"({
    "initializations": [{"name": "offset", "args": [{"type": "i64", "value": "10"}]}],
    "nodes": [
      {"name": "gen", "factor": 4, "function": "noop", "args": [{"type": "usize", "value": "7"}]},
      ["sum", null, "noop", null, null,
       [{"type": "i64", "predecessor": {"name": "gen", "indexes": "0"}}], null, null]
    ],
    "comment": "not a declared key"
  })");

  GraphFile expected;
  expected.initializations.push_back(
      InitJson{"offset", std::nullopt, {ArgInit{"i64", "10"}}, std::nullopt});
  NodeJson gen;
  gen.name = "gen";
  gen.factor = Factor::number(4);
  gen.function = "noop";
  gen.args = {ArgJson{"usize", "7", std::nullopt, std::nullopt}};
  NodeJson sum;
  sum.name = "sum";
  sum.function = "noop";
  sum.args = {ArgJson{"i64", std::nullopt, std::nullopt, PredJson{"gen", "0", std::nullopt}}};
  expected.nodes = {gen, sum};
  EXPECT_EQ(file, expected);
}

// Both forms of every record, side by side: the array form with its fields in declared order
// reads to the same record as the object form with its keys shuffled.
TEST(ReadGraphFileTest, ArrayFormAndObjectFormReadAlike) {
  const GraphFile from_object = read_ok(R"({
    "network_config": {
      "index_function": {"args": [], "function": "idx"},
      "id_function": "id", "extract_packet_func": "x", "start_port": "port",
      "address": "127.0.0.1", "buffer_depth": 0, "stream_packets": "$workers",
      "packet_length": 64, "num_sockets": 2, "socket_type": "UDP"
    },
    "post_nodes": [{"use_workers": "0-1", "priority": "high", "args": [], "function": "fin",
                    "name": "end"}],
    "nodes": [{
      "use_workers": "2", "priority": "low",
      "condition": {"args": [{"type": "i64", "value": "1"}], "function": "pred",
                    "value_type": "bool", "value": "true", "operation": "=="},
      "group_size": 2,
      "args": [{"predecessor": {"group_by": "g", "indexes": "0..4", "name": "src"},
                "condition": {"value_type": "i64", "value": "3", "operation": ">"},
                "value": null, "type": "i64"}],
      "loop_args": [{"type": "u8", "value": "1"}],
      "loop": {"factor": 3, "name": "l"},
      "function": "work", "factor": 18446744073709551615, "name": "w"
    }],
    "initializations": [{"function": "mk", "args": [{"value": "1", "type": "u16"}],
                         "factor": "8", "name": "o"}]
  })");
  // The outer brackets are `GraphFile` itself, with its four fields by position. Nulls hold the
  // places of unset fields in the middle: in the argument starting with "i64", null, the `value`
  // is passed over to reach `condition`.
  const GraphFile from_array = read_ok(R"([
    [["o", "8", [["u16", "1"]], "mk"]],
    [["w", 18446744073709551615, "work", ["l", 3], [["u8", "1", null, null]],
      [["i64", null, [">", "3", "i64"], ["src", "0..4", "g"]]], 2,
      ["==", "true", "bool", "pred", [["i64", "1", null, null]]], "low", "2"]],
    [["end", null, "fin", null, null, [], null, null, "high", "0-1"]],
    ["UDP", 2, 64, "$workers", 0, "127.0.0.1", "port", "x", "id", ["idx", []]]
  ])");
  EXPECT_EQ(from_array, from_object);

  // Equality alone would also hold if both forms lost the same field, so chosen values are checked
  // one by one.
  ASSERT_EQ(from_object.nodes.size(), 1u);
  const NodeJson& w = from_object.nodes[0];
  // The largest 64-bit value must come through exactly; a detour through `double` would round it
  // to 2^64.
  EXPECT_EQ(w.factor, Factor::number(UINT64_MAX));
  EXPECT_EQ(w.loop->factor, Factor::number(3));
  EXPECT_EQ(w.args[0].predecessor->group_by, Factor::name("g"));
  EXPECT_EQ(from_object.initializations[0].factor, Factor::name("8"))
      << "a string holding digits is a name, not a number";
  ASSERT_TRUE(from_object.network_config.has_value());
  EXPECT_EQ(from_object.network_config->buffer_depth, 0u);
  EXPECT_EQ(from_object.network_config->stream_packets, Factor::name("$workers"));
  EXPECT_EQ(from_object.network_config->socket_type, "UDP");
}

TEST(ReadGraphFileTest, AbsentAndNullFieldsTakeTheirDefaults) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t nodes;
    bool has_post_nodes;
    bool has_network;
    std::uint64_t buffer_depth;
  };
  const std::string net =
      R"("socket_type":"udp","num_sockets":1,"packet_length":64,"stream_packets":4,)"
      R"("address":"a","start_port":1,"extract_packet_func":"x","id_function":"i",)"
      R"("index_function":{"function":"f","args":[]})";
  // The cases keep only `c_str()` pointers, so both strings must outlive the loop.
  const std::string with_depth =
      R"({"nodes":[],"network_config":{)" + net + R"(,"buffer_depth":7}})";
  const std::string without_depth = R"({"nodes":[],"network_config":{)" + net + "}}";
  // `post_nodes` tells null from `[]`: the first gives no list, the second an empty one. In the
  // last row `Nodes` is undeclared, so neither its repetition nor its odd values count as faults.
  // The depth in rows without a network is not checked.
  const Case cases[] = {
      {"empty nodes", R"({"nodes": []})", 0, false, false, 0},
      {"nulls", R"({"nodes": [], "post_nodes": null, "network_config": null})", 0, false, false, 0},
      {"array with nulls", "[[], [], null, null]", 0, false, false, 0},
      {"empty post nodes", R"({"nodes": [], "post_nodes": []})", 0, true, false, 0},
      {"buffer depth given", with_depth.c_str(), 0, false, true, 7},
      {"buffer depth absent", without_depth.c_str(), 0, false, true, kDefaultBufferDepth},
      {"case of a key counts",
       R"({"Nodes": 5, "nodes": [{"name":"a","function":"f","args":[]}], "Nodes": {}})", 1, false,
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GraphFile file = read_ok(c.text);
    EXPECT_TRUE(file.initializations.empty());
    EXPECT_EQ(file.nodes.size(), c.nodes);
    EXPECT_EQ(file.post_nodes.has_value(), c.has_post_nodes);
    ASSERT_EQ(file.network_config.has_value(), c.has_network);
    if (c.has_network) {
      EXPECT_EQ(file.network_config->buffer_depth, c.buffer_depth);
    }
  }
}

TEST(ReadGraphFileTest, NodeArrayMayLeaveOffPriorityAndWorkers) {
  struct Case {
    const char* tail;
    std::optional<std::string> priority;
    std::optional<std::string> use_workers;
  };
  // The tails make arrays of eight, nine and ten elements; the null in the last row holds the
  // place of `priority` so that "4" reaches `use_workers`.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {R"(, "high")", "high", std::nullopt},
      {R"(, "low", "0-3")", "low", "0-3"},
      {R"(, null, "4")", std::nullopt, "4"},
  };
  for (const Case& c : cases) {
    const std::string text =
        std::string(R"({"nodes": [["n", 2, "noop", null, null, [], null, null)") + c.tail + "]]}";
    SCOPED_TRACE(text);
    const GraphFile file = read_ok(text);
    ASSERT_EQ(file.nodes.size(), 1u);
    EXPECT_EQ(file.nodes[0].priority, c.priority);
    EXPECT_EQ(file.nodes[0].use_workers, c.use_workers);
    EXPECT_EQ(file.nodes[0].factor, Factor::number(2));
  }
}

TEST(ReadGraphFileTest, KeysAndStringsAreUnescaped) {
  const GraphFile file =
      read_ok(R"({"n\u006fdes": [{"n\u0061me": "a\u00e9\n", "function": "f\/g", "args": []}]})");
  ASSERT_EQ(file.nodes.size(), 1u);
  EXPECT_EQ(file.nodes[0].name, "a\xc3\xa9\n");
  EXPECT_EQ(file.nodes[0].function, "f/g");
}

// A reader that recursed once per level would run out of stack at a million levels, so discarding
// must not recurse.
TEST(ReadGraphFileTest, DiscardsDeepValuesOfUndeclaredKeys) {
  constexpr std::size_t kDepth = 1'000'000;
  struct Case {
    const char* name;
    std::string value;
  };
  std::string objects;
  objects.reserve(kDepth * 6);
  for (std::size_t i = 0; i < kDepth; ++i) objects += R"({"k":)";
  objects += "0";
  objects.append(kDepth, '}');
  const Case cases[] = {
      {"arrays", std::string(kDepth, '[') + std::string(kDepth, ']')},
      {"objects", std::move(objects)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `nodes` after the deep value shows that reading resumes at the right byte; the second `deep`
    // shows that undeclared keys may repeat.
    const std::string text = R"({"deep": )" + c.value + R"(, "nodes": [], "deep": 1})";
    const GraphFile file = read_ok(text);
    EXPECT_TRUE(file.nodes.empty());
  }
}

TEST(ReadGraphFileTest, DebugFormQuotesTheMessage) {
  struct Case {
    const char* text;
    const char* debug;
  };
  // Columns count from 1, and 0 marks the end of an empty text. In the last row the value holds
  // one backslash, the message quotes it as two and the debug form as four; column 12 is the
  // opening quote of the string.
  const Case cases[] = {
      {"", R"(Error("EOF while parsing a value", line: 1, column: 0))"},
      {"{}", R"(Error("missing field `nodes`", line: 1, column: 2))"},
      {R"({"nodes": ["a\\b"]})",
       R"(Error("invalid type: string \"a\\\\b\", expected struct NodeJson", line: 1, column: 12))"},
  };
  for (const Case& c : cases) {
    const auto result = read_graph_file(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().debug(), c.debug);
  }
}

}  // namespace
}  // namespace korva::json_structs
