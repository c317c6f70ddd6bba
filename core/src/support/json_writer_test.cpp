/*
 * Pins the writer's output by comparing whole strings, so a change in number form, escaping, key
 * order or layout fails a test. Doubles are checked alone through `double_text`; the other tests
 * build nlohmann values and print them through `to_text`, which also covers the choice of branch
 * by kind.
 */
#include "support/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace korva::json_writer {
namespace {

struct NumberCase {
  double value;
  const char* text;
};

TEST(JsonWriter, NumberForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The rows sit on both sides of each switch of form: 1e-5 is positional and 9.9e-6 is not;
  // 9999999999999998.0 is the last double below 1e16. The largest finite double and the smallest
  // subnormal bound the range.
  const NumberCase cases[] = {
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {5e-5, "0.00005"},
      {1e-5, "0.00001"},
      {9.9e-6, "9.9e-6"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.2345e17, "1.2345e17"},
      {1250.0, "1250.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {250.0, "250.0"},
      {33.33, "33.33"},
      {-1e-300, "-1e-300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(double_text(c.value), c.text) << c.text;
  }
}

TEST(JsonWriter, IntegersInDecimal) {
  // The largest unsigned value does not fit std::int64_t, so it comes out right only through the
  // unsigned branch.
  EXPECT_EQ(to_text(nlohmann::json(std::uint64_t{18446744073709551615ULL})),
            "18446744073709551615");
  EXPECT_EQ(to_text(nlohmann::json(std::int64_t{-42})), "-42");
  EXPECT_EQ(to_text(nlohmann::json(std::uint64_t{0})), "0");
  // A whole double keeps its point: the two kinds stay apart.
  EXPECT_EQ(to_text(nlohmann::json(3.0)), "3.0");
}

TEST(JsonWriter, TextEscapes) {
  // DEL (0x7f) is not below 0x20 and passes unescaped, as do the multi-byte UTF-8 sequences at the
  // end.
  const std::string text = std::string("say \"hi\"\\ \x01\x1f\x7f tab\t nl\n cr\r bs\b ff\f ") +
                           "\xe2\x80\x94 \xc2\xb5s";
  EXPECT_EQ(to_text(nlohmann::json(text)),
            "\"say \\\"hi\\\"\\\\ \\u0001\\u001f\x7f tab\\t nl\\n cr\\r bs\\b ff\\f "
            "\xe2\x80\x94 \xc2\xb5s\"");
  // A NUL byte inside a text is a control character like the others.
  EXPECT_EQ(to_text(nlohmann::json(std::string("a\0b", 3))), "\"a\\u0000b\"");
}

TEST(JsonWriter, LayoutWithSortedKeysAndEmptyContainers) {
  nlohmann::json doc = nlohmann::json::object();
  // "total" is inserted first but printed after "avg": the order comes from the keys, not from
  // insertion.
  doc["summary"] = {{"total", std::uint64_t{2}}, {"avg", 1.5}};
  doc["b_list"] = nlohmann::json::array({1.0, "x", nullptr, true, false});
  doc["a_empty_list"] = nlohmann::json::array();
  doc["Z_empty_object"] = nlohmann::json::object();
  doc["nested"] =
      nlohmann::json::array({nlohmann::json::array({std::uint64_t{1}}), nlohmann::json::object()});
  EXPECT_EQ(to_text(doc),
            "{\n"
            "  \"Z_empty_object\": {},\n"
            "  \"a_empty_list\": [],\n"
            "  \"b_list\": [\n"
            "    1.0,\n"
            "    \"x\",\n"
            "    null,\n"
            "    true,\n"
            "    false\n"
            "  ],\n"
            "  \"nested\": [\n"
            "    [\n"
            "      1\n"
            "    ],\n"
            "    {}\n"
            "  ],\n"
            "  \"summary\": {\n"
            "    \"avg\": 1.5,\n"
            "    \"total\": 2\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_text(nlohmann::json::object()), "{}");
  EXPECT_EQ(to_text(nlohmann::json::array()), "[]");
}

// Order is decided on the raw keys, before escaping: "p99_exec_us" precedes "pct_of_total" because
// '9' (0x39) is below 'c' (0x63).
TEST(JsonWriter, KeysInByteOrderWithEscapedKeys) {
  nlohmann::json doc = nlohmann::json::object();
  doc["\xc3\xa9"] = 1.0;  // above every ASCII byte
  doc["p99_exec_us"] = 2.0;
  doc["pct_of_total"] = 3.0;
  doc["a\"b"] = 4.0;
  EXPECT_EQ(to_text(doc),
            "{\n  \"a\\\"b\": 4.0,\n  \"p99_exec_us\": 2.0,\n  \"pct_of_total\": 3.0,\n"
            "  \"\xc3\xa9\": 1.0\n}");
}

}  // namespace
}  // namespace korva::json_writer
