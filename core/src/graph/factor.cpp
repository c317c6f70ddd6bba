/*
 * Turns a value or a named object into an unsigned 64-bit count. `Factor::resolve` comes here only
 * for names: to `fail_not_found` when the index has no entry, or to `resolve_object` once a
 * position is known. That one reads the first value of the object's list through `count_of`, and
 * every refusal ends in `fatal`.
 */
#include "graph/factor.hpp"

#include <optional>

#include "support/fatal.hpp"

namespace korva::factor {

std::optional<std::uint64_t> count_of(const CmTypes& value) noexcept {
  const auto non_negative = [](auto v) -> std::optional<std::uint64_t> {
    // The sign must be tested before the cast, which would turn -1 into 2^64 - 1.
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  };
  switch (value.kind()) {
    case Kind::I8:
      return non_negative(*value.as_i8());
    case Kind::I16:
      return non_negative(*value.as_i16());
    case Kind::I32:
      return non_negative(*value.as_i32());
    case Kind::I64:
      return non_negative(*value.as_i64());
    case Kind::I128:
      return non_negative(*value.as_i128());
    case Kind::U8:
      return *value.as_u8();
    case Kind::U16:
      return *value.as_u16();
    case Kind::U32:
      return *value.as_u32();
    case Kind::U64:
      return *value.as_u64();
    case Kind::Usize:
      return *value.as_usize();
    case Kind::U128:
      return static_cast<std::uint64_t>(*value.as_u128());
    default:
      return std::nullopt;  // Isize too, whatever its value
  }
}

void Factor::fail_not_found(std::string_view name) {
  fatal("Variable '{}' not found or does not contain a number", name);
}

std::uint64_t Factor::resolve_object(std::string_view name,
                                     std::span<const std::vector<CmTypes>> init_values,
                                     std::size_t position) {
  // Checked before the subscript, because `std::span` does not promise a bounds check of its own.
  if (position >= init_values.size()) {
    fatal("object index names position {} for '{}' but only {} value lists exist", position, name,
          init_values.size());
  }
  const std::vector<CmTypes>& values = init_values[position];
  // An object whose own count resolved to 0 has no first value.
  if (!values.empty()) {
    if (const auto count = count_of(values.front())) return *count;
  }
  // Reached both for an empty list and for a first value without a count.
  fatal("Variable '{}' found but does not contain a valid number", name);
}

}  // namespace korva::factor
