// The statistics text: the human-readable summary of a timed run, built from the finished
// streams of the timing store (time_buffer/buffer) and written once after the run to the
// `--timing` file. The front end asks the timing manager for it
// (`TimeBufferManager::print_stats`), which calls `print_stats` here under the store's lock;
// `build` is that text without the file.
//
// Sections: a header (slots and clock method); aggregated figures over the streams of the
// stream slots, after the first `exclude_streams` of them (warm-up, taken slot by slot, not by
// finishing time); a per-task analysis with each task's spread over the workers that ran it;
// and the steps timed on the resolution threads' own slots, which warm-up exclusion does not
// touch. Durations are exact integer nanoseconds throughout; only the standard deviation of
// stream-slot lists goes through doubles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "time_buffer/buffer.hpp"

namespace korva::time_buffer::stats_text {

// Exact sums of durations, in nanoseconds.
using Nanos = unsigned __int128;

// Four decimals and a unit chosen by size before rounding: "s", "ms", "µs" (U+00B5 MICRO
// SIGN) or "ns" ("999.0000ns"); the fourth decimal is rounded half up from the exact
// fraction, carrying into the integer part ("1000.0000ms" for 999 999 950 ns).
std::string format_duration(Nanos nanos);

// One decimal from the exact double, ties to even: 1 of 16 is "6.2", 3 of 16 "18.8".
std::string format_percent(double percent);

// The whole text, every line ending in one line feed. Sums beyond 2^64 - 1 seconds are the
// fatal errors "overflow when adding durations" (a task's time on one worker) and "overflow
// in iter::sum over durations" (every other sum).
std::string build(const TimeBuffer& buffer, std::string_view file_name,
                  std::uint64_t exclude_streams);

// Builds the text, then creates (or empties) the file at `path` and writes it whole. A file
// that cannot be created or written is the fatal error "Unable to write file: <system
// error>" on the calling thread.
void print_stats(const TimeBuffer& buffer, std::string_view file_name, const std::string& path,
                 std::uint64_t exclude_streams);

}  // namespace korva::time_buffer::stats_text
