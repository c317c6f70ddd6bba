// The process-wide structured logger. Every event has a level, a target naming the module
// that logs it ("main", "korva_core::runtime::threading"), and named fields in declaration
// order; the field `message` holds the event's text. The front end installs the logger
// once at start-up (filter from `KORVA_LOG`, colour exactly when `--output` is "stdout");
// any thread may log afterwards. Before installation, and for events the filter rejects,
// logging costs one atomic load and a filter check and formats nothing.
//
// Use:
//   log::info("main", "Strategy: {} (default)", strategy);
//   log::warn(kTarget, {{"slot", slot}, {"dropped", n}}, "packet dropped");
//   log::debug(kTarget, {{"core", core}, {"name", log::display(range)}}, "worker pinned");
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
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
    requires std::same_as<std::remove_cvref_t<T>, bool>
  Field(std::string_view n, T v) : name(n), value(static_cast<bool>(v)) {}

  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view n, T v) : name(n), value(static_cast<std::int64_t>(v)) {}

  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), value(static_cast<std::uint64_t>(v)) {}

  template <std::floating_point T>
  Field(std::string_view n, T v) : name(n), value(static_cast<double>(v)) {}

  // Texts are borrowed: the event is written before the full expression ends.
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, Display v) : name(n), value(std::move(v)) {}
};

// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one event whose level and target have passed `enabled`. `message` (when present)
// is the event's first field, named "message"; `fields` follow in order.
void write_event(Level level, std::string_view target, std::optional<std::string_view> message,
                 std::span<const Field> fields) noexcept;

template <class... Args>
void event(Level level, std::string_view target, std::initializer_list<Field> fields,
           fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  write_event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline void event(Level level, std::string_view target, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  write_event(level, target, std::nullopt, std::span<const Field>(fields.begin(), fields.size()));
}

#define KORVA_LOG_LEVEL_FUNCTIONS(fn, lvl)                                                     \
  template <class... Args>                                                                     \
  void fn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {       \
    event(lvl, target, {}, format, std::forward<Args>(args)...);                               \
  }                                                                                            \
  template <class... Args>                                                                     \
  void fn(std::string_view target, std::initializer_list<Field> fields,                        \
          fmt::format_string<Args...> format, Args&&... args) {                                \
    event(lvl, target, fields, format, std::forward<Args>(args)...);                           \
  }                                                                                            \
  inline void fn(std::string_view target, std::initializer_list<Field> fields) {               \
    event(lvl, target, fields);                                                                \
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

namespace testing {

// One event as a capture saw it. Field values are kept in their written form without
// quoting or escaping: texts as they are, numbers in decimal, truth values as
// "true"/"false", display values as their display text.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;  // empty when the event has no message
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
