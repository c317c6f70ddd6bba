/*
 * Checks the tables and lookups built from spec texts or from ranges, and the fatal error for a
 * range past the worker count. The parameterised test parses each case's texts, builds a
 * configuration and compares its tables and answers with values written out by hand. Spec texts
 * have an inclusive end and ranges an exclusive one, so "0-3" is expected as {0, 4}.
 */
#include "scheduler/worker_affinity.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/fatal.hpp"

namespace korva::scheduler {
namespace {

using worker_range::WorkerRange;
using worker_range::WorkerRangeSpec;

WorkerRangeSpec spec(const std::string& text) {
  auto parsed = WorkerRangeSpec::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

struct GroupCase {
  const char* name;
  std::vector<std::string> specs;  // inserted in this order
  std::uint64_t workers;
  std::vector<std::pair<std::uint64_t, WorkerRange>> groups;
  std::map<std::uint64_t, std::vector<std::uint64_t>> lists;   // workers with a non-empty list
  std::vector<std::pair<std::string, std::uint64_t>> answers;  // get_group of a spec text
};

// Lets gtest print a failing parameter as its case name.
std::ostream& operator<<(std::ostream& out, const GroupCase& c) { return out << c.name; }

class Groups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(Groups, NumberRangesAndListWorkers) {
  const GroupCase& c = GetParam();
  std::unordered_set<WorkerRangeSpec> specs;
  for (const std::string& text : c.specs) specs.insert(spec(text));
  WorkerAffinityConfig config = WorkerAffinityConfig::from_worker_specs(specs, c.workers);

  EXPECT_EQ(config.groups, c.groups);
  // The loop below looks up only the expected ranges, so this size check is what catches an extra
  // one.
  ASSERT_EQ(config.range_to_group.size(), c.groups.size());
  for (const auto& [number, range] : c.groups) EXPECT_EQ(config.range_to_group.at(range), number);
  // Every worker index has an entry, the ones not in any range an empty one.
  ASSERT_EQ(config.worker_to_groups.size(), c.workers);
  // Since the sizes already match, finding every index below `workers` also rules out keys outside
  // that span.
  for (std::uint64_t w = 0; w < c.workers; ++w) {
    // A worker missing from `lists` is expected to have an empty list, so the cases name only
    // workers inside some range.
    auto want = c.lists.contains(w) ? c.lists.at(w) : std::vector<std::uint64_t>{};
    EXPECT_EQ(config.worker_to_groups.at(w), want) << "worker " << w;
  }
  for (const auto& [text, group] : c.answers)
    EXPECT_EQ(config.get_group(spec(text)), group) << text;
  EXPECT_EQ(config.get_group(std::optional<WorkerRangeSpec>{}), 0u);
  EXPECT_EQ(config.get_group(nullptr), 0u);
}

// The two `_range_first` cases insert the same ranges in opposite order and expect equal results.
// In `overlap`, {2, 6} sorts after {0, 4}: workers 2 and 3 are in both groups, 6 and 7 in none,
// and the unknown "2-6" answers 0. With equal starts the end decides, so {0, 2} precedes {0, 6}.
// Case names become test-name suffixes and must stay unique, using only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Groups,
    ::testing::Values(
        GroupCase{"counts_only", {"4", "2"}, 4, {}, {}, {{"4", 0}, {"2", 0}, {"0-3", 0}}},
        GroupCase{"none", {}, 3, {}, {}, {{"1-2", 0}}},
        GroupCase{"later_range_first",
                  {"4-7", "0-3"},
                  8,
                  {{1, {0, 4}}, {2, {4, 8}}},
                  {{0, {1}}, {1, {1}}, {2, {1}}, {3, {1}}, {4, {2}}, {5, {2}}, {6, {2}}, {7, {2}}},
                  {{"0-3", 1}, {"4-7", 2}}},
        GroupCase{"earlier_range_first",
                  {"0-3", "4-7"},
                  8,
                  {{1, {0, 4}}, {2, {4, 8}}},
                  {{0, {1}}, {1, {1}}, {2, {1}}, {3, {1}}, {4, {2}}, {5, {2}}, {6, {2}}, {7, {2}}},
                  {{"0-3", 1}, {"4-7", 2}}},
        GroupCase{"overlap",
                  {"2-5", "0-3"},
                  8,
                  {{1, {0, 4}}, {2, {2, 6}}},
                  {{0, {1}}, {1, {1}}, {2, {1, 2}}, {3, {1, 2}}, {4, {2}}, {5, {2}}},
                  {{"0-3", 1}, {"2-5", 2}, {"2-6", 0}}},
        GroupCase{"same_start_sorted_by_end",
                  {"0-5", "0-1", "3-3"},
                  6,
                  {{1, {0, 2}}, {2, {0, 6}}, {3, {3, 4}}},
                  {{0, {1, 2}}, {1, {1, 2}}, {2, {2}}, {3, {2, 3}}, {4, {2}}, {5, {2}}},
                  {{"0-1", 1}, {"0-5", 2}, {"3-3", 3}}},
        GroupCase{"count_beside_range",
                  {"4", "0-3"},
                  8,
                  {{1, {0, 4}}},
                  {{0, {1}}, {1, {1}}, {2, {1}}, {3, {1}}},
                  {{"4", 0}, {"0-3", 1}}},
        GroupCase{"range_ends_at_worker_count",
                  {"0-7"},
                  8,
                  {{1, {0, 8}}},
                  {{0, {1}}, {1, {1}}, {2, {1}}, {3, {1}}, {4, {1}}, {5, {1}}, {6, {1}}, {7, {1}}},
                  {{"0-7", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Bypasses the specs and lists the later range first; the numbers must still follow the start.
TEST(Groups, RangesGivenDirectlyNumberTheSameWay) {
  WorkerAffinityConfig config =
      WorkerAffinityConfig::from_worker_ranges({WorkerRange{4, 8}, WorkerRange{0, 4}}, 8);
  std::vector<std::pair<std::uint64_t, WorkerRange>> want = {{1, {0, 4}}, {2, {4, 8}}};
  EXPECT_EQ(config.groups, want);
}

// Relies on `fatal` surfacing as a `FatalError` exception, which lets one test run several failing
// cases.
TEST(Groups, RangeBeyondWorkerCountIsFatal) {
  struct Case {
    std::vector<std::string> specs;
    std::uint64_t workers;
    const char* message;
  };
  // "0-8" becomes {0, 9}, one past 8 workers, and "0-0" still needs one worker. "4" is a count and
  // yields no range, so even 0 workers are accepted. In the last case {5, 10} is too long as well,
  // but {3, 13} sorts before it.
  const std::vector<Case> cases = {
      {{"0-8"}, 8, "Worker range WorkerRange { start: 0, end: 9 } exceeds total workers 8"},
      {{"0-0"}, 0, "Worker range WorkerRange { start: 0, end: 1 } exceeds total workers 0"},
      {{"4"}, 0, nullptr},
      // The first offending range in (start, end) order is named, whatever the set's order.
      {{"5-9", "0-3", "3-12"},
       8,
       "Worker range WorkerRange { start: 3, end: 13 } exceeds total workers 8"},
  };
  for (const Case& c : cases) {
    std::unordered_set<WorkerRangeSpec> specs;
    for (const std::string& text : c.specs) specs.insert(spec(text));
    // A null message marks a case that must succeed.
    if (c.message == nullptr) {
      EXPECT_NO_THROW(WorkerAffinityConfig::from_worker_specs(specs, c.workers));
      continue;
    }
    try {
      WorkerAffinityConfig::from_worker_specs(specs, c.workers);
      ADD_FAILURE() << "no fatal error: " << c.message;
    } catch (const FatalError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // The same ranges, handed over directly, must be refused too; here only the exception type is
    // compared.
    std::unordered_set<WorkerRange> ranges;
    for (const WorkerRangeSpec& s : specs) {
      if (s.range() != nullptr) ranges.insert(*s.range());
    }
    EXPECT_THROW(WorkerAffinityConfig::from_worker_ranges(ranges, c.workers), FatalError);
  }
}

}  // namespace
}  // namespace korva::scheduler
