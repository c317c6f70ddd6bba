/*
 * Fills C++ records straight from JSON text. read_record picks the object or array form by the
 * first byte, and both forms call the field readers of the schema, which come back into the read
 * overloads for nested values. All of them share one parser position and one nesting depth, so
 * each must consume exactly its own value. The first failure is passed up unchanged, and fields
 * read before it keep their new values.
 */
#include "graph/json_reader.hpp"

#include <fmt/format.h>

#include <cstring>

namespace korva::json_reader {
namespace {

constexpr std::string_view kUntaggedFactor =
    "data did not match any variant of untagged enum Factor";

// An empty key matches nothing; that test also keeps the first-byte reads and `size() - 1` in
// range.
inline bool same_key(std::string_view declared, std::string_view key) noexcept {
  return declared.size() == key.size() && !key.empty() && declared[0] == key[0] &&
         std::memcmp(declared.data() + 1, key.data() + 1, key.size() - 1) == 0;
}

}  // namespace

json::Failure RecordReader::wrong_kind(std::string_view expected) {
  parser_.peek();
  // Taken before the scalar is consumed, so the message points at the start of the value and not
  // past it.
  const std::size_t at = parser_.offset();
  auto found = parser_.parse_scalar();
  if (!found) return std::move(found.error());
  return parser_.fail_at(
      at, fmt::format("invalid type: {}, expected {}", json::found_text(*found), expected));
}

json::Result<void> RecordReader::enter(std::size_t offset) {
  // The caller stands at the opening bracket. The 127th open level still passes with depth_ at
  // 126; the next one fails before its bracket is consumed. Each success needs one matching
  // decrement: read_record does its own, and the vector overload of read does it for lists.
  if (depth_ >= kMaxDepth) {
    return std::unexpected(parser_.fail_at(offset, json::Fault::kRecursionLimitExceeded));
  }
  parser_.bump();
  ++depth_;
  return {};
}

json::Result<void> RecordReader::read(std::string& out) {
  if (parser_.peek() != '"') return std::unexpected(wrong_kind("a string"));
  auto text = parser_.parse_string();
  if (!text) return std::unexpected(std::move(text.error()));
  out.assign(*text);
  return {};
}

json::Result<void> RecordReader::read(std::uint64_t& out) {
  parser_.peek();
  const std::size_t at = parser_.offset();
  auto found = parser_.parse_scalar();
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->kind == json::Scalar::Kind::kNumber) {
    if (found->number.kind == json::Number::Kind::kUnsigned) {
      out = found->number.u;
      return {};
    }
    // A signed integer has the right type but a value outside the range, hence "invalid value";
    // other numbers and other kinds fall through to "invalid type".
    if (found->number.kind == json::Number::Kind::kSigned) {
      return std::unexpected(parser_.fail_at(
          at, fmt::format("invalid value: {}, expected usize", json::found_text(*found))));
    }
  }
  return std::unexpected(parser_.fail_at(
      at, fmt::format("invalid type: {}, expected usize", json::found_text(*found))));
}

json::Result<void> RecordReader::read(factor::Factor& out) {
  // The whole value is read before its kind is judged, so a syntax fault anywhere inside it
  // is reported as that fault.
  const int c = parser_.peek();
  const std::size_t at = parser_.offset();
  if (c == '[' || c == '{') {
    // Only the levels still free are allowed, so this nesting counts toward the common limit,
    // unlike that under an undeclared key. At depth_ 3 that leaves 124. enter keeps depth_ at or
    // below kMaxDepth, so the subtraction cannot wrap.
    if (auto r = parser_.skip_value(kMaxDepth - depth_); !r) return r;
    return std::unexpected(parser_.fail_at(at, std::string(kUntaggedFactor)));
  }
  auto found = parser_.parse_scalar();
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->kind == json::Scalar::Kind::kNumber &&
      found->number.kind == json::Number::Kind::kUnsigned) {
    out = factor::Factor::number(found->number.u);
    return {};
  }
  if (found->kind == json::Scalar::Kind::kString) {
    out = factor::Factor::name(std::string(found->string));
    return {};
  }
  return std::unexpected(parser_.fail_at(at, std::string(kUntaggedFactor)));
}

