/*
 * Turns an argument list into a filled `Args` or into an `Outcome`, the texts and exit status that
 * replace the run. `parse` walks the arguments once, looks option names up in the `kOptions` table
 * and lets `store` write the text through the row's member pointer. After the walk it reports
 * missing required options and then fills the defaults through the same `store`. Help and version
 * travel in the error channel too, with status 0. `parse_or_exit` wraps this for the real process
 * and hands an `Outcome` to `finish`, which writes the texts and ends the process.
 */
#include "bin/cli.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "korva/types/utf8.hpp"
#include "support/fatal.hpp"

namespace korva::cli {
namespace {

// The field an option fills. Its type decides how the value is read: text as it stands, a
// 64-bit field as an unsigned decimal, a 32-bit field as a signed decimal checked against the
// field's range, a truth value as a flag that takes no value.
using FieldRef =
    std::variant<std::string Args::*, std::uint64_t Args::*, std::uint32_t Args::*, bool Args::*,
                 std::optional<std::string> Args::*, std::optional<std::uint64_t> Args::*>;

struct OptionDecl {
  std::string_view name;        // long name without the leading "--"
  std::string_view value_name;  // empty exactly for flags
  // Kept as text because the help prints it as it stands and `parse` reads it through the same
  // `store` as typed input. A number field with no default would not be reported when left out; it
  // would keep the zero from `Args`.
  std::optional<std::string_view> default_text;
  std::string_view help;
  FieldRef field;

