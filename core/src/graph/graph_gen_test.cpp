/*
 * Checks how graph descriptions in JSON become a loaded graph, at three depths: a single argument
 * or node record, a whole JSON text, and a file on disk. The record tests share a fixture with a
 * fixed set of named objects and node ids, and call the parsers directly. The text tests glue JSON
 * together from small string helpers and pass it to from_json_str; the file tests write bytes to a
 * temporary directory and call from_json. Results and errors are mostly flattened to short
 * strings, so that one table can hold accepted and refused input side by side. Unresolvable
 * factors are the exception: they throw FatalError instead of returning an error.
 */
#include "graph/graph_gen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/graph_test_util.hpp"
#include "korva/types/parsers.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::graph_gen {
namespace {

using factor::Factor;
using graph_test_util::dravlib;
using graph_test_util::parse_error;
using json_structs::ArgInit;
using json_structs::ArgJson;
using json_structs::ConditionJson;
using json_structs::InitJson;
using json_structs::NodeJson;
using json_structs::PredJson;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Puts the kind of the error before its text, so that a table row fails when the right words
// arrive under the wrong kind. The parser's own errors show as "custom: ...", those worded by the
// graph loader as "message: ...".
std::string describe(const LoadError& error) {
  // One overload for each alternative of the error's variant. std::visit needs a match for all of
  // them, so a new kind that converts to none of these parameters stops the build here.
  struct Kind {
    std::string operator()(const std::string&) const { return "message"; }
    std::string operator()(const json::Error&) const { return "read"; }
    std::string operator()(const IoError&) const { return "io"; }
    std::string operator()(const CustomError&) const { return "custom"; }
  };
  return std::visit(Kind{}, error.value()) + ": " + error.display();
}

// A compact text of an argument, for tables: value, predecessor, condition.
std::string describe(const Arg& arg) {
  std::string out = arg.value.debug_text();
  if (arg.predecessor) {
    // The offsets stand in brackets, so an empty range still shows, as in "Res(5) <- 5 []". The
    // number after the arrow is the predecessor's id, not its name.
    out += fmt::format(" <- {} [{}]", arg.predecessor->node,
                       fmt::join(arg.predecessor->indexes, ", "));
    // Tests whether a group size is present, not whether it is nonzero: a group_by of 0 would
    // still print " by 0".
    if (arg.predecessor->group_by) out += fmt::format(" by {}", *arg.predecessor->group_by);
  }
  if (arg.condition) {
    // The condition is a pair of the operation and the already parsed value, hence "if Gt I32(0)"
    // with the value's type visible.
    out += fmt::format(" if {} {}", graph_struct::condition_op_text(arg.condition->first),
                       arg.condition->second.debug_text());
  }
  return out;
}

// Shows the name and arguments alone. Factor, loop, priority and the other fields are left out, so
// a test of those has to compare them one by one.
std::string describe(const Node& node) {
  std::string out = node.name + ":";
  for (const Arg& arg : node.args) out += " " + describe(arg);
  return out;
}

// Turns either outcome into text. A row that expects an error but gets a value then fails as a
// plain string mismatch that shows the value, with no need to test the result before reading it.
template <class T>
std::string describe(const std::expected<T, LoadError>& result) {
  return result ? describe(*result) : describe(result.error());
}

// The objects and nodes that argument parsing sees.
class Parsing : public ::testing::Test {
 protected:
  // Tests built on this fixture see this 6; it hides the constant of the same name and value 4
  // that the namespace declares further down for the whole-text tests.
  static constexpr std::uint64_t kWorkers = 6;

  // The order of this list is part of the expectations. Positions 0 and 1 belong to the built-in
  // $index and $workers, so the first object listed gets 2. Inserting one in front would change
  // results such as Ref(2) for "n" and String("3") for "third"; new objects belong at the end.
  Parsing() {
    // The values are picked for their edges. "neg" is an integer but no count, "float" is a whole
    // number of the wrong kind, and "empty" has factor 0 and so holds no values. "big" is 2^63,
    // one more than the largest signed 64-bit number, and "big2" is two above it, so that a range
    // between them would be short if its start were allowed.
    const std::vector<InitJson> objects = {
        {"n", std::nullopt, {{"u64", "4"}}, std::nullopt},                       // 2
        {"third", std::nullopt, {{"String", "x"}}, std::nullopt},                // 3
        {"neg", std::nullopt, {{"i32", "-1"}}, std::nullopt},                    // 4
        {"empty", Factor::number(0), {{"i32", "1"}}, std::nullopt},              // 5
        {"big", std::nullopt, {{"u64", "9223372036854775808"}}, std::nullopt},   // 6
        {"big2", std::nullopt, {{"u64", "9223372036854775810"}}, std::nullopt},  // 7
        {"float", std::nullopt, {{"f64", "4"}}, std::nullopt},                   // 8
    };
    auto built = obj_gen::build_init_objects(objects, kWorkers, func_reg::FuncRegistry());
    // GoogleTest's ASSERT macros return from the enclosing function and cannot be used in a
    // constructor, so the check is an EXPECT.
    EXPECT_TRUE(built.has_value());
    objects_ = std::move(*built);
    // The ids are set by hand and need not be consecutive. 5 is easy to tell from the offsets used
    // with "src" in most rows, and 300 is too large for an i8, which one predecessor row depends
    // on.
    nodes_.emplace("$network", 0);
    nodes_.emplace("src", 5);
    nodes_.emplace("wide", 300);
  }

  // Runs the argument parser against the fixture's objects and nodes. The method is const, so
  // parsing cannot add names that a later call in the same test would see.
  std::expected<Arg, LoadError> arg(const ArgJson& record) const {
    return parse_arg(record, objects_.values, objects_.index, nodes_, kWorkers);
  }
  // Same inputs as for an argument, but for a whole node record. The node's own name is not
  // entered in nodes_, and its id stays 0.
  std::expected<Node, LoadError> node(const NodeJson& record) const {
    return parse_single_node(record, objects_.values, objects_.index, nodes_, kWorkers);
  }

