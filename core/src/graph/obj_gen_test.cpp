/*
 * Runs build_init_objects over hand-made object lists and compares the value lists, the name
 * index, the trace messages and the refusals. plain and with_function make the objects, and one
 * table, read by a single parameterised test, covers both forms with either their values or the
 * exact message. Separate tests handle what the table leaves out: positions in the index, tracing,
 * the fatal error of a factor that cannot be resolved, and the limit on the number of objects.
 */
#include "graph/obj_gen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "korva/types/parsers.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::obj_gen {
namespace {

using factor::Factor;
using graph_test_util::dravlib;
using graph_test_util::parse_error;
using json_structs::ArgInit;
using json_structs::InitJson;

// Without a function the object takes the plain form, its first argument's value repeated by the
// factor; without a factor the count is 1.
InitJson plain(std::string name, std::vector<ArgInit> args,
               std::optional<Factor> factor = std::nullopt) {
  return InitJson{std::move(name), std::move(factor), std::move(args), std::nullopt};
}

InitJson with_function(std::string name, std::string function, std::vector<ArgInit> args,
                       std::optional<Factor> factor = std::nullopt) {
  return InitJson{std::move(name), std::move(factor), std::move(args), std::move(function)};
}

std::vector<CmTypes> values(std::initializer_list<CmTypes> list) { return list; }

std::vector<CmTypes> repeat(const CmTypes& value, std::size_t n) {
  return std::vector<CmTypes>(n, value);
}

// Differs from 1, the placeholder stored under "$workers", so a test that got the placeholder in
// place of the worker count would fail.
constexpr std::uint64_t kWorkers = 5;

TEST(InitObjects, WithoutObjectsOnlyTheReservedEntries) {
  auto objects = build_init_objects({}, kWorkers, func_reg::FuncRegistry());
  ASSERT_TRUE(objects.has_value());
  EXPECT_EQ(objects->values, (InitValues{{CmTypes::make_usize(0)}, {CmTypes::make_usize(1)}}));
  EXPECT_EQ(objects->index.size(), 2u);
  EXPECT_EQ(objects->index.at("$index"), 0);
  EXPECT_EQ(objects->index.at("$workers"), 1);
}

struct BuildCase {
  // Free text with blanks and commas, which GoogleTest does not accept in a test name; the cases
  // are therefore numbered, and PrintTo shows this text.
  const char* what;
  std::vector<InitJson> objects;
  // Value lists of the file's objects (positions 2 ...), or the refusal.
  std::vector<std::vector<CmTypes>> values;
  // Empty means the build must succeed. When it is set, only the message is compared and values is
  // left unread.
  std::string error = "";
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.what; }

class BuildObjects : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildObjects, ValuesOrRefusal) {
  const BuildCase& c = GetParam();
  // dravlib() supplies the registry in which the table's noop, sum and identity are looked up.
  auto objects = build_init_objects(c.objects, kWorkers, dravlib());
  if (!c.error.empty()) {
    ASSERT_FALSE(objects.has_value());
    EXPECT_EQ(objects.error(), c.error);
    return;
  }
  ASSERT_TRUE(objects.has_value()) << objects.error();
  // Fatal, because the loop below indexes both vectors without a bounds check.
  ASSERT_EQ(objects->values.size(), c.values.size() + 2);
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    EXPECT_EQ(objects->values[i + 2], c.values[i]) << "position " << i + 2;
  }
}

// What each noop call leaves as its instance's value, with or without arguments.
const CmTypes kNone = CmTypes::make_none();

