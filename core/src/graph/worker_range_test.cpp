/*
 * Checks the parsing, printing, equality and hashing of worker sets. A parameterised table sends
 * each text through `WorkerRangeSpec::parse` and expects a count, a range or an exact message.
 * Separate tests call `WorkerRange::parse` directly, where no outer trimming has happened yet, and
 * build ranges that the parser cannot produce. The last test puts specs and ranges into hash sets,
 * which rely on equality and hash agreeing.
 */
#include "graph/worker_range.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace korva::worker_range {
namespace {

// One row of the table. An empty `error` means that parsing must succeed, and then `count` decides
// which alternative is expected.
struct SpecCase {
  const char* name;
  std::string text;
  // Exactly one of the three is set.
  std::optional<std::uint64_t> count;
  std::optional<WorkerRange> range;
  std::string error;
};

// Lets the test framework print a case by its name in failure output instead of dumping the bytes
// of the struct.
std::ostream& operator<<(std::ostream& out, const SpecCase& c) { return out << c.name; }

class SpecParse : public ::testing::TestWithParam<SpecCase> {};

TEST_P(SpecParse, GivesCountRangeOrExactMessage) {
  const SpecCase& c = GetParam();
  auto parsed = WorkerRangeSpec::parse(c.text);
  if (!c.error.empty()) {
    // The streamed text is evaluated only when the assertion fails, which is when `parsed` does
    // hold a value, so the dereference is valid. The success branch reads `error()` under the
    // mirrored condition.
    ASSERT_FALSE(parsed.has_value()) << parsed->debug();
    EXPECT_EQ(parsed.error().details(), c.error);
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << parsed.error().details();
  if (c.count) {
    // Comparing with a spec from the factory covers equality, while the accessor checks below
    // confirm that exactly one alternative answers.
    EXPECT_EQ(*parsed, WorkerRangeSpec::of_count(*c.count));
    EXPECT_EQ(parsed->count(), c.count);
    EXPECT_EQ(parsed->range(), nullptr);
  } else {
    // Stops at a row that sets none of the three expectations, before the empty optional is
    // dereferenced.
    ASSERT_TRUE(c.range.has_value());
    EXPECT_EQ(*parsed, WorkerRangeSpec::of_range(*c.range));
    ASSERT_NE(parsed->range(), nullptr);
    EXPECT_EQ(*parsed->range(), *c.range);
    EXPECT_FALSE(parsed->count().has_value());
  }
}

constexpr const char* kFormat =
    "Invalid use_workers format '{}'. Expected count (e.g., '4') or range (e.g., '0-7')";

// Takes the text already trimmed, because the spec parser quotes it that way: "  4x " is reported
// as '4x', and a text of white space alone as ''.
std::string format_error(std::string_view t) { return fmt::format(fmt::runtime(kFormat), t); }

// The rows around 2^64 mark the limits. As a count, 2^64 - 1 is accepted; as an inclusive end the
// largest is 2^64 - 2, stored as the exclusive end 2^64 - 1. The name function at the end turns
// `name` into part of the test name, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, SpecParse,
    ::testing::Values(
        SpecCase{"plain_count", "4", 4, {}, ""}, SpecCase{"plus_count", "+4", 4, {}, ""},
        SpecCase{"spaced_count", " 4 ", 4, {}, ""},
        SpecCase{"unicode_space_count", "\xC2\xA0\t4\xE3\x80\x80\n", 4, {}, ""},
        SpecCase{"largest_count", "18446744073709551615", 18446744073709551615ULL, {}, ""},
        SpecCase{"zero", "0", {}, {}, "Worker count must be > 0"},
        SpecCase{"double_zero", "00", {}, {}, "Worker count must be > 0"},
        SpecCase{"range", "0-7", {}, WorkerRange{0, 8}, ""},
        SpecCase{"one_worker_range", "3-3", {}, WorkerRange{3, 4}, ""},
        SpecCase{"spaced_bounds", "2 - 5", {}, WorkerRange{2, 6}, ""},
        SpecCase{"spaced_whole", "  2-5\t", {}, WorkerRange{2, 6}, ""},
        SpecCase{"plus_bounds", "+1-+2", {}, WorkerRange{1, 3}, ""},
        SpecCase{"largest_end",
                 "0-18446744073709551614",
                 {},
                 WorkerRange{0, 18446744073709551615ULL},
                 ""},
        SpecCase{"reversed", "5-3", {}, {}, "Invalid range '5-3': start 5 > end 3"},
        SpecCase{
            "three_pieces", "1-2-3", {}, {}, "Invalid range format: '1-2-3'. Expected 'start-end'"},
        SpecCase{"negative", "-5", {}, {}, "Invalid start value '' in range '-5'"},
        SpecCase{"open_end", "4-", {}, {}, "Invalid end value '' in range '4-'"},
        SpecCase{"letter_start", "a-3", {}, {}, "Invalid start value 'a' in range 'a-3'"},
        SpecCase{"lone_plus_start", "+-3", {}, {}, "Invalid start value '+' in range '+-3'"},
        SpecCase{"overflowing_start",
                 "18446744073709551616-1",
                 {},
                 {},
                 "Invalid start value '18446744073709551616' in range '18446744073709551616-1'"},
        // The last index 2^64 - 1 has no exclusive end in 64 bits.
        SpecCase{"unstorable_end",
                 "0-18446744073709551615",
                 {},
                 {},
                 "Invalid end value '18446744073709551615' in range '0-18446744073709551615'"},
        SpecCase{"word", "abc", {}, {}, format_error("abc")},
        SpecCase{"empty", "", {}, {}, format_error("")},
        SpecCase{"only_space", " \t ", {}, {}, format_error("")},
        SpecCase{"lone_plus", "+", {}, {}, format_error("+")},
        SpecCase{"overflowing_count",
                 "18446744073709551616",
                 {},
                 {},
                 format_error("18446744073709551616")},
        SpecCase{"trimmed_in_message", "  4x ", {}, {}, format_error("4x")},
        SpecCase{"signed_count", "-0", {}, {}, "Invalid start value '' in range '-0'"}),
    [](const auto& info) { return std::string(info.param.name); });

// The range parser quotes each bound as written, white space included, and the whole text.
TEST(WorkerRangeParse, QuotesPiecesAsWritten) {
  struct Case {
    std::string text;
    std::string error;
  };
  // In the last row both bounds parse once trimmed, so the order check refuses them. Its message
  // quotes the text with its spaces but prints the parsed numbers 9 and 2.
  const std::vector<Case> cases = {
      {" x -3", "Invalid start value ' x ' in range ' x -3'"},
      {"1- 2y", "Invalid end value ' 2y' in range '1- 2y'"},
      {"7", "Invalid range format: '7'. Expected 'start-end'"},
      {" 9 - 2 ", "Invalid range ' 9 - 2 ': start 9 > end 2"},
  };
  for (const Case& c : cases) {
    auto parsed = WorkerRange::parse(c.text);
    // Must be an assertion that stops the test, since reading `error()` from a successful result
    // is undefined.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().details(), c.error);
  }
}

TEST(WorkerRangeForms, DisplayAndDebug) {
  struct Case {
    WorkerRange range;
    std::string display;
    std::string debug;
  };
  // {5, 5} and {6, 2} are built directly because the parser cannot return them. Both display as
  // "[empty]", while the debug form still shows the raw bounds.
  const std::vector<Case> cases = {
      {{0, 8}, "0-7", "WorkerRange { start: 0, end: 8 }"},
      {{3, 4}, "3-3", "WorkerRange { start: 3, end: 4 }"},
      {{5, 5}, "[empty]", "WorkerRange { start: 5, end: 5 }"},
      {{6, 2}, "[empty]", "WorkerRange { start: 6, end: 2 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.range.display(), c.display);
    // The formatter has to agree with `display()`, so that a range formatted into a message reads
    // the same as one displayed directly.
    EXPECT_EQ(fmt::format("{}", c.range), c.display);
    EXPECT_EQ(c.range.debug(), c.debug);
  }
  EXPECT_EQ(WorkerRange({0, 8}).debug(true), "WorkerRange {\n    start: 0,\n    end: 8,\n}");
}

TEST(WorkerRangeSpecForms, DisplayAndDebug) {
  struct Case {
    std::string text;
    std::string display;
    std::string debug;
  };
  // The specs come from text here, so " +4 " also shows that the spelling is not kept: it prints
  // just like "4".
  const std::vector<Case> cases = {
      {"4", "4 workers", "Count(4)"},
      {" +4 ", "4 workers", "Count(4)"},
      {"0-7", "workers 0-7", "Range(WorkerRange { start: 0, end: 8 })"},
      {"3-3", "workers 3-3", "Range(WorkerRange { start: 3, end: 4 })"},
  };
  for (const Case& c : cases) {
    auto spec = WorkerRangeSpec::parse(c.text);
    ASSERT_TRUE(spec.has_value()) << c.text;
    EXPECT_EQ(spec->display(), c.display);
    EXPECT_EQ(fmt::format("{}", *spec), c.display);
    EXPECT_EQ(spec->debug(), c.debug);
  }
}

// The front end gathers the distinct specs of all nodes in a hash set: equal texts must
// collapse, and a count must never equal a range with the same numbers.
TEST(WorkerRangeSpecSet, EqualSpecsCollapseDistinctOnesStay) {
  std::unordered_set<WorkerRangeSpec> specs;
  // The three spellings of 4 collapse into one entry and the two of 0-7 into another, so nine
  // texts leave six specs.
  for (const char* text : {"4", " 4", "+4", "0-7", "0 - 7", "0-3", "3", "3-3", "0-4"}) {
    auto spec = WorkerRangeSpec::parse(text);
    ASSERT_TRUE(spec.has_value()) << text;
    specs.insert(*spec);
  }
  EXPECT_EQ(specs.size(), 6u);  // 4, 0-7, 0-3, 3, 3-3, 0-4
  // Compared directly because the set consults equality only for entries that meet in a bucket.
  // Without this, a wrong equality between a count and a range could go unnoticed.
  EXPECT_NE(WorkerRangeSpec::of_count(4), WorkerRangeSpec::of_range({0, 4}));
  EXPECT_NE(WorkerRangeSpec::of_count(3), WorkerRangeSpec::of_range({3, 4}));
  // Equal specs must hash equally however they were made: "2 - 5" parses to the same {2, 6} that
  // the factory receives.
  EXPECT_EQ(std::hash<WorkerRangeSpec>{}(WorkerRangeSpec::of_range({2, 6})),
            std::hash<WorkerRangeSpec>{}(*WorkerRangeSpec::parse("2 - 5")));

  std::unordered_set<WorkerRange> ranges;
  // Inserts every non-empty range within 0 to 64. Start 0 has 64 possible ends, start 1 has 63,
  // and so on down to 1, which adds up to 64 * 65 / 2 = 2080.
  for (std::uint64_t start = 0; start < 64; ++start) {
    for (std::uint64_t end = start + 1; end <= 64; ++end) ranges.insert({start, end});
  }
  // Already inserted by the loops, so the size must not grow.
  ranges.insert({0, 8});
  EXPECT_EQ(ranges.size(), 64u * 65u / 2u);
}

}  // namespace
}  // namespace korva::worker_range