  constexpr bool is_flag() const { return std::holds_alternative<bool Args::*>(field); }
  // A plain text field without a default has no value to fall back on.
  constexpr bool is_required() const {
    // An absent optional text is a valid state, so those rows are not required. With the present
    // table this holds for `json` and `dylib`; `output` is plain text too but has the default
    // "stdout".
    return std::holds_alternative<std::string Args::*>(field) && !default_text.has_value();
  }
};

using std::nullopt;

// Declaration order is the order of the help entries and of the fields of `Args`.
constexpr std::array kOptions = {
    OptionDecl{"json", "FILE", nullopt, "", &Args::json},
    OptionDecl{"dylib", "FILE", nullopt, "", &Args::dylib},
    OptionDecl{"workers", "CORES", "1", "", &Args::workers},
    OptionDecl{"core-offset", "CORE_OFFSET", "1", "", &Args::core_offset},
    OptionDecl{"system-threads", "SYSTEM_THREADS", "1",
               "Number of threads for resolution operation", &Args::system_threads},
    OptionDecl{"receiver-threads", "RECEIVER_THREADS", "1", "Number of UDP receiver threads",
               &Args::receiver_threads},
    OptionDecl{"max-runtime", "MAX_RUNTIME", "0", "", &Args::max_runtime},
    OptionDecl{"output", "FILE", "stdout", "", &Args::output},
    OptionDecl{"fifo", "", nullopt, "Enable fifo scheduler", &Args::fifo},
    OptionDecl{"custom", "", nullopt, "Enable custom lock-free priority scheduler", &Args::custom},
    OptionDecl{"inits", "", nullopt, "Print Initializations to stdout", &Args::inits},
    OptionDecl{"debug", "", nullopt, "Enable Debug Printing", &Args::debug},
    OptionDecl{"slots", "SLOTS", "1", "", &Args::slots},
    OptionDecl{"max-streams", "MAX_STREAMS", "1", "", &Args::max_streams},
    OptionDecl{"timing", "FILE", nullopt, "Enable timing", &Args::timing},
    OptionDecl{"dump-state", "FILE", nullopt,
               "Write a runtime state snapshot (JSON) to FILE at shutdown; on Unix, SIGUSR1 "
               "additionally writes numbered snapshots (FILE.1, FILE.2, ...) while the run is "
               "live \u2014 useful for diagnosing wedged runs",
               &Args::dump_state},
    OptionDecl{"record", "", nullopt, "Enable scheduler recording", &Args::record},
    OptionDecl{"record-stream", "STREAM_ID", nullopt,
               "Record only a specific stream (memory optimization)", &Args::record_stream},
    OptionDecl{"use-rdtsc", "", nullopt, "Use rdtsc for timing", &Args::use_rdtsc},
    OptionDecl{"batching-size", "BATCHING_SIZE", "1",
               "Number of completed tasks to batch before processing", &Args::batching_size},
    OptionDecl{"batching-limit", "BATCHING_LIMIT", "10",
               "Maximum time to wait for batch in microseconds", &Args::batching_limit},
    OptionDecl{"slot-priority", "", nullopt,
               "Enable slot-priority processing (process slots sequentially with automatic "
               "round-robin for better cache locality)",
               &Args::slot_priority},
    OptionDecl{"coalesce-barriers", "", nullopt,
               "Coalesce barrier fan-outs into bulk tasks (min(N, workers) tasks instead of N). "
               "Only enable for fine-grained workloads where per-task compute << spawn overhead "
               "(e.g. wavefront). Disabled by default to avoid serialising coarse-grained tasks "
               "(MIMO, PageRank).",
               &Args::coalesce_barriers},
    OptionDecl{"inline-continuation", "", nullopt,
               "Reserve one ready successor for inline execution on the completing worker "
               "thread instead of spawning via the scheduler. Eliminates scheduler round-trip "
               "for chain-dominant graphs (factor=1 chains). Disabled by default; must NOT "
               "enable for coarse-grained workloads (MIMO) where serialising a successor "
               "increases latency.",
               &Args::inline_continuation},
    OptionDecl{"no-fanout-bulk", "", nullopt,
               "Disable 1:1 fanout-bulk dispatch (Upgrade 5). Produces bit-identical output to "
               "the per-cell path. Use for correctness verification.",
               &Args::no_fanout_bulk},
    OptionDecl{"exclude-streams", "EXCLUDE_STREAMS", "0",
               "Number of initial streams to exclude from timing statistics (for steady-state "
               "measurement)",
               &Args::exclude_streams},
    OptionDecl{"report", "FILE", nullopt, "Write JSON performance report to FILE", &Args::report},
    OptionDecl{"batch-queue-capacity", "N", "65536",
               "Capacity of the lock-free task-completion ring-buffer",
               &Args::batch_queue_capacity},
    OptionDecl{"spin-iterations", "N", "32",
               "Spin iterations before blocking recv in resolution threads",
               &Args::spin_iterations},
    OptionDecl{"sched-flush-threshold", "N", "32",
               "Flush accumulated successors to workers every N items during batch processing",
               &Args::sched_flush_threshold},
    OptionDecl{"socket-recv-buf-bytes", "BYTES", "16777216",
               "UDP socket kernel receive buffer size in bytes", &Args::socket_recv_buf_bytes},
    OptionDecl{"recv-pool-size", "N", "1024",
               "Pre-allocated packet buffer pool size per receiver thread", &Args::recv_pool_size},
    OptionDecl{"spin-wait-spin-iters", "N", "64",
               "spin_wait: number of busy-spin iterations, each with the processor's spin-wait "
               "hint, before the wait switches to yielding the thread",
               &Args::spin_wait_spin_iters},
    OptionDecl{"spin-wait-yield-iters", "N", "256",
               "spin_wait: number of thread yields before the wait switches to parking the "
               "thread with a timeout",
               &Args::spin_wait_yield_iters},
    OptionDecl{"spin-wait-park-ns", "NS", "100", "spin_wait: parking timeout in nanoseconds",
               &Args::spin_wait_park_ns},
    OptionDecl{"resolution-strategy", "STRATEGY", "multi-slot-batch",
               "Resolution strategy to use. Available: multi-slot-batch",
               &Args::resolution_strategy},
};
// The count is tied to the fields of `Args` by hand: a new option needs a row, a member and a new
// number here. `parse` sizes its array of seen options from the table itself.
static_assert(kOptions.size() == 36);

// A flag with a default would be switched on whenever it is left out, since `store` sets a flag to
// true whatever the text says. A value option without a value name would show as "--x <>" in
// messages.
constexpr bool table_is_consistent() {
  for (const OptionDecl& o : kOptions) {
    if (o.is_flag() != o.value_name.empty()) return false;
    if (o.is_flag() && o.default_text.has_value()) return false;
  }
  return true;
}
static_assert(table_is_consistent(), "flags take no value name and no default");

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";
constexpr std::string_view kHelpIndent = "          ";

// ---- reading values -------------------------------------------------------------------------

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits are taken left to right and the first fault ends the reading, so "99...9x" is too
// large and "x99...9" has an invalid digit.
std::expected<std::uint64_t, std::string_view> read_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmpty);
  std::string_view digits = text;
  // One leading plus is allowed. A minus is left in place and fails as a digit, so "-0" is refused
  // here although `read_signed` takes it.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(kInvalidDigit);
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(kInvalidDigit);
    // Both steps can overflow. "18446744073709551616" passes the multiplication with
    // 18446744073709551610 and fails on adding 6, while twenty nines already fail when
    // 9999999999999999999 is multiplied by 10.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return std::unexpected(kTooLarge);
    }
  }
  return value;
}