  // Holds the values by position and an index from name to position; the parsers need both, since
  // a name is first turned into a position and then, for factors and offsets, into the number
  // stored there. GoogleTest builds a new fixture for each test, so nothing carries over.
  obj_gen::InitObjects objects_;
  // Stands for the nodes already loaded, by name. A name absent from here, such as "later", is an
  // unknown predecessor.
  NodeIndex nodes_;
};

// An argument with neither condition nor predecessor. Passing nullopt as the value gives the
// record that parses to None.
ArgJson constant(std::string type, std::optional<std::string> value) {
  return ArgJson{std::move(type), std::move(value), std::nullopt, std::nullopt};
}

// An argument that reads from a predecessor. It carries no value text, because the value is made
// from the predecessor's id.
ArgJson from(std::string pred, std::string indexes, std::string type = "$res",
             std::optional<Factor> group_by = std::nullopt) {
  return ArgJson{std::move(type), std::nullopt, std::nullopt,
                 PredJson{std::move(pred), std::move(indexes), std::move(group_by)}};
}

// One row of the argument tables. The expected text has the form that describe gives, for success
// and error alike.
struct ArgCase {
  const char* what;
  ArgJson record;
  std::string expected;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of ArgCase. Without it, a failing row would be shown as the raw bytes of the struct.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.what; }

// Takes the parameter through WithParamInterface because Parsing already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class ParseArg : public Parsing, public ::testing::WithParamInterface<ArgCase> {};

// Runs one row from any of the three tables below; the table's name in the test's full name tells
// them apart.
TEST_P(ParseArg, Table) {
  const ArgCase& c = GetParam();
  EXPECT_EQ(describe(arg(c.record)), c.expected);
}

// Arguments without a predecessor. If the value text is the name of an object, the object's
// position takes its place before the type is parsed: "n" as a $ref gives Ref(2), and "third" as a
// String gives the text "3", not "x". With no value at all the result is None before the type is
// looked at, so even a type that does not exist passes. Expected parser errors come from
// parse_error, so the rows check that the text is passed on, not its wording.
INSTANTIATE_TEST_SUITE_P(
    Constants, ParseArg,
    ::testing::Values(
        ArgCase{"no value and no predecessor: None, the type is not parsed",
                constant("no such type", std::nullopt), "None"},
        ArgCase{"$ref of $index", constant("$ref", "$index"), "Ref(0)"},
        ArgCase{"$ref of $workers", constant("$ref", "$workers"), "Ref(1)"},
        ArgCase{"$ref of the first object", constant("$ref", "n"), "Ref(2)"},
        ArgCase{"an object's name becomes its position whatever the type",
                constant("String", "third"), "String(\"3\")"},
        ArgCase{"a typed constant", constant("i32", "-7"), "I32(-7)"},
        ArgCase{"a constant that does not parse passes the parser's error unchanged",
                constant("u8", "256"), "custom: " + parse_error("u8", "256")},
        ArgCase{"a $res constant without predecessor", constant("$res", "3"), "Res(3)"},
        ArgCase{"a condition", ArgJson{"i32", "1", ConditionJson{"Gt", "0", "i32"}, std::nullopt},
                "I32(1) if Gt I32(0)"},
        ArgCase{"condition operations are case-sensitive",
                ArgJson{"i32", "1", ConditionJson{"eq", "0", "i32"}, std::nullopt},
                "message: Invalid condition operation 'eq'"},
        ArgCase{"a condition value that does not parse",
                ArgJson{"i32", "1", ConditionJson{"Eq", "zero", "i32"}, std::nullopt},
                "custom: " + parse_error("i32", "zero")}));

// With a predecessor the value is the node's id, read as text by the argument's type: "src" has id
// 5, so $res gives Res(5) and $dep gives Dep(5). That is why "wide" with type i8 fails just as the
// text "300" would. A value in the record is dropped, here 99. A group_by name is resolved to the
// number stored in the object, so "n" gives 4, not its position 2.
INSTANTIATE_TEST_SUITE_P(
    Predecessors, ParseArg,
    ::testing::Values(
        ArgCase{"$res of the predecessor's id", from("src", "0"), "Res(5) <- 5 [0]"},
        ArgCase{"$dep of the predecessor's id", from("src", "0", "$dep"), "Dep(5) <- 5 [0]"},
        ArgCase{"the value is ignored",
                ArgJson{"$res", "99", std::nullopt, PredJson{"src", "1", std::nullopt}},
                "Res(5) <- 5 [1]"},
        ArgCase{"the source node", from("$network", "$index"), "Res(0) <- 0 [0]"},
        ArgCase{"the predecessor's id does not fit the type", from("wide", "0", "i8"),
                "custom: " + parse_error("i8", "300")},
        ArgCase{"unknown predecessor", from("later", "0"),
                "message: Unknown predecessor node 'later'"},
        ArgCase{"group_by by number", from("src", "0-3", "$res", Factor::number(2)),
                "Res(5) <- 5 [0, 1, 2, 3] by 2"},
        ArgCase{"group_by by name", from("src", "0", "$res", Factor::name("n")),
                "Res(5) <- 5 [0] by 4"},
        ArgCase{"a condition on a predecessor argument",
                ArgJson{"$res", std::nullopt, ConditionJson{"Neq", "true", "bool"},
                        PredJson{"src", "0", std::nullopt}},
                "Res(5) <- 5 [0] if Neq Bool(true)"}));

// The rows fix the order of the tests on an offset text. A comma makes it a list of trimmed
// integers, so "0-3,5" fails on the piece "0-3". Otherwise a dash makes it a range, so "-1" has an
// empty start, although -1 is fine inside a list. What remains is one integer or one name. A
// numeric range end is included, a named end is not: "0-3" and "0-n" with n = 4 both give 0 to 3.
// "n-6" gives 4, 5, 6, and "5-2" gives no offsets.
INSTANTIATE_TEST_SUITE_P(
    Offsets, ParseArg,
    ::testing::Values(
        ArgCase{"one integer", from("src", "7"), "Res(5) <- 5 [7]"},
        ArgCase{"a plus sign", from("src", "+2"), "Res(5) <- 5 [2]"},
        ArgCase{"a list with a negative offset", from("src", "-1,0,1"), "Res(5) <- 5 [-1, 0, 1]"},
        ArgCase{"list pieces are trimmed of white space", from("src", "  1 \t, 2  "),
                "Res(5) <- 5 [1, 2]"},
        ArgCase{"list pieces are trimmed of Unicode white space",
                from("src",
                     "\xC2\xA0"
                     "1\xE3\x80\x80,\xE2\x80\x83"
                     "2"),
                "Res(5) <- 5 [1, 2]"},
        ArgCase{"the extremes of a list", from("src", "-9223372036854775808,9223372036854775807"),
                "Res(5) <- 5 [-9223372036854775808, 9223372036854775807]"},
        ArgCase{"an empty piece", from("src", "1,,2"),
                "message: Invalid index '' in predecessor 'src'"},
        ArgCase{"a trailing comma", from("src", "1,2,"),
                "message: Invalid index '' in predecessor 'src'"},
        ArgCase{"no ranges inside a list", from("src", "0-3,5"),
                "message: Invalid index '0-3' in predecessor 'src'"},
        ArgCase{"no names inside a list", from("src", "n,1"),
                "message: Invalid index 'n' in predecessor 'src'"},
        ArgCase{"a list piece beyond 64 bits", from("src", "9223372036854775808,0"),
                "message: Invalid index '9223372036854775808' in predecessor 'src'"},
        ArgCase{"a lone sign is no integer", from("src", "+,1"),
                "message: Invalid index '+' in predecessor 'src'"},
        ArgCase{"a range includes a numeric end", from("src", "0-3"), "Res(5) <- 5 [0, 1, 2, 3]"},
        ArgCase{"a range stops before a named end", from("src", "0-n"), "Res(5) <- 5 [0, 1, 2, 3]"},
        ArgCase{"a range from a named start", from("src", "n-6"), "Res(5) <- 5 [4, 5, 6]"},
        ArgCase{"a range from $index", from("src", "$index-1"), "Res(5) <- 5 [0, 1]"},
        ArgCase{"an empty range is no error", from("src", "5-2"), "Res(5) <- 5 []"},
        ArgCase{"pieces past the second are ignored", from("src", "1-2-9"), "Res(5) <- 5 [1, 2]"},
        ArgCase{"range bounds are not trimmed", from("src", "0- 3"),
                "message: Invalid range end ' 3' in predecessor 'src'"},
        ArgCase{"a negative single offset reads as a range without start", from("src", "-1"),
                "message: Invalid range start '' in predecessor 'src'"},
        ArgCase{"an unknown range start", from("src", "x-3"),
                "message: Invalid range start 'x' in predecessor 'src'"},
        ArgCase{"a range start that is no count", from("src", "neg-3"),
                "message: Range start 'neg' is not a valid non-negative integer"},
        ArgCase{"a range start of another kind", from("src", "float-3"),
                "message: Range start 'float' is not a valid non-negative integer"},
        ArgCase{"a range start naming an empty object", from("src", "empty-3"),
                "message: Range start 'empty' names an object that holds no values"},
        ArgCase{"an unknown range end", from("src", "0-x"),
                "message: Invalid range end 'x' in predecessor 'src'"},
        ArgCase{"a range end that is no count", from("src", "0-neg"),
                "message: Range end 'neg' is not a valid non-negative integer"},
        ArgCase{"a range end naming an empty object", from("src", "0-empty"),
                "message: Range end 'empty' names an object that holds no values"},
        ArgCase{"a range start beyond the signed offsets", from("src", "big-big2"),
                "message: Range start 'big' is not a valid non-negative integer"},
        ArgCase{"the end of 64 bits is included without overflow",
                from("src", "9223372036854775806-9223372036854775807"),
                "Res(5) <- 5 [9223372036854775806, 9223372036854775807]"},
        ArgCase{"a single named offset", from("src", "n"), "Res(5) <- 5 [4]"},
        ArgCase{"$index is the offset 0", from("src", "$index"), "Res(5) <- 5 [0]"},
        ArgCase{"a leading blank without comma makes a name", from("src", " 5"),
                "message: Invalid index ' 5' in predecessor 'src'"},
        ArgCase{"the empty text is an unknown name", from("src", ""),
                "message: Invalid index '' in predecessor 'src'"},
        ArgCase{"a single name that is no count", from("src", "neg"),
                "message: Index ref 'neg' is not a valid non-negative integer"},
        ArgCase{"a single name beyond the signed offsets", from("src", "big"),
                "message: Index ref 'big' is not a valid non-negative integer"},
        ArgCase{"a single name of an empty object", from("src", "empty"),
                "message: Index ref 'empty' names an object that holds no values"}));

// 1048576 is 2^20 and bounds the number of offsets, not their size: "10-1048585" passes because it
// also has exactly 2^20. Both 2^63 rows reach the same count by different ways, one with a numeric
// end that is included, one with the named end "big" that is not. The count has to be worked out
// before the list is built, as a list of that length could not be stored.
TEST_F(Parsing, RangesAreBoundedAt1048576Offsets) {
  const struct {
    std::string indexes;
    std::string error;  // empty: accepted
  } cases[] = {
      {"0-1048575", ""},
      {"10-1048585", ""},
      {"0-1048576",
       "Range '0-1048576' in predecessor 'src' has 1048577 offsets; at most 1048576 are allowed"},
      {"0-9223372036854775807",
       "Range '0-9223372036854775807' in predecessor 'src' has 9223372036854775808 offsets; at "
       "most 1048576 are allowed"},
      {"0-big",
       "Range '0-big' in predecessor 'src' has 9223372036854775808 offsets; at most 1048576 "
       "are allowed"},
  };
  for (const auto& c : cases) {
    // All rows fail at the same source line, so the trace adds the offset text to the message to
    // show which one it was.
    SCOPED_TRACE(c.indexes);
    auto parsed = arg(from("src", c.indexes));
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
      // Compares the length alone; the text form would spell out more than a million offsets.
      EXPECT_EQ(parsed->predecessor->indexes.size(), 1048576u);
    } else {
      ASSERT_FALSE(parsed.has_value());
      // Compares the error as a whole, so its kind must be a message as well as its text match.
      EXPECT_EQ(parsed.error(), LoadError::message(c.error));
    }
  }
}

