#include "time_buffer/figures.hpp"

#include <cmath>
#include <cstdio>

namespace korva::time_buffer::figures {

double round_to(double value, int decimals) noexcept {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  // glibc's printf converts from the exact binary value and breaks exact ties to even in
  // the default rounding mode, which is the rule the texts ask for.
  char buf[400];  // the largest double has 309 integer digits
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (n < 0) return {};
  return std::string(
      buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

}  // namespace korva::time_buffer::figures
