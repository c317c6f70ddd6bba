#include "support/clock.hpp"

#include <time.h>

namespace korva::clock {

Monotonic::time_point Monotonic::now() noexcept {
  timespec ts{};
  // Cannot fail for a valid clock id and pointer; a reading of zero would only follow a
  // kernel without CLOCK_MONOTONIC_RAW, which every supported Linux has.
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return time_point(duration(static_cast<rep>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

}  // namespace korva::clock