// A node with no more than a name, a function and arguments; the tests then set the one field they
// are about. The function's name does not matter here, since parsing a node does not look it up.
NodeJson minimal(std::string name, std::vector<ArgJson> args = {}) {
  NodeJson node;
  node.name = std::move(name);
  node.function = "noop";
  node.args = std::move(args);
  return node;
}

// Fixes what a node gets when the record leaves a field out: factor 1 and priority 1, and for the
// other options no value at all, not zero.
TEST_F(Parsing, MinimalNodeTakesTheDefaults) {
  auto parsed = node(minimal("a", {from("src", "0")}));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->name, "a");
  EXPECT_EQ(parsed->function, "noop");
  EXPECT_EQ(parsed->factor, 1u);
  EXPECT_FALSE(parsed->group_size.has_value());
  EXPECT_FALSE(parsed->loop.has_value());
  EXPECT_FALSE(parsed->loop_args.has_value());
  EXPECT_FALSE(parsed->condition.has_value());
  EXPECT_EQ(parsed->priority, 1);
  EXPECT_FALSE(parsed->use_workers.has_value());
  // Parsing one node leaves the id at 0. Ids come from the node's place in the graph and appear in
  // the whole-text tests, as in "0:a 1:b<0".
  EXPECT_EQ(parsed->id, 0);
  ASSERT_EQ(parsed->args.size(), 1u);
  EXPECT_EQ(describe(parsed->args[0]), "Res(5) <- 5 [0]");
}

// Sets all the optional fields at once and checks that names have become numbers and texts have
// become typed values.
TEST_F(Parsing, FieldsResolveAndParse) {
  NodeJson record = minimal("full", {constant("i32", "1")});
  // $workers as a factor gives the worker count passed in, 6 here, while "n" gives the 4 stored in
  // that object.
  record.factor = Factor::name("$workers");
  record.group_size = Factor::name("n");
  record.loop = json_structs::LoopJson{"again", Factor::number(3)};
  // Loop arguments go through the same rules as ordinary ones, including predecessors: the second
  // resolves to node 5.
  record.loop_args = std::vector<ArgJson>{constant("u8", "2"), from("src", "1")};
  record.condition =
      json_structs::NodeConditionJson{"Lt", "2.5", "f64", "check", {constant("$ref", "n")}};
  record.priority = "low";
  // Blanks around the whole text are accepted here, unlike in a single offset or in the bounds of
  // an offset range. The written end counts as included, so 0-7 is stored as the range from 0 to
  // 8.
  record.use_workers = " 0-7 ";
  auto parsed = node(record);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(parsed->factor, kWorkers);
  EXPECT_EQ(parsed->group_size, 4u);
  ASSERT_TRUE(parsed->loop.has_value());
  EXPECT_EQ(parsed->loop->name, "again");
  EXPECT_EQ(parsed->loop->factor, 3u);
  ASSERT_TRUE(parsed->loop_args.has_value());
  ASSERT_EQ(parsed->loop_args->size(), 2u);
  EXPECT_EQ(describe((*parsed->loop_args)[1]), "Res(5) <- 5 [1]");
  ASSERT_TRUE(parsed->condition.has_value());
  EXPECT_EQ(parsed->condition->op, graph_struct::ConditionOp::Lt);
  EXPECT_EQ(parsed->condition->value, CmTypes::make_f64(2.5));
  EXPECT_EQ(parsed->condition->function, "check");
  ASSERT_EQ(parsed->condition->args.size(), 1u);
  // Condition arguments are resolved against the objects too: the name "n" has become its position
  // 2.
  EXPECT_EQ(parsed->condition->args[0].value, CmTypes::make_ref(2));
  EXPECT_EQ(parsed->priority, 2);
  ASSERT_TRUE(parsed->use_workers.has_value());
  EXPECT_EQ(*parsed->use_workers,
            worker_range::WorkerRangeSpec::of_range(worker_range::WorkerRange{0, 8}));

  // Reuses the full record and replaces the loop alone, to show that a loop without a factor gets
  // 1.
  record.loop = json_structs::LoopJson{"once", std::nullopt};
  auto loop_default = node(record);
  ASSERT_TRUE(loop_default.has_value());
  EXPECT_EQ(loop_default->loop->factor, 1u);
}

// "high" gives 0, "low" gives 2, and anything else gives 1. The match is exact, so "High" and "
// high" fall back to 1, and an unknown text such as "urgent" is not an error.
TEST_F(Parsing, PriorityTexts) {
  const std::pair<std::optional<std::string>, int> cases[] = {
      {"high", 0}, {"low", 2},    {"normal", 1}, {std::nullopt, 1}, {"High", 1},
      {"HIGH", 1}, {"urgent", 1}, {"", 1},       {" high", 1},      {"Low", 1},
  };
  for (const auto& [text, priority] : cases) {
    NodeJson record = minimal("p");
    record.priority = text;
    auto parsed = node(record);
    ASSERT_TRUE(parsed.has_value());
    // Prints "absent" for the row without a priority, to keep it apart from the row with an empty
    // text.
    EXPECT_EQ(parsed->priority, priority) << (text ? *text : "absent");
  }
}