// sum with $index and $workers gives 0 + 5, 1 + 5 and 2 + 5 for its three instances. Of the two
// objects named n, later references read the second, U8(2), so copy gets 2 and counted holds two
// values. With factor 0 a plain object still parses "seven" and is refused, while the function
// form never looks at "256" for a u8. The count bound is tried at 2^24 + 1 and at 2^64 - 1. Parser
// details come from parse_error, so the table does not fix their wording.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildObjects,
    ::testing::Values(
        BuildCase{"plain, factor 3",
                  {plain("seven", {{"i32", "7"}}, Factor::number(3))},
                  {repeat(CmTypes::make_i32(7), 3)}},
        BuildCase{"plain, no factor counts 1",
                  {plain("one", {{"u16", "900"}})},
                  {values({CmTypes::make_u16(900)})}},
        BuildCase{"plain, factor 0 holds nothing",
                  {plain("none", {{"i32", "7"}}, Factor::number(0))},
                  {{}}},
        BuildCase{
            "plain, factor 0 still parses its value",
            {plain("bad", {{"i32", "seven"}}, Factor::number(0))},
            {},
            "No init function for type 'i32' with value 'seven': " + parse_error("i32", "seven") +
                ". Create an init function to handle this type."},
        BuildCase{"plain, only the first argument counts",
                  {plain("first", {{"i32", "1"}, {"i32", "not a number"}})},
                  {values({CmTypes::make_i32(1)})}},
        BuildCase{"plain, names and reserved words are plain texts",
                  {plain("a", {{"String", "x"}}), plain("b", {{"String", "a"}}),
                   plain("c", {{"String", "$workers"}})},
                  {values({CmTypes::make_string("x")}), values({CmTypes::make_string("a")}),
                   values({CmTypes::make_string("$workers")})}},
        BuildCase{"plain, without arguments",
                  {plain("empty", {})},
                  {},
                  "Initialization object 'empty' has no arguments; an object without a function "
                  "takes its value from its first argument"},
        BuildCase{"noop, factor 3 holds three None",
                  {with_function("ticks", "noop", {}, Factor::number(3))},
                  {repeat(kNone, 3)}},
        BuildCase{"noop with $index and $workers",
                  {with_function("ticks", "noop", {{"usize", "$index"}, {"usize", "$workers"}},
                                 Factor::number(2))},
                  {repeat(kNone, 2)}},
        BuildCase{"arguments per instance: $index is the instance, $workers the count",
                  {with_function("sums", "sum", {{"usize", "$index"}, {"usize", "$workers"}},
                                 Factor::number(3))},
                  {values({CmTypes::make_i64(5), CmTypes::make_i64(6), CmTypes::make_i64(7)})}},
        BuildCase{"a name passes the object's first value whatever the type says",
                  {plain("base", {{"u16", "900"}}, Factor::number(2)),
                   with_function("copy", "identity", {{"i32", "base"}})},
                  {repeat(CmTypes::make_u16(900), 2), values({CmTypes::make_u16(900)})}},
        BuildCase{"a value naming no object is parsed with its type",
                  {with_function("copy", "identity", {{"i32", "-7"}})},
                  {values({CmTypes::make_i32(-7)})}},
        BuildCase{"a bad function argument",
                  {with_function("copy", "identity", {{"u8", "256"}})},
                  {},
                  "No init function for type 'u8' with value '256': " + parse_error("u8", "256") +
                      ". Create an init function to handle this type."},
        BuildCase{"function form, factor 0: no argument is parsed, no call is made",
                  {with_function("none", "identity", {{"u8", "256"}}, Factor::number(0))},
                  {{}}},
        BuildCase{"function names are matched byte for byte",
                  {with_function("x", "Noop", {})},
                  {},
                  "Function 'Noop' not found in registry"},
        BuildCase{"a blank before the name",
                  {with_function("x", " noop", {})},
                  {},
                  "Function ' noop' not found in registry"},
        BuildCase{"a name of an empty object",
                  {plain("empty", {{"i32", "1"}}, Factor::number(0)),
                   with_function("copy", "identity", {{"i32", "empty"}})},
                  {},
                  "Argument 'empty' of initialization object 'copy' names an object that holds "
                  "no values"},
        BuildCase{"two objects of one name: later references see the second",
                  {plain("n", {{"u8", "1"}}), plain("n", {{"u8", "2"}}),
                   with_function("copy", "identity", {{"i32", "n"}}),
                   plain("counted", {{"i8", "3"}}, Factor::name("n"))},
                  {values({CmTypes::make_u8(1)}), values({CmTypes::make_u8(2)}),
                   values({CmTypes::make_u8(2)}), repeat(CmTypes::make_i8(3), 2)}},
        BuildCase{"a factor naming an earlier object or $workers",
                  {plain("n", {{"u32", "2"}}), plain("by_n", {{"bool", "true"}}, Factor::name("n")),
                   plain("by_workers", {{"bool", "false"}}, Factor::name("$workers"))},
                  {values({CmTypes::make_u32(2)}), repeat(CmTypes::make_bool(true), 2),
                   repeat(CmTypes::make_bool(false), kWorkers)}},
        BuildCase{"a count beyond the bound of one object",
                  {plain("huge", {{"i32", "1"}}, Factor::number(kMaxObjectValues + 1))},
                  {},
                  "Initialization object 'huge' has 16777217 values; at most 16777216 are "
                  "allowed"},
        BuildCase{"a function-form count beyond the bound",
                  {with_function("huge", "noop", {}, Factor::number(~std::uint64_t{0}))},
                  {},
                  "Initialization object 'huge' has 18446744073709551615 values; at most "
                  "16777216 are allowed"}));

