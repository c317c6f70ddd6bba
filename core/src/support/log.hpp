// The process-wide structured logger. Every event has a level, a target naming the module
// that logs it ("main", "korva_core::runtime::threading"), and named fields in declaration
// order; the field `message` holds the event's text. The front end installs the logger
// once at start-up (filter from `KORVA_LOG`, colour exactly when `--output` is "stdout");
// any thread may log afterwards. Before installation, and for events the filter rejects,
// logging costs two atomic loads and a level compare and formats nothing.
//
// Use:
//   log::info("main", "Strategy: {} (default)", strategy);
//   log::warn(kTarget, {{"slot", slot}, {"dropped", n}}, "packet dropped");
//   log::debug(kTarget, {{"core", core}, {"name", log::display(range)}}, "worker pinned");
//
// The pieces the installed logger is made of (`Filter`, `Formatter`, `Logger`) are public so
// that tests can build one with a fixed clock or aimed at a pipe.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korva::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A value written in its display form, without quotes (a "%value" field).
struct Display {
  std::string text;
};

template <class T>
Display display(const T& value) {
  return Display{fmt::format("{}", value)};
}

// One field value: a text (quoted and escaped in the line), a signed or unsigned integer,
// a truth value, a float, or a display form.
using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, bool, double, Display>;

struct Field {
  std::string_view name;
  Value value;

  template <class T>
  requires std::same_as < std::remove_cvref_t<T>,
  bool > Field(std::string_view n, T v) : name(n), value(static_cast<bool>(v)) {}

  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view n, T v)
      : name(n), value(static_cast<std::int64_t>(v)) {}

  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view n, T v)
      : name(n), value(static_cast<std::uint64_t>(v)) {}

  template <std::floating_point T>
  Field(std::string_view n, T v) : name(n), value(static_cast<double>(v)) {}

  // Texts are borrowed: the event is written before the full expression ends.
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, Display v) : name(n), value(std::move(v)) {}
};

// True when an event of this level and target passes the installed filter.
// Inline (defined below): every disabled event on a hot path pays only this.
inline bool enabled(Level level, std::string_view target) noexcept;

// Writes one event whose level and target have passed `enabled`. `message` (when present)
// is the event's first field, named "message"; `fields` follow in order.
void write_event(Level level, std::string_view target, std::optional<std::string_view> message,
                 std::span<const Field> fields) noexcept;

// Formats the message of an enabled event and writes the event. The message goes to a buffer
// of the calling thread that keeps its capacity, so an event allocates nothing once the
// thread has written a message as long: the runtime logs one INFO line per completed stream,
// and a new string per message was that stream's one allocation in steady state. A message
// formatted while another is (an argument's formatter that logs) uses a buffer of its own.
// What formatting throws goes to the caller.
void write_formatted(Level level, std::string_view target, std::span<const Field> fields,
                     fmt::string_view format, fmt::format_args args);

template <class... Args>
void event(Level level, std::string_view target, std::initializer_list<Field> fields,
           fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write_formatted(level, target, std::span<const Field>(fields.begin(), fields.size()),
                  fmt::string_view(format), fmt::make_format_args(args...));
}

inline void event(Level level, std::string_view target, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  write_event(level, target, std::nullopt, std::span<const Field>(fields.begin(), fields.size()));
}

#define KORVA_LOG_LEVEL_FUNCTIONS(fn, lvl)                                               \
  template <class... Args>                                                               \
  void fn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) { \
    event(lvl, target, {}, format, std::forward<Args>(args)...);                         \
  }                                                                                      \
  template <class... Args>                                                               \
  void fn(std::string_view target, std::initializer_list<Field> fields,                  \
          fmt::format_string<Args...> format, Args&&... args) {                          \
    event(lvl, target, fields, format, std::forward<Args>(args)...);                     \
  }                                                                                      \
  inline void fn(std::string_view target, std::initializer_list<Field> fields) {         \
    event(lvl, target, fields);                                                          \
  }

KORVA_LOG_LEVEL_FUNCTIONS(trace, Level::Trace)
KORVA_LOG_LEVEL_FUNCTIONS(debug, Level::Debug)
KORVA_LOG_LEVEL_FUNCTIONS(info, Level::Info)
KORVA_LOG_LEVEL_FUNCTIONS(warn, Level::Warn)
KORVA_LOG_LEVEL_FUNCTIONS(error, Level::Error)
#undef KORVA_LOG_LEVEL_FUNCTIONS

// Installs the process-wide logger: `default_level` applies unless `KORVA_LOG` holds a valid
// filter; `colour` switches the SGR codes on. A second installation is the fatal error
// "Unable to install global subscriber".
void install(Level default_level, bool colour);

// Name of the environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "KORVA_LOG";

// Which events pass: a list of directives, each a level name ("trace", "debug", "info",
// "warn", "error", "off"; any letter case) for every target, or "<target prefix>=<level>" for
// the targets that begin with that prefix. For an event the directive with the longest
// matching prefix decides (a plain level is the shortest); of two directives with the same
// prefix the later one holds. No matching directive: the event does not pass. Directives are
// separated by commas; blanks around a directive are ignored and so are empty directives, so
// a value of only blanks and commas passes nothing, as an empty one does.
class Filter {
 public:
  // The filter of `directives`, or nullopt when any one of them is invalid. An empty text
  // gives the filter that passes nothing.
  static std::optional<Filter> parse(std::string_view directives);