// Errors that a node returns, in contrast to the thrown ones of the next test. An argument's error
// comes back as it is, while a bad condition value or worker range gets a sentence in front.
TEST_F(Parsing, NodeRefusals) {
  struct Case {
    const char* what;
    NodeJson record;
    std::string expected;
  };
  // Applies a change to a fresh node that is valid by itself, so the error in a row can come from
  // that change alone. Taking the change as a generic parameter lets each row pass its own lambda.
  const auto with = [](auto change) {
    NodeJson record = minimal("n", {constant("i32", "1")});
    change(record);
    return record;
  };
  std::vector<Case> cases = {
      {"node operation eq", with([](NodeJson& r) {
         // Operation names must match exactly. "Eq" is accepted elsewhere in these tests, but
         // neither "eq" nor "EQ" is.
         r.condition = json_structs::NodeConditionJson{"eq", "1", "i32", "f", {}};
       }),
       "message: Invalid condition operation 'eq'"},
      {"node operation EQ", with([](NodeJson& r) {
         r.condition = json_structs::NodeConditionJson{"EQ", "1", "i32", "f", {}};
       }),
       "message: Invalid condition operation 'EQ'"},
      {"node operation Ne", with([](NodeJson& r) {
         // The operation for inequality is spelled "Neq", as the predecessor table uses it; "Ne"
         // is refused, not taken as a short form.
         r.condition = json_structs::NodeConditionJson{"Ne", "1", "i32", "f", {}};
       }),
       "message: Invalid condition operation 'Ne'"},
      {"node condition value", with([](NodeJson& r) {
         // A bad value in a node's condition is reported as a message that quotes the value and
         // adds the parser's text. The same mistake in an argument's condition passes the parser's
         // error on as custom, so the two places need different expectations.
         r.condition = json_structs::NodeConditionJson{"Eq", "one", "i32", "f", {}};
       }),
       "message: Failed to parse condition value 'one': " + parse_error("i32", "one")},
      {"node condition argument", with([](NodeJson& r) {
         // The condition itself is valid here; the error comes from resolving its argument, which
         // may name earlier nodes only.
         r.condition =
             json_structs::NodeConditionJson{"Eq", "1", "i32", "f", {from("nowhere", "0")}};
       }),
       "message: Unknown predecessor node 'nowhere'"},
      {"use_workers", with([](NodeJson& r) { r.use_workers = "eight"; }),
       "message: Invalid use_workers spec 'eight': " +
           worker_range::WorkerRangeSpec::parse("eight").error().details()},
      {"loop arguments",
       with([](NodeJson& r) { r.loop_args = std::vector<ArgJson>{constant("bool", "yes")}; }),
       "custom: " + parse_error("bool", "yes")},
      // The arguments come first: the unresolvable factor is never reached.
      {"an argument error before a factor", with([](NodeJson& r) {
         r.args.push_back(from("later", "0"));
         // This factor would throw FatalError if it were resolved first, and the test would end in
         // an exception instead of the returned error that the row expects.
         r.factor = Factor::name("no such object");
       }),
       "message: Unknown predecessor node 'later'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(node(c.record)), c.expected);
  }
}

// A name used as a number must lead to an object that holds one. The rows go through the four
// places that take such a name: factor, group_size, the loop's factor and an argument's group_by.
// An unknown name has one text; a known object that is a float, negative or without values has
// another.
TEST_F(Parsing, UnresolvableFactorsAreFatal) {
  const struct {
    // A plain function pointer is enough because the lambdas capture nothing, and it lets the rows
    // share one type.
    void (*change)(NodeJson&);
    const char* message;
  } cases[] = {
      {[](NodeJson& r) { r.factor = Factor::name("nope"); },
       "Variable 'nope' not found or does not contain a number"},
      {[](NodeJson& r) { r.group_size = Factor::name("float"); },
       "Variable 'float' found but does not contain a valid number"},
      {[](NodeJson& r) {
         r.loop = json_structs::LoopJson{"l", Factor::name("empty")};
       },
       "Variable 'empty' found but does not contain a valid number"},
      {[](NodeJson& r) { r.args = {from("src", "0", "$res", Factor::name("neg"))}; },
       "Variable 'neg' found but does not contain a valid number"},
  };
  for (const auto& c : cases) {
    NodeJson record = minimal("f");
    c.change(record);
    // Caught by hand because the message has to be compared; checking the type of the exception
    // alone would not tell an unknown name from an unusable one.
    try {
      (void)node(record);
      // Reached when parsing returns normally, which has to count as a failure, since the catch
      // block would then be skipped without a check.
      ADD_FAILURE() << "no fatal error for " << c.message;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// --- Loading whole files ------------------------------------------------------------------

constexpr std::uint64_t kWorkers = 4;

// Gives the "network_config" member without the braces of the surrounding object, so callers add
// "{" before it and the other members after it. Text passed in `fields` goes before the closing
// brace and has to start with a comma.
std::string network(std::string fields = "") {
  return R"("network_config": {"socket_type": "udp", "num_sockets": 1, "packet_length": 64,
      "stream_packets": 8, "address": "127.0.0.1", "start_port": 9000,
      "extract_packet_func": "noop", "id_function": "noop",
      "index_function": {"function": "noop", "args": []})" +
         fields + "}";
}

// The pieces are pasted in unescaped. `args` must be a complete JSON array, and `extra` must start
// with a comma, as in `, "factor": 8`.
std::string node_text(std::string name, std::string args = "[]", std::string extra = "") {
  return R"({"name": ")" + name + R"(", "function": "noop", "args": )" + args + extra + "}";
}

// Gives one argument object without the array around it; callers add the brackets. The offsets are
// JSON text here, so "0-7" and "$index" are passed in the same way as "0".
std::string pred_arg(std::string pred, std::string indexes = "0", std::string type = "$res") {
  return R"({"type": ")" + type + R"(", "predecessor": {"name": ")" + pred + R"(", "indexes": ")" +
         indexes + R"("}})";
}

// Shows the shape of a graph on one line: "0:$network 1:a<0 2:b<1" means that a reads node 0 and b
// reads node 1. Arguments without a predecessor add nothing, and offsets are left out.
std::string names_of(const std::vector<Node>& nodes) {
  std::string out;
  for (const Node& n : nodes) {
    if (!out.empty()) out += " ";
    out += fmt::format("{}:{}", n.id, n.name);
    for (const Arg& a : n.args) {
      if (a.predecessor) out += fmt::format("<{}", a.predecessor->node);
    }
  }
  return out;
}

// One row of the whole-text tables. An empty expected text means a graph that loads and has no
// nodes.
struct LoadCase {
  const char* what;
  std::string text;
  // On success, the nodes as "id:name<pred", then " | " and the post nodes; else the error.
  std::string expected;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.what; }

// Needs no state of its own, since each row brings its complete text. GoogleTest puts the
// instantiation's name in front, as in "Structure/Load", so these tests form other suites than the
// plain TEST(Load, ...) ones further down and may share the name.
class Load : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Load, Table) {
  const LoadCase& c = GetParam();
  // Worker count 4 comes from the namespace constant, not the 6 of the record fixture.
  auto spec = from_json_str(c.text, kWorkers, dravlib());
  if (!spec) {
    EXPECT_EQ(describe(spec.error()), c.expected);
    return;
  }
  std::string text = names_of(spec->graph.nodes());
  // The separator appears only when the graph has a post-node list. That is how the row with an
  // empty list, expecting a bare "0:a", shows that the list is treated as absent.
  if (spec->graph.post_nodes()) text += " | " + names_of(*spec->graph.post_nodes());
  EXPECT_EQ(text, c.expected);
}

// With a network the source node $network takes id 0 and shifts the others by one. Nodes are
// resolved in file order against the names before them, which rules out references to themselves
// or to later nodes. When two nodes share a name, the later one replaces the earlier: y in the row
// with two x reads node 1. Post nodes are numbered from 0 again but resolved against the main
// nodes, so "0:r<1" means post node 0 reading main node 1.
INSTANTIATE_TEST_SUITE_P(
    Structure, Load,
    ::testing::Values(
        LoadCase{"no nodes, no network", R"({"nodes": []})", ""},
        LoadCase{"no nodes, with network: the source node alone",
                 "{" + network() + R"(, "nodes": []})", "0:$network"},
        LoadCase{"with network the first node gets id 1",
                 "{" + network() + R"(, "nodes": [)" +
                     node_text("a", "[" + pred_arg("$network") + "]") + "," +
                     node_text("b", "[" + pred_arg("a") + "]") + "]}",
                 "0:$network 1:a<0 2:b<1"},
        LoadCase{"without network the first node gets id 0",
                 R"({"nodes": [)" + node_text("a") + "," +
                     node_text("b", "[" + pred_arg("a") + "]") + "]}",
                 "0:a 1:b<0"},
        LoadCase{"without network $network is no node",
                 R"({"nodes": [)" + node_text("a", "[" + pred_arg("$network") + "]") + "]}",
                 "message: Unknown predecessor node '$network'"},
        LoadCase{"a node cannot name itself",
                 R"({"nodes": [)" + node_text("a", "[" + pred_arg("a") + "]") + "]}",
                 "message: Unknown predecessor node 'a'"},
        LoadCase{"a node cannot name a later node",
                 R"({"nodes": [)" + node_text("a", "[" + pred_arg("b") + "]") + "," +
                     node_text("b") + "]}",
                 "message: Unknown predecessor node 'b'"},
        LoadCase{"two nodes of one name: later references see the second",
                 R"({"nodes": [)" + node_text("x") + "," + node_text("x") + "," +
                     node_text("y", "[" + pred_arg("x") + "]") + "]}",
                 "0:x 1:x 2:y<1"},
        LoadCase{"post nodes may name any node, ids from 0",
                 R"({"nodes": [)" + node_text("a") + "," + node_text("b") +
                     R"(], "post_nodes": [)" + node_text("r", "[" + pred_arg("b") + "]") + "," +
                     node_text("s", "[" + pred_arg("a") + "]") + "]}",
                 "0:a 1:b | 0:r<1 1:s<0"},
        LoadCase{"post nodes cannot name post nodes",
                 R"({"nodes": [], "post_nodes": [)" + node_text("r") + "," +
                     node_text("s", "[" + pred_arg("r") + "]") + "]}",
                 "message: Unknown predecessor node 'r'"},
        LoadCase{"an empty post-node list is no list",
                 R"({"nodes": [)" + node_text("a") + R"(], "post_nodes": []})", "0:a"}));

