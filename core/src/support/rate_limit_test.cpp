#include "support/rate_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace korva::rate_limit {
namespace {

using namespace std::chrono_literals;

const clock::TimePoint kStart{clock::Duration(1'000'000'000'000)};

TEST(RateLimitTest, FirstTenLoggedThenCountedUntilTheEnd) {
  RateLimit limit;
  std::uint64_t logged = 0;
  for (int i = 0; i < 29; ++i) logged += limit.note(kStart + std::chrono::microseconds(i));
  EXPECT_EQ(logged, 10u);
  EXPECT_TRUE(limit.pending());
  // Under a second after the last logged event: no summary yet.
  EXPECT_EQ(limit.due(kStart + 500ms), std::nullopt);
  EXPECT_EQ(limit.take_rest(), 19u);
  EXPECT_FALSE(limit.pending());
  EXPECT_EQ(limit.take_rest(), 0u);
}

TEST(RateLimitTest, AtMostOneSummaryPerInterval) {
  RateLimit limit(2, 1s);
  EXPECT_TRUE(limit.note(kStart));
  EXPECT_TRUE(limit.note(kStart + 1ms));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.note(kStart + 2ms));
  EXPECT_EQ(limit.due(kStart + 1ms + 999ms), std::nullopt);
  EXPECT_EQ(limit.due(kStart + 1ms + 1s), std::optional<std::uint64_t>(5));
  EXPECT_FALSE(limit.pending());
  // Counted again after the summary; the next one is due a second after it.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limit.note(kStart + 1500ms));
  EXPECT_EQ(limit.due(kStart + 1ms + 1s + 999ms), std::nullopt);
  EXPECT_EQ(limit.due(kStart + 1ms + 2s), std::optional<std::uint64_t>(3));
  // Nothing counted: nothing due, however late.
  EXPECT_EQ(limit.due(kStart + 1h), std::nullopt);
}

TEST(RateLimitTest, ZeroBurstCountsEveryEvent) {
  RateLimit limit(0, 1s);
  EXPECT_FALSE(limit.note(kStart));
  EXPECT_FALSE(limit.note(kStart));
  // No event was ever logged: the first summary is due one interval after the clock's epoch.
  EXPECT_EQ(limit.due(kStart), std::optional<std::uint64_t>(2));
}

}  // namespace
}  // namespace korva::rate_limit
