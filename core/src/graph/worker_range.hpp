// Worker sets of a node's `use_workers` text: a number of workers ("4") or an explicit,
// inclusive range of worker indexes ("0-7", stored with an exclusive end). Node parsing
// parses the text once per node; the front end gathers the distinct specs in a hash set;
// the worker affinity groups and the custom scheduler's builder turn ranges into groups.
//
// Parsing never logs and never ends the process: a refusal is a `CustomError` whose text
// quotes the offending text, for the caller to wrap with its own context.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korva/types/error.hpp"

namespace korva::worker_range {

// A half-open range [start, end) of worker indexes. A range whose end is not greater than
// its start holds no worker; the parser never produces one.
struct WorkerRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  // Parses "start-end" (both bounds included, white space around each bound allowed).
  static std::expected<WorkerRange, CustomError> parse(std::string_view text);

  bool empty() const noexcept { return end <= start; }
  // Number of workers in the range (0 when empty).
  std::uint64_t size() const noexcept { return empty() ? 0 : end - start; }
  bool contains(std::uint64_t worker) const noexcept { return worker >= start && worker < end; }

  // "[empty]", or the first and last index joined by "-": "0-7".
  std::string display() const;
  // "WorkerRange { start: 0, end: 8 }"; the alternate form prints one field per line.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const WorkerRange&, const WorkerRange&) = default;
  // Ascending by start, then end: the order in which worker groups are numbered.
  friend auto operator<=>(const WorkerRange&, const WorkerRange&) = default;
};

// A node's worker set: a count of workers not tied to particular indexes, or exactly the
// workers of a range. Two specs are equal when they are the same alternative with the same
// numbers.
class WorkerRangeSpec {
 public:
  struct Count {
    std::uint64_t workers = 1;  // at least 1 when parsed
    friend bool operator==(const Count&, const Count&) = default;
  };
  using Value = std::variant<Count, WorkerRange>;

  static WorkerRangeSpec of_count(std::uint64_t workers) noexcept {
    return WorkerRangeSpec(Count{workers});
  }
  static WorkerRangeSpec of_range(WorkerRange range) noexcept { return WorkerRangeSpec(range); }

  // Parses a `use_workers` text: trimmed of Unicode white space, then a count ("4", "+4")
  // or a range ("0-7").
  static std::expected<WorkerRangeSpec, CustomError> parse(std::string_view text);

  bool is_count() const noexcept { return std::holds_alternative<Count>(value_); }
  bool is_range() const noexcept { return std::holds_alternative<WorkerRange>(value_); }
  // The count of a `Count` spec, nothing for a range.
  std::optional<std::uint64_t> count() const noexcept;
  // The range of a `Range` spec, null for a count.
  const WorkerRange* range() const noexcept { return std::get_if<WorkerRange>(&value_); }
  const Value& value() const noexcept { return value_; }

  // "4 workers" or "workers 0-7".
  std::string display() const;
  // "Count(4)" or "Range(WorkerRange { start: 0, end: 8 })".
  std::string debug(bool alternate = false) const;

  friend bool operator==(const WorkerRangeSpec&, const WorkerRangeSpec&) = default;

 private:
  explicit WorkerRangeSpec(Value value) noexcept : value_(value) {}
  Value value_;
};

}  // namespace korva::worker_range

template <>
struct std::hash<korva::worker_range::WorkerRange> {
  std::size_t operator()(const korva::worker_range::WorkerRange& range) const noexcept;
};

template <>
struct std::hash<korva::worker_range::WorkerRangeSpec> {
  std::size_t operator()(const korva::worker_range::WorkerRangeSpec& spec) const noexcept;
};

// "{}" prints the display form ("workers 0-7"), as log::display and messages use it.
template <>
struct fmt::formatter<korva::worker_range::WorkerRange> : fmt::formatter<std::string_view> {
  auto format(const korva::worker_range::WorkerRange& range, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(range.display(), ctx);
  }
};

template <>
struct fmt::formatter<korva::worker_range::WorkerRangeSpec> : fmt::formatter<std::string_view> {
  auto format(const korva::worker_range::WorkerRangeSpec& spec, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(spec.display(), ctx);
  }
};
