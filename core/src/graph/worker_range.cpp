/*
 * Turns `use_workers` text into a worker count or a half-open index range, and gives both forms
 * their printed text and hash. `WorkerRangeSpec::parse` trims the text, tries it as a count and
 * hands anything with a dash to `WorkerRange::parse`, whose refusal it passes on unchanged. Bounds
 * are inclusive in text and in `display`, while the stored end is exclusive, so parsing adds one
 * and display takes it off again.
 */
#include "graph/worker_range.hpp"

#include <fmt/format.h>

#include <limits>

#include "korva/types/text.hpp"

namespace korva::worker_range {
namespace {

CustomError error(std::string message) { return CustomError(std::move(message)); }

// Each step can be undone, so two different inputs keep different 64-bit results; 0 stays 0.
std::uint64_t mix(std::uint64_t x) noexcept {
  // splitmix64 finaliser: neighbouring ranges land in unrelated buckets.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

std::expected<WorkerRange, CustomError> WorkerRange::parse(std::string_view text) {
  std::size_t dash = text.find('-');
  // Exactly one dash is allowed, so a minus sign counts as the separator: "-5" splits into an
  // empty start and "5", and is refused for its start.
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) {
    return std::unexpected(
        error(fmt::format("Invalid range format: '{}'. Expected 'start-end'", text)));
  }
  std::string_view first = text.substr(0, dash);
  std::string_view second = text.substr(dash + 1);
  std::optional<std::uint64_t> start =
      text::parse_decimal<std::uint64_t>(text::trim_white_space(first));
  if (!start) {
    return std::unexpected(
        error(fmt::format("Invalid start value '{}' in range '{}'", first, text)));
  }
  std::optional<std::uint64_t> end =
      text::parse_decimal<std::uint64_t>(text::trim_white_space(second));
  // The last index 2^64 - 1 has no exclusive end that fits in 64 bits.
  if (!end || *end == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(
        error(fmt::format("Invalid end value '{}' in range '{}'", second, text)));
  }
  // Equal bounds pass and name one worker: "3-3" becomes {3, 4}.
  if (*start > *end) {
    return std::unexpected(
        error(fmt::format("Invalid range '{}': start {} > end {}", text, *start, *end)));
  }
  // The addition cannot wrap, because the largest 64-bit end was refused above.
  return WorkerRange{*start, *end + 1};
}

std::string WorkerRange::display() const {
  // Must come before the subtraction below: for {0, 0}, `end - 1` would wrap to the largest 64-bit
  // number.
  if (empty()) return "[empty]";
  return fmt::format("{}-{}", start, end - 1);
}

std::string WorkerRange::debug(bool alternate) const {
  if (alternate) return fmt::format("WorkerRange {{\n    start: {},\n    end: {},\n}}", start, end);
  return fmt::format("WorkerRange {{ start: {}, end: {} }}", start, end);
}

std::expected<WorkerRangeSpec, CustomError> WorkerRangeSpec::parse(std::string_view text) {
  std::string_view t = text::trim_white_space(text);
  // A number too large for 64 bits does not parse as a count. Having no dash either, it ends at
  // the general format error.
  if (std::optional<std::uint64_t> count = text::parse_decimal<std::uint64_t>(t)) {
    if (*count == 0) return std::unexpected(error("Worker count must be > 0"));
    return of_count(*count);
  }
  if (t.find('-') != std::string_view::npos) {
    auto range = WorkerRange::parse(t);
    if (!range) return std::unexpected(std::move(range.error()));
    return of_range(*range);
  }
  return std::unexpected(error(fmt::format(
      "Invalid use_workers format '{}'. Expected count (e.g., '4') or range (e.g., '0-7')", t)));
}

std::optional<std::uint64_t> WorkerRangeSpec::count() const noexcept {
  if (const Count* c = std::get_if<Count>(&value_)) return c->workers;
  return std::nullopt;
}

std::string WorkerRangeSpec::display() const {
  if (const WorkerRange* r = range()) return fmt::format("workers {}", r->display());
  return fmt::format("{} workers", std::get<Count>(value_).workers);
}

std::string WorkerRangeSpec::debug(bool alternate) const {
  if (const WorkerRange* r = range()) {
    if (!alternate) return fmt::format("Range({})", r->debug());
    // The nested form is spelled out here because the text from `WorkerRange::debug(true)` is
    // indented for the outermost level.
    return fmt::format(
        "Range(\n    WorkerRange {{\n        start: {},\n        end: {},\n    }},\n)", r->start,
        r->end);
  }
  std::uint64_t workers = std::get<Count>(value_).workers;
  if (alternate) return fmt::format("Count(\n    {},\n)", workers);
  return fmt::format("Count({})", workers);
}

}  // namespace korva::worker_range

std::size_t std::hash<korva::worker_range::WorkerRange>::operator()(
    const korva::worker_range::WorkerRange& range) const noexcept {
  using korva::worker_range::mix;
  // Mixing the end before combining makes the order of the bounds count; a plain XOR would give
  // {1, 2} and {2, 1} the same hash. The added constant keeps an end of 0 from mixing to 0.
  return static_cast<std::size_t>(mix(range.start ^ mix(range.end + 0x9E3779B97F4A7C15ULL)));
}

std::size_t std::hash<korva::worker_range::WorkerRangeSpec>::operator()(
    const korva::worker_range::WorkerRangeSpec& spec) const noexcept {
  using korva::worker_range::mix;
  if (const auto* range = spec.range()) {
    // The constant sets a range spec's hash apart from that of the bare range. Equality, not the
    // hash, is what keeps counts and ranges distinct.
    return std::hash<korva::worker_range::WorkerRange>{}(*range) ^ 0x5851F42D4C957F2DULL;
  }
  // A spec that is not a range holds a count, so the optional is engaged here.
  return static_cast<std::size_t>(mix(*spec.count()));
}