  // One directive: `level` and above, for every target.
  static Filter at_level(Level level) noexcept;

  // The filter `install` uses, from the filter variable's value (nullptr: not set). A value
  // with an invalid directive is ignored whole, silently, as an unset one is: the default
  // level then applies to every target.
  static Filter from_variable(const char* value, Level default_level);

  bool enabled(Level level, std::string_view target) const noexcept {
    // Checked first: with the usual filters (one level, a few targets at DEBUG) this one
    // compare rejects a disabled event.
    if (static_cast<std::uint8_t>(level) < lowest_) return false;
    for (const Directive& d : targeted_) {
      if (target.starts_with(d.target)) return static_cast<std::uint8_t>(level) >= d.threshold;
    }
    return static_cast<std::uint8_t>(level) >= fallback_;
  }

 private:
  static constexpr std::uint8_t kOff = 5;  // above every level
  struct Directive {
    std::string target;
    std::uint8_t threshold;
  };
  std::vector<Directive> targeted_;  // longest prefix first, one per prefix
  std::uint8_t fallback_ = kOff;     // the directive without a target
  std::uint8_t lowest_ = kOff;       // the lowest threshold of all directives
};

// Wall-clock time as a line's time stamp shows it.
struct WallTime {
  std::int64_t seconds = 0;        // since 1970-01-01T00:00:00Z
  std::uint32_t microseconds = 0;  // 0 to 999999
};

// Reads the wall clock; nullopt when the clock cannot be read ("<unknown time>").
using WallClock = std::optional<WallTime> (*)() noexcept;

// CLOCK_REALTIME.
std::optional<WallTime> system_wall_clock() noexcept;

// Lays out one event line:
//   2025-06-01T08:15:30.123456Z  INFO main: Strategy: multi-slot-batch (default)
// time stamp (UTC, microseconds), level five wide, target and ":", then the fields in order:
// `message` bare, others as name=value (texts quoted and escaped, numbers in decimal, truth
// values as true/false, display forms bare). ESC, BEL, BS, FF, DEL and the C1 controls in
// messages and display forms are escaped too, so an event cannot send terminal sequences;
// bytes that are not UTF-8 show as U+FFFD. With `colour`, pieces carry SGR codes.
class Formatter {
 public:
  explicit Formatter(bool colour, WallClock clock = &system_wall_clock) noexcept
      : colour_(colour), clock_(clock) {}

  // Appends the line, with its line end, to `out`.
  void format(std::string& out, Level level, std::string_view target,
              std::optional<std::string_view> message, std::span<const Field> fields) const;

 private:
  bool colour_;
  WallClock clock_;
};

// A filter, a formatter and an output descriptor. `write` formats the line in a buffer of the
// calling thread and writes it with one write under a lock, so lines of different threads
// never interleave. For descriptor 1 the lock is the lock of the `stdout` stream, whose
// pending bytes are flushed first, so log lines and other writes to standard output keep their
// order. A line that cannot be written is lost: a diagnostic naming the error goes to
// `diagnostic_fd` and the caller goes on. A broken pipe never raises SIGPIPE here, whatever
// the signal's disposition.
class Logger {
 public:
  Logger(Filter filter, Formatter formatter, int fd = 1, int diagnostic_fd = 2);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level, std::string_view target) const noexcept {
    return filter_.enabled(level, target);
  }
  void write(Level level, std::string_view target, std::optional<std::string_view> message,
             std::span<const Field> fields) noexcept;

 private:
  void write_line(std::string_view line) noexcept;
  void write_line_locked(std::string_view line) noexcept;

  Filter filter_;
  Formatter formatter_;
  int fd_;
  int diagnostic_fd_;
  bool guard_sigpipe_;  // SIGPIPE was not ignored when the logger was made
  std::mutex mutex_;    // for descriptors other than 1
};

namespace detail {

// The installed logger: written once, by `install` (a compare-exchange that publishes with
// release); read by every logging thread with acquire, so the logger's construction happens
// before any use of it. Never cleared: threads may log until the process ends.
inline std::atomic<Logger*> g_installed{nullptr};

// On while a `testing::Capture` lives; set and cleared under the capture's mutex, read
// relaxed: it only diverts events to the capture, whose list is reached under that mutex.
inline std::atomic<bool> g_capture_on{false};

}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
  if (detail::g_capture_on.load(std::memory_order_relaxed)) [[unlikely]]
    return true;
  const Logger* logger = detail::g_installed.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

namespace testing {

// One event as a capture saw it. Field values are kept in their written form without
// quoting or escaping: texts as they are, numbers in decimal, truth values as
// "true"/"false", display values as their display text.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;                                      // empty when the event has no message
  std::vector<std::pair<std::string, std::string>> fields;  // without the message

  // The value of the first field named `name`, if any.
  std::optional<std::string> field(std::string_view name) const;
};

// While alive, every event of every level and target goes to this capture (and to nothing
// else). Captures do not nest; one at a time per process.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events whose message equals `message`.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testing
}  // namespace korva::log
