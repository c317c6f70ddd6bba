// The system's one clock: CLOCK_MONOTONIC_RAW, which no NTP slewing adjusts, so two readings
// on different cores subtract to the time that really passed. Every time stamp of the system
// (timing store, task records, packet stamps, run start) is taken from it; wall-clock time
// appears only in log lines.
//
// `Monotonic` is a distinct C++ clock type: its time points cannot be subtracted from or
// compared with those of std::chrono::steady_clock or system_clock, so a stamp of another
// clock is a compile error instead of a silently wrong duration.
#pragma once

#include <chrono>
#include <cstdint>

namespace korva::clock {

struct Monotonic {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Monotonic>;
  static constexpr bool is_steady = true;

  // One clock_gettime(CLOCK_MONOTONIC_RAW) through the vDSO, no system call.
  static time_point now() noexcept;
};

using Duration = Monotonic::duration;
using TimePoint = Monotonic::time_point;

}  // namespace korva::clock
