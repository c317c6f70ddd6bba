#include "support/clock.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>

namespace korva::clock {
namespace {

template <class A, class B>
concept Subtractable = requires(A a, B b) {
  a - b;
};
template <class A, class B>
concept Comparable = requires(A a, B b) {
  a < b;
};

// Time points of another clock must not mix with ours, not even by accident.
static_assert(Subtractable<TimePoint, TimePoint>);
static_assert(!Subtractable<TimePoint, std::chrono::steady_clock::time_point>);
static_assert(!Subtractable<TimePoint, std::chrono::system_clock::time_point>);
static_assert(!Comparable<TimePoint, std::chrono::steady_clock::time_point>);
static_assert(Monotonic::is_steady);

std::int64_t raw_reading(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A reading lies between two raw readings taken around it: the clock is CLOCK_MONOTONIC_RAW
// in nanoseconds, not another clock or another unit.
TEST(MonotonicClock, ReadsTheRawMonotonicClockInNanoseconds) {
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t before = raw_reading(CLOCK_MONOTONIC_RAW);
    const std::int64_t ours = Monotonic::now().time_since_epoch().count();
    const std::int64_t after = raw_reading(CLOCK_MONOTONIC_RAW);
    ASSERT_LE(before, ours);
    ASSERT_LE(ours, after);
  }
}

TEST(MonotonicClock, NeverGoesBack) {
  TimePoint previous = Monotonic::now();
  for (int i = 0; i < 100'000; ++i) {
    const TimePoint reading = Monotonic::now();
    ASSERT_GE(reading, previous);
    previous = reading;
  }
}

}  // namespace
}  // namespace korva::clock