// Sound behaviour where the file would make the runtime read outside its tables or wait
// forever.
INSTANTIATE_TEST_SUITE_P(
    Refusals, Load,
    ::testing::Values(
        LoadCase{"a node named $network, with network",
                 "{" + network() + R"(, "nodes": [)" + node_text("$network") + "]}",
                 "message: Node name '$network' is reserved for the network source node"},
        LoadCase{"a node named $network, without network",
                 R"({"nodes": [)" + node_text("$network") + "]}",
                 "message: Node name '$network' is reserved for the network source node"},
        LoadCase{"other names are untouched",
                 R"({"nodes": [)" + node_text("$network ") + "," + node_text("$Network") + "]}",
                 "0:$network  1:$Network"},
        LoadCase{
            "a $res constant naming no node",
            R"({"nodes": [)" +
                node_text("a",
                          R"([{"type": "i32", "value": "1"}, {"type": "$res", "value": "1"}])") +
                "]}",
            "message: Argument 1 of node 'a' is a $res constant naming node 1, which is not in "
            "the graph"},
        LoadCase{"a forward $res constant is allowed",
                 R"({"nodes": [)" + node_text("a", R"([{"type": "$res", "value": "1"}])") + "," +
                     node_text("b") + "]}",
                 "0:a 1:b"},
        LoadCase{"a $dep constant reads nothing and is allowed",
                 R"({"nodes": [)" + node_text("a", R"([{"type": "$dep", "value": "77"}])") + "]}",
                 "0:a"},
        LoadCase{"a $ref constant naming no object",
                 R"({"nodes": [)" + node_text("a", R"([{"type": "$ref", "value": "2"}])") + "]}",
                 "message: Argument 0 of node 'a' is a $ref constant naming initialization object "
                 "2, which does not exist"},
        LoadCase{
            "a $ref constant naming an empty object",
            R"({"initializations": [{"name": "e", "factor": 0, "args": [{"type": "i32", "value": "1"}]}],
                    "nodes": [)" +
                node_text("a", R"([{"type": "$ref", "value": "e"}])") + "]}",
            "message: Argument 0 of node 'a' is a $ref constant naming initialization object "
            "2, which holds no values"},
        LoadCase{"a $ref built from a predecessor id that is no object",
                 R"({"nodes": [)" + node_text("a") + "," + node_text("b") + "," + node_text("c") +
                     "," + node_text("d", "[" + pred_arg("c", "0", "$ref") + "]") + "]}",
                 "message: Argument 0 of node 'd' is a $ref constant naming initialization object "
                 "2, which does not exist"},
        LoadCase{"a $res constant in a loop argument",
                 R"({"nodes": [)" +
                     node_text("a", "[]", R"(, "loop_args": [{"type": "$res", "value": "9"}])") +
                     "]}",
                 "message: Loop argument 0 of node 'a' is a $res constant naming node 9, which is "
                 "not in the graph"},
        LoadCase{
            "a $ref constant in a condition argument",
            R"({"nodes": [)" +
                node_text(
                    "a", "[]",
                    R"(, "condition": {"operation": "Eq", "value": "1", "value_type": "i32", "function": "noop", "args": [{"type": "$ref", "value": "5"}]})") +
                "]}",
            "message: Condition argument 0 of node 'a' is a $ref constant naming "
            "initialization object 5, which does not exist"},
        LoadCase{"a $res constant of a post node",
                 R"({"nodes": [], "post_nodes": [)" +
                     node_text("r", R"([{"type": "$res", "value": "0"}])") + "]}",
                 "message: Argument 0 of post node 'r' is a $res constant naming node 0, which is "
                 "not in the graph"},
        LoadCase{
            "a $ref constant of the index function",
            "{" +
                std::string(
                    R"("network_config": {"socket_type": "udp", "num_sockets": 1, "packet_length": 64,
      "stream_packets": 8, "address": "127.0.0.1", "start_port": 9000,
      "extract_packet_func": "noop", "id_function": "noop",
      "index_function": {"function": "noop", "args": [{"type": "$ref", "value": "7"}]}})") +
                R"(, "nodes": []})",
            "message: Argument 0 of the index function is a $ref constant naming "
            "initialization object 7, which does not exist"},
        LoadCase{
            "a barrier that forms no group",
            R"({"nodes": [)" + node_text("a", "[]", R"(, "factor": 8)") + "," +
                node_text(
                    "b",
                    R"([{"type": "$barrier", "predecessor": {"name": "a", "indexes": "0-7", "group_by": 0}}])") +
                "]}",
            "message: Barrier argument 0 of node 'b' on predecessor 'a' forms no barrier group "
            "(group_by 0, 8 offsets), so the node would never run"},
        LoadCase{
            "a barrier that forms groups",
            R"({"nodes": [)" + node_text("a", "[]", R"(, "factor": 8)") + "," +
                node_text(
                    "b",
                    R"([{"type": "$barrier", "predecessor": {"name": "a", "indexes": "0-7", "group_by": 4}}])") +
                "]}",
            "0:a 1:b<0"},
        LoadCase{"group_size 0 is kept",
                 R"({"nodes": [)" + node_text("a", "[]", R"(, "group_size": 0)") + "]}", "0:a"},
        LoadCase{"a plain object without arguments",
                 R"({"initializations": [{"name": "bare", "args": []}], "nodes": []})",
                 "message: Initialization object 'bare' has no arguments; an object without a "
                 "function takes its value from its first argument"}));

// The text closes an object where an array is still open. The loader must hand on the reader's
// error, position included, without adding a sentence of its own.
TEST(Load, ReaderErrorIsReturnedUnchanged) {
  const std::string text = R"({"nodes": [}})";
  auto spec = from_json_str(text, kWorkers, dravlib());
  ASSERT_FALSE(spec.has_value());
  // Reads the same text with the reader alone to get the expected error, so the test does not
  // depend on the reader's wording.
  auto read = json_structs::read_graph_file(text);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(spec.error(), LoadError::read(read.error()));
  // The debug form holds the line and column, so this also shows that the position survived.
  EXPECT_EQ(spec.error().debug(), read.error().debug());
}

// Builds a text with objects and a network configuration but no nodes, so that an error can only
// come from those two parts. `fields` is the inside of the configuration, `objects` a complete
// JSON array.
std::string with_network(std::string fields, std::string objects = "[]") {
  return R"({"initializations": )" + objects + R"(, "network_config": {)" + fields +
         R"(}, "nodes": []})";
}

// `functions` is an unusual piece: it starts with the quoted value of extract_packet_func and goes
// on with the whole id_function member, so the quotes belong to the caller. `index` is a bare
// name. No buffer depth is written, which leaves it to its default.
std::string network_fields(std::string socket = "udp", std::string address = "127.0.0.1",
                           std::string functions = R"("noop", "id_function": "noop")",
                           std::string index = "noop") {
  return R"("socket_type": ")" + socket +
         R"(", "num_sockets": 2, "packet_length": 256, "stream_packets": 8, "address": ")" +
         address + R"(", "start_port": 900, "extract_packet_func": )" + functions +
         R"(, "index_function": {"function": ")" + index + R"(", "args": []})";
}

