// A count of the graph description file as written: a number, or the name of an
// initialisation object (or "$workers") whose first value holds the number. The file reader
// (json_structs) produces factors; graph loading and node parsing resolve each one once to
// an unsigned 64-bit count, so nothing after loading sees a `Factor`.
//
// The class wraps the two alternatives so that their resolution against the loader's
// initialisation values can be added here as a member beside the reading rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korva::factor {

class Factor {
 public:
  // The number alternative, tried first when reading.
  static Factor number(std::uint64_t value) {
    return Factor(Alternatives(std::in_place_index<0>, value));
  }
  // The name alternative: taken as written, no trimming, no case folding, no check.
  static Factor name(std::string value) {
    return Factor(Alternatives(std::in_place_index<1>, std::move(value)));
  }

  Factor() = default;  // the number 0

  bool is_number() const noexcept { return value_.index() == 0; }
  bool is_name() const noexcept { return value_.index() == 1; }
  // Valid only for the alternative that the factor holds.
  std::uint64_t as_number() const { return std::get<0>(value_); }
  const std::string& as_name() const { return std::get<1>(value_); }

  friend bool operator==(const Factor&, const Factor&) = default;

 private:
  using Alternatives = std::variant<std::uint64_t, std::string>;
  explicit Factor(Alternatives value) : value_(std::move(value)) {}

  Alternatives value_;
};

}  // namespace korva::factor
