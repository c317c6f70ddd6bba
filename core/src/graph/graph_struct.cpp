/*
 * Converts condition operators to and from their text, and holds the two slow exits of the inline
 * `find_pred_index`: the fatal error for a zero factor and the 128-bit remainder for sums outside
 * 64 bits.
 */
#include "graph/graph_struct.hpp"

#include "support/fatal.hpp"

namespace korva::graph_struct {

std::optional<ConditionOp> parse_condition_op(std::string_view text) noexcept {
  if (text == "Eq") return ConditionOp::Eq;
  if (text == "Neq") return ConditionOp::Neq;
  if (text == "Gt") return ConditionOp::Gt;
  if (text == "Lt") return ConditionOp::Lt;
  return std::nullopt;
}

std::string_view condition_op_text(ConditionOp op) noexcept {
  switch (op) {
    case ConditionOp::Eq:
      return "Eq";
    case ConditionOp::Neq:
      return "Neq";
    case ConditionOp::Gt:
      return "Gt";
    case ConditionOp::Lt:
      return "Lt";
  }
  return "?";
}

std::string_view socket_type_debug(SocketType type) noexcept {
  switch (type) {
    case SocketType::Udp:
      return "Udp";
  }
  return "?";
}

namespace detail {

void zero_predecessor_factor() {
  fatal(std::string("Predecessor factor is 0 - check your graph configuration"));
}

// `factor` must be nonzero, or the remainder divides by zero; `find_pred_index` checks that before
// it calls here.
std::uint64_t find_pred_index_wide(std::uint64_t index, std::int64_t offset,
                                   std::uint64_t factor) noexcept {
  // |index + offset| < 2^65 and factor < 2^64: both fit 128 bits with room to spare.
  const Int128 sum = static_cast<Int128>(index) + offset;
  Int128 rest = sum % static_cast<Int128>(factor);
  // `%` takes the sign of the dividend: index 2, offset -7, factor 4 gives -5 % 4 = -1, and adding
  // 4 yields 3.
  if (rest < 0) rest += static_cast<Int128>(factor);
  return static_cast<std::uint64_t>(rest);
}

}  // namespace detail
}  // namespace korva::graph_struct