TEST(NetworkConfig, SocketTypesAndAddresses) {
  // One object of the right type, one number, and one with factor 0, which has a String argument
  // but no values. $index needs no entry; it is built in and holds a number.
  const std::string objects =
      R"([{"name": "host", "args": [{"type": "String", "value": "127.0.0.1"}]},
          {"name": "five", "args": [{"type": "usize", "value": "5"}]},
          {"name": "none", "factor": 0, "args": [{"type": "String", "value": "x"}]}])";
  const struct {
    std::string socket;
    std::string address;
    std::string expected;  // the address, or the error
  } cases[] = {
      {"udp", "10.0.0.1", "10.0.0.1"},
      {"UDP", "10.0.0.1", "10.0.0.1"},
      {"Udp", "host", "127.0.0.1"},
      {"udp", "127.0.0.1", "127.0.0.1"},
      {"TCP", "host", "message: Unsupported socket type 'tcp'. Only 'udp' is currently supported."},
      {" udp", "host",
       "message: Unsupported socket type ' udp'. Only 'udp' is currently supported."},
      {"\xC3\x9C"
       "DP",
       "host",  // Ü lower-cases to ü
       "message: Unsupported socket type '\xC3\xBC"
       "dp'. Only 'udp' is currently supported."},
      {"udp", "five", "message: Network address must be a String type in init_objects"},
      {"udp", "$index", "message: Network address must be a String type in init_objects"},
      {"udp", "none", "message: Network address 'none' names an object that holds no values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket + " " + c.address);
    auto spec = from_json_str(with_network(network_fields(c.socket, c.address), objects), kWorkers);
    if (!spec) {
      EXPECT_EQ(describe(spec.error()), c.expected);
      continue;
    }
    // Stops the test here when there is no configuration, because the next checks read through the
    // pointer.
    ASSERT_NE(spec->graph.network_config(), nullptr);
    EXPECT_EQ(spec->graph.network_config()->address, c.expected);
    EXPECT_EQ(spec->graph.network_config()->socket_type, graph_struct::SocketType::Udp);
  }
}

// The refusal shows the socket type lower-cased by the full Unicode mapping: U+0130 becomes
// i and a combining dot, capital sigma the final form at the end of a word.
TEST(NetworkConfig, RefusedSocketTypeIsShownLowerCased) {
  // None of these texts becomes "udp", so all rows are refused and the message shows the mapped
  // text. Sigma takes its final form when a letter with case comes before it and none follows,
  // with marks such as the apostrophe skipped in between. In the last row the first sigma is
  // followed by another and stays medial, while the second ends the word.
  const struct {
    const char* socket;
    const char* shown;
  } cases[] = {
      {"\u0391\u03A3", "\u03B1\u03C2"},                // ΑΣ: ας
      {"\u03A3\u0391", "\u03C3\u03B1"},                // ΣΑ: σα
      {"\u03A3", "\u03C3"},                            // Σ alone is no word end
      {"\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},    // inside a word
      {"\u0391\u03A3 UDP", "\u03B1\u03C2 udp"},        // before a space
      {"\u0391\u03A3\u0301", "\u03B1\u03C2\u0301"},    // a combining mark is skipped after
      {"\u0391'\u03A3", "\u03B1'\u03C2"},              // an apostrophe is skipped before
      {"\u0391\u03A3.\u0392", "\u03B1\u03C3.\u03B2"},  // a full stop is skipped after
      {"1\u03A3", "1\u03C3"},                          // a digit is not cased
      {"\u0130DP", "i\u0307dp"},                       // U+0130: i and a dot above
      {"\u03A3\u03A3", "\u03C3\u03C2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    auto spec = from_json_str(with_network(network_fields(c.socket, "127.0.0.1")), kWorkers);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(describe(spec.error()), std::string("message: Unsupported socket type '") + c.shown +
                                          "'. Only 'udp' is currently supported.");
  }
}

// Network functions are looked up during loading, and a name that is not found is no error: the
// field stays empty.
TEST(NetworkConfig, FunctionsAreBoundByExactNameOrLeftAbsent) {
  // The expected functions are taken from the same registry that is passed to the loader, so the
  // test compares the functions themselves and not just names.
  const func_reg::Entry* identity = dravlib().lookup("identity");
  const func_reg::Entry* sum = dravlib().lookup("sum");
  ASSERT_NE(identity, nullptr);
  ASSERT_NE(sum, nullptr);
  auto bound = from_json_str(
      with_network(network_fields("udp", "h", R"("identity", "id_function": "sum")", "noop")),
      kWorkers, dravlib());
  ASSERT_TRUE(bound.has_value()) << bound.error().display();
  const auto& config = *bound->graph.network_config();
  EXPECT_TRUE(config.extract_packet_func == identity->function);
  EXPECT_TRUE(config.id_function == sum->function);
  // The name "noop" is bound to the built-in function of that name.
  EXPECT_TRUE(config.index_function == &func_reg::noop);
  // The text does not mention a buffer depth; 128 is what the loader fills in.
  EXPECT_EQ(config.buffer_depth, 128u);

  // Three ways to miss: "Noop" differs in case, " noop" has a leading blank, and "identity" is
  // spelled correctly but is not in the empty registry. Loading succeeds all the same.
  auto absent = from_json_str(
      with_network(network_fields("udp", "h", R"("Noop", "id_function": " noop")", "identity")),
      kWorkers, func_reg::FuncRegistry());
  ASSERT_TRUE(absent.has_value()) << absent.error().display();
  EXPECT_FALSE(absent->graph.network_config()->extract_packet_func.has_value());
  EXPECT_FALSE(absent->graph.network_config()->id_function.has_value());
  EXPECT_FALSE(absent->graph.network_config()->index_function.has_value());
}

// Arguments of the index function are resolved with no nodes known, so even $network, which
// ordinary nodes may read, is refused. The second argument is valid, which leaves the first as the
// cause.
TEST(NetworkConfig, IndexFunctionArgumentsNameNoNode) {
  const std::string text =
      with_network(R"("socket_type": "udp", "num_sockets": 1, "packet_length": 1,
        "stream_packets": 1, "address": "a", "start_port": 1, "extract_packet_func": "noop",
        "id_function": "noop", "index_function": {"function": "noop", "args": [)" +
                   pred_arg("$network") + ", " + R"({"type": "$ref", "value": "$workers"}]})");
  auto spec = from_json_str(text, kWorkers);
  ASSERT_FALSE(spec.has_value());
  EXPECT_EQ(describe(spec.error()), "message: Unknown predecessor node '$network'");
}

// Follows one complete file through loading: objects, network, nodes, post nodes, the printed form
// and the log events. A change to the loader that looks local often shows here first in the order
// of events or in the ids.
TEST(Load, WorkedExample) {
  const std::string text = R"({
    "initializations": [
      {"name": "base", "args": [{"type": "u16", "value": "900"}]},
      {"name": "ticks", "function": "noop", "factor": 2,
       "args": [{"type": "usize", "value": "$index"}]}
    ],
    "network_config": {"socket_type": "UDP", "num_sockets": 2, "packet_length": 256,
      "stream_packets": 8, "address": "127.0.0.1", "start_port": "base",
      "extract_packet_func": "noop", "id_function": "noop",
      "index_function": {"function": "noop", "args": []}},
    "nodes": [
      {"name": "decode", "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "$index"}}]},
      {"name": "sum", "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "decode", "indexes": "0"}}]}
    ],
    "post_nodes": [
      {"name": "report", "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "sum", "indexes": "0"}}]}
    ]
  })";
  // Has to exist before the load, since it records the events logged during it.
  log::testing::Capture capture;
  auto spec = from_json_str(text, kWorkers);
  ASSERT_TRUE(spec.has_value()) << spec.error().display();

  // The two built-in objects come first and hold 0 and 1. The slot of $workers is 1 although this
  // load uses 4 workers, so the count must not be read from here. "base" keeps its type u16.
  // "ticks" has factor 2 and so two values, both None because they are the results of noop.
  EXPECT_EQ(spec->init_values, (InitValues{{CmTypes::make_usize(0)},
                                           {CmTypes::make_usize(1)},
                                           {CmTypes::make_u16(900)},
                                           {CmTypes::make_none(), CmTypes::make_none()}}));

  const auto& config = spec->graph.network_config();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->socket_type, graph_struct::SocketType::Udp);
  EXPECT_EQ(config->num_sockets, 2u);
  EXPECT_EQ(config->packet_length, 256u);
  EXPECT_EQ(config->stream_packets, 8u);
  EXPECT_EQ(config->buffer_depth, 128u);
  EXPECT_EQ(config->address, "127.0.0.1");
  // The file says "base", not a number; the object's 900 has been put in its place.
  EXPECT_EQ(config->start_port, 900u);
  EXPECT_TRUE(config->extract_packet_func == &func_reg::noop);
  EXPECT_TRUE(config->id_function == &func_reg::noop);
  EXPECT_TRUE(config->index_function == &func_reg::noop);
  EXPECT_TRUE(config->index_args.empty());

  const auto& nodes = spec->graph.nodes();
  ASSERT_EQ(nodes.size(), 3u);
  // The source node is made by the loader and not read from the file, so its remaining fields are
  // checked here: no function, no arguments and none of the optional settings.
  const Node& source = nodes[0];
  EXPECT_EQ(source.name, "$network");
  EXPECT_EQ(source.function, "");
  EXPECT_TRUE(source.args.empty());
  EXPECT_FALSE(source.loop_args || source.loop || source.condition || source.group_size ||
               source.use_workers);
  EXPECT_EQ(source.factor, 8u);
  EXPECT_EQ(source.priority, 1);
  EXPECT_EQ(source.id, 0);
  EXPECT_EQ(names_of(nodes), "0:$network 1:decode<0 2:sum<1");
  ASSERT_TRUE(spec->graph.post_nodes().has_value());
  // Post node 0 reads main node 2, "sum"; the ids of the two lists are separate.
  EXPECT_EQ(names_of(*spec->graph.post_nodes()), "0:report<2");
  // The source node is not listed as initial, and neither decode nor sum can start without a
  // predecessor.
  EXPECT_TRUE(spec->graph.initial_nodes().empty());
  // The two successor lists belong to nodes 0 and 1: the source feeds decode, decode feeds sum.
  // The post node that reads sum adds no entry.
  EXPECT_EQ(spec->graph.graph_text(),
            "Graph:\n  0: \"$network\" (8)\n  1: \"decode\" (1)\n  2: \"sum\" (1)\nPost Nodes:\n"
            "  0: \"report\" (1)\nInitial Nodes: []\nSuccessors: [[1], [2]]\n");

  // Compares all messages in order. The objects have to come before the network, because
  // start_port names one of them; the post nodes come last. Loading the ordinary nodes adds no
  // event.
  std::vector<std::string> messages;
  for (const auto& e : capture.events()) messages.push_back(e.message);
  EXPECT_THAT(messages, ElementsAre("Initializing object: base", "Initializing object: ticks",
                                    "network configuration parsed", "Adding post-node: report"));
  const auto parsed = capture.with_message("network configuration parsed");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].level, log::Level::Info);
  EXPECT_EQ(parsed[0].target, "korva_core::graph_gen");
  // The fields are compared in order and show the resolved values: "Udp" for the written "UDP" and
  // 900 for "base".
  EXPECT_EQ(parsed[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"socket_type", "Udp"},
                                                              {"num_sockets", "2"},
                                                              {"packet_length", "256"},
                                                              {"buffer_depth", "128"},
                                                              {"address", "127.0.0.1"},
                                                              {"start_port", "900"},
                                                              {"extract_packet_func", "noop"}}));
}

