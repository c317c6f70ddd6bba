/*
 * Turns a nanosecond count into text by integer division alone, so no digit is lost to rounding;
 * units are tried from the largest down and the first that fits splits the value.
 */
#include "support/duration_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace korva::duration_text {

std::string debug_form(std::chrono::nanoseconds d) {
  struct Unit {
    std::uint64_t ns;
    int digits;  // fraction digits that hold a remainder below one unit
    std::string_view name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}};
  const std::uint64_t ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
  for (const Unit& u : kUnits) {
    if (ns < u.ns) continue;
    const std::uint64_t whole = ns / u.ns;
    std::uint64_t frac = ns % u.ns;
    if (frac == 0) return fmt::format("{}{}", whole, u.name);
    int digits = u.digits;
    // Ends because frac is not zero here: 12'500 ns leaves 500 with 3 digits, cut to 5 with 1.
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    // Padding to the digits left keeps leading zeros: 1'000'001 ns has frac 1 and 6 digits, giving
    // "1.000001ms".
    return fmt::format("{}.{:0{}}{}", whole, frac, digits, u.name);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace korva::duration_text
