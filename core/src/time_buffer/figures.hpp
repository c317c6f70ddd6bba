// Number forms shared by the statistics text and the JSON performance report (its figures,
// hints, diagnostic and suggestions): times in microseconds as doubles, the rounding of
// written figures, and fixed-point texts of doubles.
#pragma once

#include <string>

#include "time_buffer/buffer.hpp"

namespace korva::time_buffer::figures {

// The duration's whole nanoseconds as the nearest double, divided by 1000.
inline double micros(Duration duration) noexcept {
  return static_cast<double>(duration.count()) / 1000.0;
}

// round(x * 10^decimals) / 10^decimals, halves away from zero: the rounding of every figure
// the report writes (2 decimals for times, 1 for percentages and the throughput).
double round_to(double value, int decimals) noexcept;

// `value` in fixed-point notation with exactly `decimals` decimals, correctly rounded from
// the exact double, an exact tie going to the even digit (6.25 -> "6.2", 82.5 -> "82" with
// none): the percentages inside texts. Non-finite values read "inf", "-inf" or "nan".
std::string fixed(double value, int decimals);

}  // namespace korva::time_buffer::figures