// Leaving out the network is normal and logged at debug level only. There is then no
// configuration, but the two built-in objects are still there, with the same 0 and 1 as in a
// larger file.
TEST(Load, WithoutNetworkTheSkipEvent) {
  log::testing::Capture capture;
  auto spec = from_json_str(R"({"nodes": [{"name": "a", "function": "f", "args": []}]})", 1);
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->graph.network_config(), nullptr);
  const auto events =
      capture.with_message("no network_config found, skipping network receiver setup");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, "korva_core::graph_gen");
  EXPECT_TRUE(events[0].fields.empty());
  EXPECT_EQ(spec->init_values, (InitValues{{CmTypes::make_usize(0)}, {CmTypes::make_usize(1)}}));
}

TEST(Load, NodeFunctionsAreNotLookedUp) {
  // Compilation binds node functions; loading leaves names such as Noop alone.
  auto spec = from_json_str(
      R"({"nodes": [{"name": "a", "function": "Noop", "args": []}],
          "post_nodes": [{"name": "p", "function": "missing", "args": []}]})",
      1, func_reg::FuncRegistry());
  ASSERT_TRUE(spec.has_value());
  // The name is kept as written, even with an empty registry. The same name in the network
  // configuration would be looked up and leave its field empty.
  EXPECT_EQ(spec->graph.nodes()[0].function, "Noop");
}

// In a factor, $workers means the worker count of the load, 12 here, and not the 1 that the
// built-in object of that name holds.
TEST(Load, FactorsUseTheWorkerCountAndObjects) {
  auto spec = from_json_str(
      R"({"initializations": [{"name": "n", "args": [{"type": "u8", "value": "3"}]}],
          "nodes": [{"name": "a", "function": "f", "factor": "$workers", "args": []},
                    {"name": "b", "function": "f", "factor": "n", "args": []}]})",
      12);
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->graph.nodes()[0].factor, 12u);
  EXPECT_EQ(spec->graph.nodes()[1].factor, 3u);

  // A factor in quotes is a name, even when it looks like a number: "8" is searched for among the
  // objects and not found, which is fatal. The number 8 without quotes would be a factor.
  try {
    (void)from_json_str(R"({"nodes": [{"name": "a", "function": "f", "factor": "8", "args": []}]})",
                        1);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Variable '8' not found or does not contain a number");
  }
}

// Writes the same node over and over. Equal names are allowed and the nodes have no arguments, so
// nothing but their number can make the load fail.
std::string many_nodes(std::size_t count, bool with_source) {
  std::string text = "{";
  if (with_source) text += network() + ", ";
  text += R"("nodes": [)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += R"({"name":"n","function":"f","args":[]})";
  }
  return text + "]}";
}

// The limit is 65536 nodes with the source node counted: 65535 from the file and the source make
// exactly that, and the last id is 65535. One more in the file gives 65537 and is refused. Without
// a network the file itself may hold all 65536.
TEST(Load, AtMost65536NodesCountingTheSourceNode) {
  auto full = from_json_str(many_nodes(65535, true), 1);
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(full->graph.nodes().size(), 65536u);
  EXPECT_EQ(full->graph.nodes().back().id, 65535);

  auto over = from_json_str(many_nodes(65536, true), 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(describe(over.error()),
            "message: The graph has 65537 nodes, the source node included; at most 65536 are "
            "allowed");
  EXPECT_TRUE(from_json_str(many_nodes(65536, false), 1).has_value());
}

// --- The whole-file budget ----------------------------------------------------------------

// A file of the node "src" and then "n" reading `ranges` from it, after `objects`.
std::string budget_file(const std::vector<std::string>& ranges, const std::string& objects = "") {
  std::string args;
  // Gives each range an argument of its own, so the bound on a single range applies to each
  // separately while the budget adds them up.
  for (const std::string& r : ranges) {
    if (!args.empty()) args += ", ";
    args += R"({"type": "$res", "predecessor": {"name": "src", "indexes": ")" + r + R"("}})";
  }
  return R"({"initializations": [)" + objects +
         R"(], "nodes": [{"name": "src", "function": "noop", "args": []},
             {"name": "n", "function": "noop", "args": [)" +
         args + "]}]}";
}

// The factor sets how many values an object holds, so a short text can ask for a very large
// number. The names o0, o1 and so on keep the objects distinct.
std::string repeated_object(int count, std::uint64_t factor) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    // Doubled braces are how fmt writes a literal brace; the single pairs are the places for the
    // number and the factor.
    out += fmt::format(
        R"({{"name": "o{}", "factor": {}, "args": [{{"type": "u8", "value": "1"}}]}})", i, factor);
  }
  return out;
}

// "At least" is meant literally: the number is the count at which the loader stopped, not the
// total for the file.
std::string budget_refusal(std::uint64_t total) {
  return fmt::format(
      "message: The graph file has at least {} offsets and initialization values; at most "
      "4194304 are allowed",
      total);
}