// Serves the 32-bit fields: reading into 64 signed bits lets a negative or slightly too large
// number be read first and then named in the range error.
std::expected<std::int64_t, std::string_view> read_signed(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmpty);
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(kInvalidDigit);
  }
  // Negative numbers accumulate downwards so that the smallest value is reachable.
  std::int64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(kInvalidDigit);
    const int digit = c - '0';
    // For "-9223372036854775808" the value reaches -9223372036854775800 and then loses 8, which
    // just fits; one more would overflow. The sign also picks the error text.
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value)
                  : __builtin_add_overflow(value, digit, &value))) {
      return std::unexpected(negative ? kTooSmall : kTooLarge);
    }
  }
  return value;
}

// Refuses in two stages with different texts. "4294967296" fits 64 bits and gives "4294967296 is
// not in 0..=4294967295", whereas "9223372036854775808" already fails in `read_signed` as too
// large. The range error prints the number as read, without a plus sign or leading zeros.
std::expected<std::uint32_t, std::string> read_u32(std::string_view text) {
  auto wide = read_signed(text);
  if (!wide) return std::unexpected(std::string(wide.error()));
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (*wide < 0 || *wide > kMax) {
    return std::unexpected(fmt::format("{} is not in 0..={}", *wide, kMax));
  }
  return static_cast<std::uint32_t>(*wide);
}

// Joins several lambdas into one callable for std::visit; the using declaration puts their call
// operators into one overload set. std::visit must accept each alternative, so a new type in
// `FieldRef` without a matching lambda in `store` does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Stores `text` into the option's field; the error is the reason the value was refused.
std::expected<void, std::string> store(Args& args, const OptionDecl& option,
                                       std::string_view text) {
  return std::visit(
      Overloaded{
          [&](std::string Args::*f) -> std::expected<void, std::string> {
            args.*f = std::string(text);
            return {};
          },
          [&](std::optional<std::string> Args::*f) -> std::expected<void, std::string> {
            // An empty text still makes the optional present, which keeps "--timing=" distinct
            // from leaving the option out.
            args.*f = std::string(text);
            return {};
          },
          [&](std::uint64_t Args::*f) -> std::expected<void, std::string> {
            auto v = read_unsigned(text);
            if (!v) return std::unexpected(std::string(v.error()));
            args.*f = *v;
            return {};
          },
          [&](std::optional<std::uint64_t> Args::*f) -> std::expected<void, std::string> {
            auto v = read_unsigned(text);
            if (!v) return std::unexpected(std::string(v.error()));
            args.*f = *v;
            return {};
          },
          [&](std::uint32_t Args::*f) -> std::expected<void, std::string> {
            auto v = read_u32(text);
            if (!v) return std::unexpected(std::move(v.error()));
            args.*f = *v;
            return {};
          },
          [&](bool Args::*f) -> std::expected<void, std::string> {
            // The text is ignored; this branch cannot fail, which `parse` relies on when it drops
            // the result.
            args.*f = true;
            return {};
          },
      },
      option.field);
}

// ---- texts ----------------------------------------------------------------------------------

// "--workers <CORES>", or "--fifo" for a flag.
std::string display(const OptionDecl& option) {
  if (option.is_flag()) return fmt::format("--{}", option.name);
  return fmt::format("--{} <{}>", option.name, option.value_name);
}

std::string usage_line(std::string_view program) {
  std::string line = fmt::format("Usage: {} [OPTIONS]", program);
  for (const OptionDecl& o : kOptions) {
    if (o.is_required()) fmt::format_to(std::back_inserter(line), " {}", display(o));
  }
  return line;
}

// `message` comes without the "error: " prefix and without a final newline. `parse` leaves the
// usage line out when a known option's value is missing or unreadable, and asks for it with the
// other faults.
Outcome usage_error(std::string_view program, std::string_view message, bool with_usage) {
  std::string err = fmt::format("error: {}\n", message);
  if (with_usage) fmt::format_to(std::back_inserter(err), "\n{}\n", usage_line(program));
  err += "\nFor more information, try '--help'.\n";
  return Outcome{kUsageExitStatus, {}, std::move(err)};
}