// The objects take positions 2, 3 and 4. The second "a" moves the name to 4, but the list at 2
// stays, so an argument that already holds position 2 still reads U8(1).
TEST(InitObjects, PositionsFollowTheFileAndLaterNamesWin) {
  const std::vector<InitJson> objects = {plain("a", {{"u8", "1"}}), plain("b", {{"u8", "2"}}),
                                         plain("a", {{"u8", "3"}})};
  auto built = build_init_objects(objects, kWorkers, func_reg::FuncRegistry());
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->index.at("a"), 4);
  EXPECT_EQ(built->index.at("b"), 3);
  EXPECT_EQ(built->values[2], values({CmTypes::make_u8(1)}));
}

TEST(InitObjects, TracesEachObjectInFileOrder) {
  log::testing::Capture capture;
  const std::vector<InitJson> objects = {plain("base", {{"u8", "1"}}),
                                         with_function("ticks", "noop", {})};
  ASSERT_TRUE(build_init_objects(objects, kWorkers, func_reg::FuncRegistry()).has_value());
  std::vector<std::string> messages;
  for (const auto& e : capture.events()) {
    // Runs over all captured events, so a message from another target during the build would fail
    // the test too.
    EXPECT_EQ(e.target, "korva_core::debug");
    messages.push_back(e.message);
  }
  // Order and number are checked as well: one message per object, the function form included, and
  // none for the reserved entries.
  EXPECT_THAT(messages,
              ::testing::ElementsAre("Initializing object: base", "Initializing object: ticks"));
}

// An object enters the index only after its list is built, so while its factor is resolved its own
// name is as unknown as one that was never defined. The error leaves as an exception, not through
// the std::expected result.
TEST(InitObjects, OwnNameAndUnknownNamesAreFatal) {
  const std::vector<InitJson> objects = {plain("self", {{"u8", "1"}}, Factor::name("self"))};
  try {
    (void)build_init_objects(objects, kWorkers, func_reg::FuncRegistry());
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    // what() gives a C string, so the text is compared here and not the pointers.
    EXPECT_STREQ(e.what(), "Variable 'self' not found or does not contain a number");
  }
}

TEST(InitObjects, AtMost65534Objects) {
  std::vector<InitJson> objects(kMaxObjects, plain("o", {{"u8", "1"}}));
  auto built = build_init_objects(objects, kWorkers, func_reg::FuncRegistry());
  ASSERT_TRUE(built.has_value());
  // 65534 lists and the two reserved ones make 65536. The last sits at 65535, the largest 16-bit
  // position, and the name that all objects share ends up pointing to it.
  EXPECT_EQ(built->values.size(), 65536u);
  EXPECT_EQ(built->index.at("o"), 65535);

  // One more object would need position 65536, which 16 bits would wrap to 0, the place of
  // "$index". The count is refused before an object is built.
  objects.push_back(plain("one too many", {{"u8", "1"}}));
  auto refused = build_init_objects(objects, kWorkers, func_reg::FuncRegistry());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "The graph file defines 65535 initialization objects; at most 65534 are allowed");
}

}  // namespace
}  // namespace korva::obj_gen
