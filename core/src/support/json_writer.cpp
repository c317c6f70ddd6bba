/*
 * Turns a JSON tree into text by one recursive walk that appends to the caller's string, so what
 * it already held stays in front. The walk branches on the kind of each value, sends doubles and
 * texts through the same appenders that callers can use directly, and lays out containers itself.
 * Nesting depth travels as a parameter, so nothing is kept between calls.
 */
#include "support/json_writer.hpp"

#include <korva/types/debug_text.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>

namespace korva::json_writer {
namespace {

template <class Int>
void append_integer(std::string& out, Int value) {
  // The longest 64-bit values, such as 18446744073709551615 and -9223372036854775808, take 20
  // characters, so the conversion fits and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_indent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// The caller has already written the indent or key in front of the value. `depth` is the level of
// the line the value starts on: children go to `depth + 1`, the closing bracket back to `depth`.
void append_value(std::string& out, const nlohmann::json& value, int depth) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Type::number_float:
      append_double(out, value.get<double>());
      return;
    case Type::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Type::binary: {
      // Not produced by the reports; written as the array of its bytes.
      nlohmann::json bytes = nlohmann::json::array();
      for (std::uint8_t b : value.get_binary()) bytes.push_back(b);
      append_value(out, bytes, depth);
      return;
    }
    case Type::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const nlohmann::json& element : value) {
        if (!first) out += ",\n";
        first = false;
        append_indent(out, depth + 1);
        append_value(out, element, depth + 1);
      }
      out += '\n';
      append_indent(out, depth);
      out += ']';
      return;
    }
    case Type::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        append_indent(out, depth + 1);
        append_string(out, it.key());
        out += ": ";
        append_value(out, it.value(), depth + 1);
      }
      out += '\n';
      append_indent(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const debug_text::Shortest s = debug_text::shortest(value);
  // Taken from the flag, since `value < 0` would miss the sign of -0.0.
  if (s.negative) out += '-';
  const double magnitude = std::fabs(value);
  // Zero is excluded because it lies below 1e-5 and would otherwise take the exponent form. 1e-5
  // itself stays positional, 1e16 does not.
  debug_text::append_digits(out, s, magnitude != 0.0 && (magnitude < 1e-5 || magnitude >= 1e16));
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Where plain char is signed, 0xc3 would be negative, pass the `< 0x20` test and index kHex
    // out of range.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append(std::string& out, const nlohmann::json& value) { append_value(out, value, 0); }

}  // namespace korva::json_writer
