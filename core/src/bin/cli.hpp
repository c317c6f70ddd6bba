// The command line of `main`: the 36 options, the help and version texts and the usage errors.
// One declaration table (cli.cpp) drives parsing, defaults, the help text and every error text,
// so the three can never disagree. Start-up calls `parse_or_exit` first, before the logger or
// the `--output` redirection exist, and then reads the returned `Args` field by field; tests
// call the pure `parse`, which needs no process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korva::cli {

inline constexpr std::string_view kCommandName = "korva-core";
inline constexpr std::string_view kVersion = "1.1.0";
inline constexpr std::string_view kAbout =
    "Low-latency streaming task-graph runtime for MIMO consumer-producer pipelines";

inline constexpr int kUsageExitStatus = 2;

// "size" options hold a machine word; the table stores them as 64-bit fields.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));

// The parsed command line, one field per option in option order. Every field is set by a
// successful parse (defaults come from the declaration table, not from these initialisers);
// it is filled once and never changed afterwards.
struct Args {
  std::string json;
  std::string dylib;
  std::size_t workers{};
  std::size_t core_offset{};
  std::size_t system_threads{};
  std::size_t receiver_threads{};
  std::uint64_t max_runtime{};
  std::string output;
  bool fifo{};
  bool custom{};
  bool inits{};
  bool debug{};
  std::size_t slots{};
  std::size_t max_streams{};
  std::optional<std::string> timing;
  std::optional<std::string> dump_state;
  bool record{};
  std::optional<std::size_t> record_stream;
  bool use_rdtsc{};
  std::size_t batching_size{};
  std::uint64_t batching_limit{};
  bool slot_priority{};
  bool coalesce_barriers{};
  bool inline_continuation{};
  bool no_fanout_bulk{};
  std::size_t exclude_streams{};
  std::optional<std::string> report;
  std::size_t batch_queue_capacity{};
  std::uint32_t spin_iterations{};
  std::size_t sched_flush_threshold{};
  std::size_t socket_recv_buf_bytes{};
  std::size_t recv_pool_size{};
  std::uint32_t spin_wait_spin_iters{};
  std::uint32_t spin_wait_yield_iters{};
  std::uint64_t spin_wait_park_ns{};
  std::string resolution_strategy;

  bool operator==(const Args&) const = default;
};

// What the process does instead of running: print `out` on standard output and `err` on
// standard error, then end with `exit_status` (0 for help and version, 2 for a usage error).
struct Outcome {
  int exit_status = 0;
  std::string out;
  std::string err;

  bool operator==(const Outcome&) const = default;
};

// Parses the argument list as the operating system passes it (bytes; the first names the
// program). Arguments are processed left to right, and help, version and the first usage
// error are acted on where they stand, so an error before `--help` wins over it.
std::expected<Args, Outcome> parse(std::span<const std::string_view> argv);

// The help text for a program named `program_name` (already reduced to its last path
// component, see `program_name`).
std::string help_text(std::string_view program_name);

// The name the texts use for the program: the last path component of `argv0`, or the command
// name when that is empty or not valid UTF-8.
std::string program_name(std::string_view argv0);

// Writes the outcome's texts (a failed write is ignored: the exit status stays what the
// outcome says) and ends the process with its exit status.
[[noreturn]] void finish(const Outcome& outcome) noexcept;

// The start-up entry: parses the process's arguments and returns them, or prints help,
// version or the usage error and ends the process. Logs nothing.
Args parse_or_exit(int argc, char** argv);

}  // namespace korva::cli
