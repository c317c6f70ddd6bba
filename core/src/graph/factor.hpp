// A count of the graph description file as written: a number, or the name of an
// initialisation object (or "$workers") whose first value holds the number. The file reader
// (json_structs) produces factors; graph loading and node parsing resolve each one once to
// an unsigned 64-bit count, so nothing after loading sees a `Factor`.
//
// The class wraps the two alternatives; `resolve` turns one into its count against the
// loader's initialisation values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korva/types/cm_types.hpp"

namespace korva::factor {

// The count a value stands for: a non-negative integer of the fixed widths or Usize, and a
// 128-bit integer by its low 64 bits (a count that large is the file's own choice); nothing
// for a negative value or any other kind (Isize too, whatever its value).
std::optional<std::uint64_t> count_of(const CmTypes& value) noexcept;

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

  // The count this factor stands for. `init_values` holds the value lists of the
  // initialisation objects by position; `object_index` maps an object name to its position
  // (any map with find/end whose mapped value converts to std::size_t), with the reserved
  // "$index" at 0 and "$workers" at 1; `workers` is the worker count the system runs with.
  // "$workers" is the worker count unless the file defines an object of that name. A name
  // that is not in the index, or whose object's first value is not a non-negative integer
  // of an accepted kind, is a fatal error (korva::fatal).
  template <class ObjectIndex>
  std::uint64_t resolve(std::span<const std::vector<CmTypes>> init_values,
                        const ObjectIndex& object_index, std::uint64_t workers) const {
    if (is_number()) return as_number();
    const std::string& name = as_name();
    const auto found = object_index.find(name);
    if (found == object_index.end()) {
      if (name == kWorkersName) return workers;
      fail_not_found(name);
    }
    const auto position = static_cast<std::size_t>(found->second);
    if (position == kWorkersPosition && name == kWorkersName) return workers;
    return resolve_object(name, init_values, position);
  }

  static constexpr std::string_view kWorkersName = "$workers";
  // Position of the reserved "$workers" entry; a file object of that name comes later.
  static constexpr std::size_t kWorkersPosition = 1;

 private:
  [[noreturn]] static void fail_not_found(std::string_view name);
  // The count held by the first value of the object at `position`.
  static std::uint64_t resolve_object(std::string_view name,
                                      std::span<const std::vector<CmTypes>> init_values,
                                      std::size_t position);

  using Alternatives = std::variant<std::uint64_t, std::string>;
  explicit Factor(Alternatives value) : value_(std::move(value)) {}

  Alternatives value_;
};

}  // namespace korva::factor
