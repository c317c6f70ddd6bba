// The schema-driven record reader of the graph description file. Each record is described
// once as data, a `RecordSchema`: its name and its fields in declared order, each with its
// key, whether it may be absent, and a reader for the field's value kind chosen from the
// field's C++ type. One generic loop reads any record in its object form or its array form
// from a `json::Parser`, in text order, without building a value tree; json_structs defines
// the eleven schemas and is the only user.
//
// Value kinds by field type: std::string -> a string; std::uint64_t -> a count ("usize");
// factor::Factor -> a factor; std::vector<T> -> a list of T; a record type -> that record;
// std::optional<T> -> T or null (null leaves it empty).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "graph/factor.hpp"
#include "korva/types/json.hpp"

namespace korva::json_reader {

// Records and lists may nest this deep (the top-level record counts); opening one more
// fails with "recursion limit exceeded". Values of undeclared keys do not count: they are
// skipped on an explicit stack.
inline constexpr std::size_t kMaxDepth = 127;

// How a field may be absent. An optional field may be absent from the object form only; a
// defaulted one also from the end of the array form. The default is the value that the
// record's member initializer gives.
enum class Presence : std::uint8_t { kRequired, kOptional, kDefault };

class RecordReader;

using FieldReadFn = json::Result<void> (*)(RecordReader& reader, void* record);

struct FieldSchema {
  std::string_view key;
  Presence presence;
  FieldReadFn read;
};

struct RecordSchema {
  // The record's name as the messages show it: "struct <name>".
  std::string_view name;
  std::span<const FieldSchema> fields;
};

// A record type is one for which `record_schema(std::type_identity<T>)` is found by
// argument-dependent lookup.
template <class T>
concept Record = requires {
  { record_schema(std::type_identity<T>{}) } -> std::same_as<const RecordSchema&>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

class RecordReader {
 public:
  explicit RecordReader(std::string_view text) noexcept : parser_(text) {}

  json::Result<void> read(std::string& out);
  json::Result<void> read(std::uint64_t& out);
  json::Result<void> read(factor::Factor& out);

  template <class T>
  json::Result<void> read(std::optional<T>& out) {
    if (parser_.peek() == 'n') {
      if (auto null = parser_.parse_scalar(); !null)
        return std::unexpected(std::move(null.error()));
      out.reset();
      return {};
    }
    return read(out.emplace());
  }

  template <class T>
  json::Result<void> read(std::vector<T>& out) {
    auto more = begin_list();
    while (more && *more) {
      if (auto r = read(out.emplace_back()); !r) return r;
      more = parser_.next_element(false);
    }
    if (!more) return std::unexpected(std::move(more.error()));
    --depth_;
    return {};
  }

  template <Record T>
  json::Result<void> read(T& out) {
    return read_record(record_schema(std::type_identity<T>{}), &out);
  }

  json::Result<void> read_record(const RecordSchema& schema, void* record);

  // After the top-level record: only whitespace may follow.
  json::Result<void> finish() { return parser_.finish(); }
  json::Error locate(const json::Failure& failure) const { return parser_.locate(failure); }

 private:
  // At '[': enters the list and tells whether a first element follows. Anything else is a
  // wrong value kind.
  json::Result<bool> begin_list();
  json::Result<void> enter(std::size_t offset);
  json::Result<void> read_object(const RecordSchema& schema, void* record);
  json::Result<void> read_array(const RecordSchema& schema, void* record);
  // At a value of the wrong kind: reads it (its syntax faults come first) and gives
  // "invalid type: <found>, expected <expected>" at its first byte.
  json::Failure wrong_kind(std::string_view expected);

  json::Parser parser_;
  std::size_t depth_ = 0;
};

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using RecordType = R;
  using Type = T;
};

template <auto Member>
json::Result<void> read_member(RecordReader& reader, void* record) {
  using Traits = MemberOf<decltype(Member)>;
  return reader.read(static_cast<typename Traits::RecordType*>(record)->*Member);
}

template <auto Member>
constexpr FieldSchema required(std::string_view key) {
  return {key, Presence::kRequired, &read_member<Member>};
}

template <auto Member>
constexpr FieldSchema optional(std::string_view key) {
  static_assert(IsOptional<typename MemberOf<decltype(Member)>::Type>::value,
                "an optional field must be able to hold nothing");
  return {key, Presence::kOptional, &read_member<Member>};
}

template <auto Member>
constexpr FieldSchema defaulted(std::string_view key) {
  return {key, Presence::kDefault, &read_member<Member>};
}

}  // namespace korva::json_reader
