// The dependency counters under contention, bounded by a time budget per readiness mode: up to
// eight threads, generation after generation, across the wrap of the 32-bit generation. The
// full run of every generation is the slow-labelled dependency_counter_slow_test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/dependency_counter_stress.hpp"

namespace korva::runtime::stress {
namespace {

// Two seconds a mode keep the five of them at a tenth of the suite's time on a loaded 8-core
// machine and still run thousands of generations; the wrap is crossed within the minimum.
constexpr Limits kBudgeted = {2 * kGenerationsBeforeWrap, 100'000, std::chrono::seconds(2)};

class CounterStress : public ::testing::TestWithParam<Mode> {};

TEST_P(CounterStress, EachInstanceOncePerGenerationAndOneClaimPerStream) {
  run(GetParam(), kBudgeted);
}

INSTANTIATE_TEST_SUITE_P(Modes, CounterStress, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korva::runtime::stress