json::Result<bool> RecordReader::begin_list() {
  if (parser_.peek() != '[') return std::unexpected(wrong_kind("a sequence"));
  // The level stays open on return, even for an empty list; the vector overload of read closes it
  // after the last element.
  if (auto r = enter(parser_.offset()); !r) return std::unexpected(std::move(r.error()));
  return parser_.next_element(true);
}

// `record` must point to the type the schema was written for, because the field readers cast it
// back without a check.
json::Result<void> RecordReader::read_record(const RecordSchema& schema, void* record) {
  const int c = parser_.peek();
  if (c != '{' && c != '[') {
    return std::unexpected(wrong_kind(fmt::format("struct {}", schema.name)));
  }
  if (auto r = enter(parser_.offset()); !r) return r;
  auto result = c == '{' ? read_object(schema, record) : read_array(schema, record);
  --depth_;
  return result;
}

json::Result<void> RecordReader::read_object(const RecordSchema& schema, void* record) {
  const auto fields = schema.fields;
  // One bit per declared field, so a schema can have at most 64 fields. With fields a, b, c and a
  // text giving c then a, `seen` becomes 4 | 1 = 5, and the clear bit 2 shows that b is missing.
  std::uint64_t seen = 0;
  for (bool first = true;; first = false) {
    auto more = parser_.next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = parser_.parse_string();
    if (!key) return std::unexpected(std::move(key.error()));
    const std::size_t closing_quote = parser_.offset() - 1;
    // Keys of one record mostly differ in length or first byte; testing those first keeps
    // memcmp calls for the one key that matches (memcmp was 5% of a 10 MB read).
    std::size_t index = 0;
    while (index < fields.size() && !same_key(fields[index].key, *key)) ++index;
    if (index == fields.size()) {
      // An undeclared key: its value must be well-formed and is dropped, however deep.
      if (auto r = parser_.parse_colon(); !r) return r;
      if (auto r = parser_.skip_value(); !r) return r;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // Tested before the value is read, so a repeated key never overwrites the first value.
    // Undeclared keys have no bit and may repeat.
    if (seen & bit) {
      return std::unexpected(
          parser_.fail_at(closing_quote, fmt::format("duplicate field `{}`", fields[index].key)));
    }
    seen |= bit;
    if (auto r = parser_.parse_colon(); !r) return r;
    if (auto r = fields[index].read(*this, record); !r) return r;
  }
  const std::size_t closing_brace = parser_.offset() - 1;
  // Walks the declared order, so with several fields missing the first declared one is named.
  // Absent optional and defaulted fields are left untouched.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::kRequired && !(seen & (std::uint64_t{1} << i))) {
      return std::unexpected(
          parser_.fail_at(closing_brace, fmt::format("missing field `{}`", fields[i].key)));
    }
  }
  return {};
}

json::Result<void> RecordReader::read_array(const RecordSchema& schema, void* record) {
  const auto fields = schema.fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto more = parser_.next_element(i == 0);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      const std::size_t closing_bracket = parser_.offset() - 1;
      // The reported length is the index of the first field that may not be left out here. If two
      // elements are given, field 2 is defaulted and field 3 required, the message says 3.
      // Optional fields count as missing in this form.
      for (std::size_t j = i; j < fields.size(); ++j) {
        if (fields[j].presence != Presence::kDefault) {
          return std::unexpected(parser_.fail_at(
              closing_bracket, fmt::format("invalid length {}, expected struct {} with {} elements",
                                           j, schema.name, fields.size())));
        }
      }
      return {};
    }
    if (auto r = fields[i].read(*this, record); !r) return r;
  }
  // All fields are filled, so only the closing bracket is accepted; the branches below just choose
  // which fault describes what was found instead.
  int c = parser_.peek();
  if (c == ']') {
    parser_.bump();
    return {};
  }
  if (c != ',') {
    return std::unexpected(parser_.fail_here(c == json::Parser::kEnd
                                                 ? json::Fault::kEofWhileParsingList
                                                 : json::Fault::kExpectedListCommaOrEnd));
  }
  // Looks past the comma to tell a trailing comma, a cut-off text and a surplus element apart.
  parser_.bump();
  c = parser_.peek();
  if (c == ']') return std::unexpected(parser_.fail_here(json::Fault::kTrailingComma));
  if (c == json::Parser::kEnd)
    return std::unexpected(parser_.fail_here(json::Fault::kEofWhileParsingValue));
  return std::unexpected(parser_.fail_here(json::Fault::kTrailingCharacters));
}

}  // namespace korva::json_reader
