/*
 * Runs the duration formatter over a table of nanosecond counts, one test per row, and compares
 * each result with the exact text expected.
 */
#include "support/duration_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

namespace korva::duration_text {
namespace {

struct Case {
  std::int64_t ns;
  std::string text;
};

// GoogleTest finds this through the argument's namespace and prints the input count for a row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.ns << " ns"; }

class DebugFormTest : public ::testing::TestWithParam<Case> {};

TEST_P(DebugFormTest, LargestUnitAtLeastOneWithExactFraction) {
  EXPECT_EQ(debug_form(std::chrono::nanoseconds(GetParam().ns)), GetParam().text);
}

// The rows sit on the unit borders and the fraction edges: 999'999 must stay below a millisecond
// instead of rounding up to one, 3'000'000'007 needs its leading zeros, and an hour stays in
// seconds, the largest unit.
INSTANTIATE_TEST_SUITE_P(Units, DebugFormTest,
                         ::testing::Values(Case{1'500'000'000, "1.5s"}, Case{250'000'000, "250ms"},
                                           Case{1'000'001, "1.000001ms"},
                                           Case{12'500, "12.5\u00b5s"}, Case{0, "0ns"},
                                           Case{1, "1ns"}, Case{999, "999ns"},
                                           Case{1'000, "1\u00b5s"}, Case{999'999, "999.999\u00b5s"},
                                           Case{1'000'000'000, "1s"},
                                           Case{3'000'000'007, "3.000000007s"},
                                           Case{3'600'000'000'000, "3600s"}, Case{-5, "0ns"}));

}  // namespace
}  // namespace korva::duration_text