// Counting stops at the first entry that goes past the budget. Sixteen full ranges and 2900 of
// them are therefore refused with the same number: four fill the budget exactly, the fifth makes 5
// * 1048576. Objects are counted before ranges, so three objects of 16777216 values are refused at
// the first one.
TEST(FileBudget, SmallFilesThatExpandPastTheBudgetAreRefused) {
  // The rows below contain sums worked out for this budget, which is four full ranges of 2^20. If
  // the constant changes, the build stops here instead of the rows failing with unclear numbers.
  static_assert(kMaxFileEntries == 4194304);
  const std::string full_range = "0-1048575";
  std::vector<std::string> sixteen(16, full_range);
  // About 200 KB of ranges: some 2,900 of 2^20 offsets each.
  std::vector<std::string> many(2900, full_range);
  // The rows near the limit add up as follows. Three full ranges and "0-1048574" make 4194303, and
  // the list "1,2" brings that to 4194305. Two objects and two ranges of 1048576 each make exactly
  // 4194304 and load; one further offset does not. The values of $index and $workers are not
  // counted, or four full ranges would already be too many.
  const struct {
    const char* what;
    std::string text;
    std::string expected;  // empty: loads
  } cases[] = {
      {"sixteen full ranges", budget_file(sixteen), budget_refusal(5 * 1048576)},
      {"three full objects", budget_file({"0"}, repeated_object(3, 16777216)),
       budget_refusal(16777216)},
      {"a 200 KB file of ranges", budget_file(many), budget_refusal(5 * 1048576)},
      {"exactly the budget in ranges",
       budget_file({full_range, full_range, full_range, full_range}), ""},
      {"one offset past it", budget_file({full_range, full_range, full_range, full_range, "7"}),
       budget_refusal(4194305)},
      {"a list counts each offset",
       budget_file({full_range, full_range, full_range, "0-1048574", "1,2"}),
       budget_refusal(4194305)},
      {"values and offsets share it",
       budget_file({"0-1048575", "0-1048575"}, repeated_object(2, 1048576)), ""},
      {"values and offsets past it",
       budget_file({"0-1048575", "0-1048575", "5"}, repeated_object(2, 1048576)),
       budget_refusal(4194305)},
      // The bounds of one range and one object come first and keep their texts.
      {"an over-long range",
       budget_file({full_range, full_range, full_range, full_range, "0-1048576"}),
       "message: Range '0-1048576' in predecessor 'src' has 1048577 offsets; at most 1048576 are "
       "allowed"},
      {"an over-large object", budget_file({"0"}, repeated_object(1, 16777217)),
       "message: Initialization object 'o0' has 16777217 values; at most 16777216 are allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spec = from_json_str(c.text, 4);
    if (c.expected.empty()) {
      ASSERT_TRUE(spec.has_value()) << spec.error().display();
      EXPECT_EQ(spec->graph.nodes().size(), 2u);
    } else {
      ASSERT_FALSE(spec.has_value());
      EXPECT_EQ(describe(spec.error()), c.expected);
    }
  }
  // Guards the premise of the table, that small files can ask for a lot. An argument with a full
  // range takes about 74 bytes, so 2900 of them make a little over 200,000 and sixteen stay under
  // 1,400.
  EXPECT_GT(budget_file(many).size(), 200'000u);
  EXPECT_LT(budget_file(sixteen).size(), 1'400u);
}

// --- Files --------------------------------------------------------------------------------

class File : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the six X characters in place with the
    // name it has created.
    char pattern[] = "/tmp/korva_graph_gen_XXXXXX";
    // A failure here makes GoogleTest skip the test body, so no test writes to a path without its
    // directory.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // The files go first, then the subdirectory, then the directory, since rmdir removes empty
  // directories only. Most tests make no "sub"; the call then fails and its result is ignored.
  void TearDown() override {
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary and is closed at the end of this statement, so the bytes are in
    // the file before the path is returned. Binary mode keeps them exactly as given, which the
    // tests with broken UTF-8 need.
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  // Full paths of the files written through write, for removal at the end. A file made in any
  // other way would stay and keep the directory from being removed.
  std::vector<std::string> files_;
};

TEST_F(File, ReadsAndLoadsTheText) {
  const std::string path =
      write("g.json", R"({"nodes": [{"name": "a", "function": "f", "args": []}]})");
  auto spec = from_json(path, 2);
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  EXPECT_EQ(names_of(spec->graph.nodes()), "0:a");
}

// Covers failures before any JSON is read. A file that cannot be opened is named in the message; a
// directory can be opened and fails when it is read, so its error has no such prefix.
TEST_F(File, Failures) {
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  const std::string missing = dir_ + "/x";
  // The calls to write run while this table is being built, so the files exist before the loop
  // starts. The row with the relative path "x" expects no file of that name in the working
  // directory. The last path is given with its length 7, because it would otherwise end at the
  // NUL. The bytes ED A0 80 would encode a surrogate, which UTF-8 does not allow, and E2 82 lacks
  // its third byte.
  const struct {
    const char* what;
    std::string path;
    std::string display;
    std::string debug;
  } cases[] = {
      {"missing file", missing,
       "Cannot open graph file '" + missing + "': No such file or directory (os error 2)",
       "\"Cannot open graph file '" + missing + "': No such file or directory (os error 2)\""},
      {"relative missing file", "x",
       "Cannot open graph file 'x': No such file or directory (os error 2)",
       "\"Cannot open graph file 'x': No such file or directory (os error 2)\""},
      {"a directory", dir_ + "/sub", "Is a directory (os error 21)",
       "\"Is a directory (os error 21)\""},
      {"invalid UTF-8", write("bad.json", "{\"nodes\": [], \"x\": \"\xC3\x28\"}"),
       "stream did not contain valid UTF-8", "\"stream did not contain valid UTF-8\""},
      {"a surrogate in UTF-8", write("sur.json", "{\"nodes\": []} \xED\xA0\x80"),
       "stream did not contain valid UTF-8", "\"stream did not contain valid UTF-8\""},
      {"a cut sequence at the end", write("cut.json", "{\"nodes\": []}\xE2\x82"),
       "stream did not contain valid UTF-8", "\"stream did not contain valid UTF-8\""},
      {"a NUL byte in the path", std::string("g\0.json", 7),
       std::string("Cannot open graph file 'g") + '\0' +
           ".json': file name contained an unexpected NUL byte",
       "\"Cannot open graph file 'g\\0.json': file name contained an unexpected NUL byte\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spec = from_json(c.path, 1);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().display(), c.display);
    // The debug form is the displayed text in quotes with special characters escaped, which makes
    // the NUL in the last path visible as \0.
    EXPECT_EQ(spec.error().debug(), c.debug);
  }
}

// The name joins characters of two, three and four bytes, and the rest of the text is single
// bytes, so the check for valid UTF-8 meets all four lengths. The name must come back byte for
// byte.
TEST_F(File, ValidUtf8OfEveryLengthLoads) {
  const std::string path =
      write("u.json",
            "{\"nodes\": [{\"name\": \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\", \"function\": "
            "\"f\", \"args\": []}]}");
  auto spec = from_json(path, 1);
  ASSERT_TRUE(spec.has_value()) << spec.error().display();
  EXPECT_EQ(spec->graph.nodes()[0].name, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// Display gives the plain text for users, debug the quoted form. The kinds differ in debug:
// messages and I/O errors are quoted with escapes, reader errors list line and column as fields,
// and custom errors use their own debug text. The quote and the line break in the samples are
// there to show the escaping.
TEST(LoadErrorForms, DisplayAndDebug) {
  const struct {
    LoadError error;
    std::string display;
    std::string debug;
  } cases[] = {
      {LoadError::message("Unknown predecessor node 'a\"b'"), "Unknown predecessor node 'a\"b'",
       "\"Unknown predecessor node 'a\\\"b'\""},
      {LoadError::read(json::Error{"expected value", 1, 12}), "expected value at line 1 column 12",
       "Error(\"expected value\", line: 1, column: 12)"},
      {LoadError::io("Is a directory", 21), "Is a directory (os error 21)",
       "\"Is a directory (os error 21)\""},
      {LoadError::custom(CustomError("bad\n")), "bad\n", CustomError("bad\n").debug_text()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace korva::graph_gen
