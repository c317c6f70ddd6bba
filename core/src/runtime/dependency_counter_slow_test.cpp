// The dependency counters' stress run in full: every generation, with no time budget, in every
// readiness mode. The budgeted form of the same run is in dependency_counter_stress_test.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/dependency_counter_stress.hpp"

namespace korva::runtime::stress {
namespace {

#if defined(__SANITIZE_THREAD__)
// Each generation costs about 15 times as much under ThreadSanitizer; a tenth of them keeps
// the run inside the test time-out on a loaded machine and still races every word.
constexpr std::uint32_t kGenerations = 10'000;
#else
constexpr std::uint32_t kGenerations = 100'000;
#endif
constexpr Limits kFull = {kGenerations, kGenerations, std::nullopt};

class CounterStressLong : public ::testing::TestWithParam<Mode> {};

TEST_P(CounterStressLong, EachInstanceOncePerGenerationAndOneClaimPerStream) {
  run(GetParam(), kFull);
}

INSTANTIATE_TEST_SUITE_P(Modes, CounterStressLong, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korva::runtime::stress