// Optimal string alignment distance: a swapped pair of letters ("--wokrers") counts once.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::size_t> d((n + 1) * (m + 1));
  // Cell (i, j) of this flat table holds the distance between the first i bytes of `a` and the
  // first j bytes of `b`. Row 0 and column 0 stand for an empty prefix, where the distance is the
  // other prefix's length.
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t best = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // For "dlyib" against "dylib" this applies at i = 3, j = 3: cell (1, 1) holds 0, so the swap
      // costs 1 where two replacements would cost 2. Testing i and j first keeps the indexes from
      // wrapping below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        best = std::min(best, at(i - 2, j - 2) + 1);
      }
      at(i, j) = best;
    }
  }
  return at(n, m);
}

// The declared long name closest to `name`, when at most half of that name's letters would
// have to change: "--work" finds "--workers", "--x" finds nothing.
std::optional<std::string_view> similar_name(std::string_view name) {
  if (name.empty()) return nullopt;
  std::optional<std::string_view> best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  auto consider = [&](std::string_view candidate) {
    const std::size_t distance = edit_distance(name, candidate);
    // The bound uses the candidate's length: "work" is 3 edits from "workers", and 6 <= 7 passes.
    // The strict comparison keeps the earlier candidate on a tie, so table order decides.
    if (2 * distance <= candidate.size() && distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  };
  for (const OptionDecl& o : kOptions) consider(o.name);
  consider("help");
  consider("version");
  return best;
}

Outcome unexpected_argument(std::string_view program, std::string_view shown,
                            std::optional<std::string_view> long_name) {
  std::string message = fmt::format("unexpected argument '{}' found", shown);
  if (long_name) {
    if (auto tip = similar_name(*long_name)) {
      fmt::format_to(std::back_inserter(message), "\n\n  tip: a similar argument exists: '--{}'",
                     *tip);
    }
  }
  return usage_error(program, message, true);
}

Outcome flag_with_value(std::string_view program, std::string_view flag, std::string_view value) {
  return usage_error(
      program,
      fmt::format("unexpected value '{}' for '--{}' found; no more were expected", value, flag),
      true);
}

// A separate argument of two or more characters that begins with "-" is an option, never the
// value of the option before it; such values must be attached with "=".
bool looks_like_option(std::string_view arg) { return arg.size() >= 2 && arg.front() == '-'; }

// Matches whole names, with case counted and no abbreviations. The pointer must lead into
// `kOptions`, because `parse` computes the row number from it.
const OptionDecl* find_option(std::string_view name) {
  for (const OptionDecl& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    // A write may take just part of the text, so the loop goes on with the rest. It may also be
    // interrupted by a signal before writing anything, in which case it is repeated.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed pipe or a full disk does not change the exit status
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string program_name(std::string_view argv0) {
  while (!argv0.empty() && argv0.back() == '/') argv0.remove_suffix(1);
  if (const auto slash = argv0.rfind('/'); slash != std::string_view::npos) {
    argv0.remove_prefix(slash + 1);
  }
  // The check covers just the last component, so malformed bytes in a directory name do not
  // matter. "/" has been stripped to nothing by now and takes the command name.
  if (argv0.empty() || !utf8::is_valid(argv0)) return std::string(kCommandName);
  return std::string(argv0);
}

std::string help_text(std::string_view program) {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kAbout, usage_line(program));
  auto it = std::back_inserter(out);
  for (const OptionDecl& o : kOptions) {
    fmt::format_to(it, "      {}\n{}{}", display(o), kHelpIndent, o.help);
    if (o.default_text) {
      fmt::format_to(it, "{}[default: {}]", o.help.empty() ? "" : " ", *o.default_text);
    }
    out += '\n';
  }
  fmt::format_to(it, "  -h, --help\n{}Print help\n", kHelpIndent);
  fmt::format_to(it, "  -V, --version\n{}Print version\n", kHelpIndent);
  return out;
}

// The order of the three stages decides which fault is reported: the walk over the arguments, the
// check for required options, the defaults. Faults in the walk return at once, so a bad value is
// reported before a missing `--json`.
std::expected<Args, Outcome> parse(std::span<const std::string_view> argv) {
  const std::string program = program_name(argv.empty() ? std::string_view{} : argv.front());
  Args args;
  // Runs parallel to `kOptions`. It is kept apart from `args` because a field's content cannot
  // tell whether it was given: "--json=" stores an empty text and still counts.
  std::array<bool, kOptions.size()> given{};

  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    // Comes first because the later messages quote the argument.
    if (!utf8::is_valid(arg)) return std::unexpected(usage_error(program, kInvalidUtf8, true));
    if (arg == "-h" || arg == "--help") return std::unexpected(Outcome{0, help_text(program), {}});
    if (arg == "-V" || arg == "--version") {
      return std::unexpected(Outcome{0, fmt::format("{} {}\n", kCommandName, kVersion), {}});
    }
    // Catches words, short forms, a lone "-" and also "--", which has no special meaning as an end
    // of options.
    if (arg.size() <= 2 || !arg.starts_with("--")) {
      return std::unexpected(unexpected_argument(program, arg, nullopt));
    }

    const std::string_view body = arg.substr(2);
    // The first equals sign splits, so "--output=a=b=c" has the value "a=b=c". Without one, substr
    // takes the whole body as the name.
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> attached;
    if (eq != std::string_view::npos) attached = body.substr(eq + 1);

    // The bare forms were handled above, so here they carry a value.
    if (name == "help" || name == "version") {
      return std::unexpected(flag_with_value(program, name, *attached));
    }
    const OptionDecl* option = find_option(name);
    if (option == nullptr) {
      return std::unexpected(unexpected_argument(program, fmt::format("--{}", name), name));
    }
    // Tested before the value is looked at, so a second "--workers=abc" is reported as a repeat.
    bool& seen = given[static_cast<std::size_t>(option - kOptions.data())];
    if (seen) {
      return std::unexpected(usage_error(
          program, fmt::format("the argument '{}' cannot be used multiple times", display(*option)),
          true));
    }
    seen = true;

    if (option->is_flag()) {
      if (attached) return std::unexpected(flag_with_value(program, name, *attached));
      static_cast<void>(store(args, *option, {}));
      continue;
    }
    std::string_view value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < argv.size() && !looks_like_option(argv[i + 1])) {
      // Consumes the next argument, which the loop will not visit, so its encoding has to be
      // checked here.
      value = argv[++i];
      if (!utf8::is_valid(value)) return std::unexpected(usage_error(program, kInvalidUtf8, true));
    } else {
      return std::unexpected(usage_error(
          program,
          fmt::format("a value is required for '{}' but none was supplied", display(*option)),
          false));
    }
    if (auto stored = store(args, *option, value); !stored) {
      return std::unexpected(usage_error(
          program,
          fmt::format("invalid value '{}' for '{}': {}", value, display(*option), stored.error()),
          false));
    }
  }

  std::string missing;
  for (std::size_t k = 0; k < kOptions.size(); ++k) {
    if (kOptions[k].is_required() && !given[k]) {
      fmt::format_to(std::back_inserter(missing), "\n  {}", display(kOptions[k]));
    }
  }
  if (!missing.empty()) {
    return std::unexpected(usage_error(
        program, fmt::format("the following required arguments were not provided:{}", missing),
        true));
  }

  // Runs last and skips options that were given, so a default cannot overwrite typed input.
  for (std::size_t k = 0; k < kOptions.size(); ++k) {
    if (given[k] || !kOptions[k].default_text) continue;
    if (auto stored = store(args, kOptions[k], *kOptions[k].default_text); !stored) {
      // A default that cannot be read is a mistake in the table and not in the user's input, hence
      // no usage error. It shows up in runs that leave the option out.
      fatal("default '{}' of '--{}' cannot be read: {}", *kOptions[k].default_text,
            kOptions[k].name, stored.error());
    }
  }
  return args;
}

void finish(const Outcome& outcome) noexcept {
  // Text still buffered by stdio has to go out first, because `write_all` writes straight to the
  // descriptor and would overtake it.
  std::fflush(stdout);
  write_all(STDOUT_FILENO, outcome.out);
  write_all(STDERR_FILENO, outcome.err);
  exit_process(outcome.exit_status);
}

Args parse_or_exit(int argc, char** argv) {
  std::vector<std::string_view> list;
  // A negative `argc` turned into an unsigned size would ask for an enormous reservation.
  list.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  // The views point into `argv`; that is enough, since `parse` copies what it keeps. The loop also
  // stops at a null pointer, from which no view may be built.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) list.emplace_back(argv[i]);
  auto parsed = parse(list);
  if (!parsed) finish(parsed.error());
  return std::move(*parsed);
}

}  // namespace korva::cli
