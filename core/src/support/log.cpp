#include "support/log.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>

#include "korva/types/unicode.hpp"
#include "korva/types/utf8.hpp"
#include "support/fatal.hpp"
#include "support/os_error.hpp"

namespace korva::log {
namespace {

// ---------------------------------------------------------------------------------------
// Levels

constexpr std::string_view kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColour[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                             "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::uint8_t kLevelOff = 5;

// Level names of the filter, in any letter case; "off" gives a threshold above every level.
std::optional<std::uint8_t> parse_threshold(std::string_view text) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (std::uint8_t i = 0; i < std::size(kNames); ++i) {
    const std::string_view name = kNames[i];
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      char c = text[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[k];
    }
    if (same) return i;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Targets are module paths ("korva_core::runtime::threading"); anything else in a directive
// is a typing error, and the whole variable is then ignored.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// UTF-8

// Bytes that are no UTF-8 are shown as U+FFFD, so every line is valid UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_hex_escape(std::string& out, char32_t c) {
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint32_t>(c), 16);
  out += "\\u{";
  out.append(buffer, end);
  out += '}';
}

// The escape of messages and display forms: the terminal-control characters ESC, BEL, BS, FF
// and DEL as "\x..", the C1 controls as "\u{..}"; everything else, line breaks and tabs
// included, unchanged.
void append_control_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the run of bytes that need no look.
    std::size_t run = i;
    while (run < text.size()) {
      const auto b = static_cast<unsigned char>(text[run]);
      if (b >= 0x80 || b == 0x1B || b == 0x07 || b == 0x08 || b == 0x0C || b == 0x7F) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
      out.append(escaped, 4);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = utf8::decode(text, i);
    if (c == utf8::kInvalid) {
      out += kReplacement;
    } else if (c <= 0x9F) {
      append_hex_escape(out, c);
    } else {
      out.append(text.data() + start, i - start);
    }
  }
}

// A text field value: quoted, with \" \\ \t \r \n \0, and \u{..} for every other character
// that is not printable. What this writes holds no control character, so the second escape
// would change nothing and is skipped.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size()) {
      const auto b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    const auto b = static_cast<unsigned char>(text[i]);
    switch (b) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    const std::size_t start = i;
    const char32_t c = utf8::decode(text, i);
    if (c == utf8::kInvalid) {
      out += kReplacement;
    } else if (!unicode::is_printable(c)) {
      append_hex_escape(out, c);
    } else {
      out.append(text.data() + start, i - start);
    }
  }
  out += '"';
}

// ---------------------------------------------------------------------------------------
// Numbers and time

template <class T>
void append_integer(std::string& out, T value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// Plain decimal: the shortest digits that read back to the same double, never an exponent;
// a whole value keeps ".0" so that it still reads as a float.
void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buffer[400];  // the longest fixed form of a double, 5e-324, has 327 characters
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out += text;
  if (text.find('.') == std::string_view::npos) out += ".0";
}

// Writes `value` as exactly `width` digits ending just before `end`.
void put_digits(char* end, std::uint32_t value, int width) {
  for (int k = 0; k < width; ++k) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "2025-06-01T08:15:30" of one second, kept per thread: lines of the same second (nearly all
// of them in a busy run) skip the calendar arithmetic. A whole line of three fields formats
// in 209 ns with it and 386 ns without (2 GHz core, bench_debug_trace).
struct SecondText {
  std::int64_t seconds = INT64_MIN;
  std::size_t size = 0;
  char text[40];
};
thread_local SecondText t_second;

// The date and time of `seconds` into `t`; false when it lies beyond what the calendar
// arithmetic below handles (about 10^13 years either way).
bool format_second(SecondText& t, std::int64_t seconds) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 50;
  if (seconds > kLimit || seconds < -kLimit) return false;
  std::int64_t days = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) second_of_day += 86400, days -= 1;

  // Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char* p = t.text;
  if (year < 0) *p++ = '-';
  // Four digits at least; outside 0 to 9999 the year is written in full, with its sign when
  // negative.
  const std::uint64_t magnitude =
      year < 0 ? static_cast<std::uint64_t>(-year) : static_cast<std::uint64_t>(year);
  if (magnitude <= 9999) {
    put_digits(p + 4, static_cast<std::uint32_t>(magnitude), 4);
    p += 4;
  } else {
    p = std::to_chars(p, t.text + sizeof t.text, magnitude).ptr;
  }
  char tail[15] = {'-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
  put_digits(tail + 3, month, 2);
  put_digits(tail + 6, day, 2);
  put_digits(tail + 9, static_cast<std::uint32_t>(second_of_day / 3600), 2);
  put_digits(tail + 12, static_cast<std::uint32_t>(second_of_day / 60 % 60), 2);
  put_digits(tail + 15, static_cast<std::uint32_t>(second_of_day % 60), 2);
  std::memcpy(p, tail, sizeof tail);
  t.size = static_cast<std::size_t>(p + sizeof tail - t.text);
  t.seconds = seconds;
  return true;
}

// 2025-06-01T08:15:30.123456Z; false when the time cannot be shown.
bool append_time(std::string& out, WallTime time) {
  if (time.microseconds > 999'999) return false;
  SecondText& second = t_second;
  if (second.seconds != time.seconds && !format_second(second, time.seconds)) return false;
  char fraction[8] = {'.', 0, 0, 0, 0, 0, 0, 'Z'};
  put_digits(fraction + 7, time.microseconds, 6);
  out.append(second.text, second.size);
  out.append(fraction, sizeof fraction);
  return true;
}

// A field's value as a capture keeps it: unquoted, unescaped.
std::string plain_text(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        std::string out;
        if constexpr (std::is_same_v<T, std::string_view>) {
          out = v;
        } else if constexpr (std::is_same_v<T, Display>) {
          out = v.text;
        } else if constexpr (std::is_same_v<T, bool>) {
          out = v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, v);
        } else {
          append_integer(out, v);
        }
        return out;
      },
      value);
}

// ---------------------------------------------------------------------------------------
// The installed logger

using detail::g_capture_on;
using detail::g_installed;

struct CaptureSlot {
  std::mutex mutex;
  std::vector<testing::CapturedEvent>* events = nullptr;
};
CaptureSlot g_capture;

// The line buffer of the logging thread, kept between events so formatting allocates only
// when a line is longer than any before it.
thread_local std::string t_line;

// The message buffer of the logging thread, kept the same way; `busy` while a message is
// formatted into it.
struct MessageBuffer {
  fmt::memory_buffer text;
  bool busy = false;
};
thread_local MessageBuffer t_message;

// Above this a buffer is given back after its event, so that one huge event does not pin its
// memory for the thread's life.
constexpr std::size_t kKeptCapacity = std::size_t{64} << 10;

}  // namespace

// ---------------------------------------------------------------------------------------
// Filter

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  std::map<std::string, std::uint8_t, std::less<>> targeted;
  while (true) {
    const std::size_t comma = directives.find(',');
    const std::string_view piece = trim(directives.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        const auto threshold = parse_threshold(piece);
        if (!threshold) return std::nullopt;
        filter.fallback_ = *threshold;
      } else {
        const std::string_view target = trim(piece.substr(0, eq));
        const auto threshold = parse_threshold(trim(piece.substr(eq + 1)));
        if (!threshold || !valid_target(target)) return std::nullopt;
        targeted.insert_or_assign(std::string(target), *threshold);
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  filter.lowest_ = filter.fallback_;
  for (auto& [target, threshold] : targeted) {
    filter.lowest_ = std::min(filter.lowest_, threshold);
    filter.targeted_.push_back(Directive{target, threshold});
  }
  std::stable_sort(
      filter.targeted_.begin(), filter.targeted_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Filter Filter::at_level(Level level) noexcept {
  Filter filter;
  filter.fallback_ = static_cast<std::uint8_t>(level);
  filter.lowest_ = filter.fallback_;
  return filter;
}

Filter Filter::from_variable(const char* value, Level default_level) {
  if (value != nullptr) {
    if (auto filter = parse(value)) return std::move(*filter);
  }
  return at_level(default_level);
}

// ---------------------------------------------------------------------------------------
// Formatter

std::optional<WallTime> system_wall_clock() noexcept {
  timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  return WallTime{now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec / 1000)};
}

void Formatter::format(std::string& out, Level level, std::string_view target,
                       std::optional<std::string_view> message,
                       std::span<const Field> fields) const {
  const auto styled_begin = [&](std::string_view sgr) {
    if (colour_) out += sgr;
  };
  const auto styled_end = [&] {
    if (colour_) out += kReset;
  };

  styled_begin(kDim);
  const std::optional<WallTime> now = clock_();
  if (!now || !append_time(out, *now)) out += "<unknown time>";
  styled_end();
  out += ' ';

  const auto level_index = static_cast<std::size_t>(level);
  styled_begin(kLevelColour[level_index]);
  out += kLevelText[level_index];
  styled_end();
  out += ' ';

  styled_begin(kDim);
  out += target;
  styled_end();
  styled_begin(kDim);
  out += ':';
  styled_end();
  out += ' ';

  bool first = true;
  if (message) {
    append_control_escaped(out, *message);
    first = false;
  }
  for (const Field& field : fields) {
    if (!first) out += ' ';
    first = false;
    const bool bare = field.name == "message";
    if (!bare) {
      styled_begin(kItalic);
      out += field.name;
      styled_end();
      styled_begin(kDim);
      out += '=';
      styled_end();
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view>) {
            if (bare)
              append_control_escaped(out, v);
            else
              append_quoted(out, v);
          } else if constexpr (std::is_same_v<T, Display>) {
            append_control_escaped(out, v.text);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            append_double(out, v);
          } else {
            append_integer(out, v);
          }
        },
        field.value);
  }
  out += '\n';
}

// ---------------------------------------------------------------------------------------
// Logger

Logger::Logger(Filter filter, Formatter formatter, int fd, int diagnostic_fd)
    : filter_(std::move(filter)), formatter_(formatter), fd_(fd), diagnostic_fd_(diagnostic_fd) {
  // Decided once: with SIGPIPE ignored (the front end ignores it first thing), a write to a
  // closed pipe just fails with EPIPE and no signal juggling is needed on every line.
  struct sigaction current;
  guard_sigpipe_ = ::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_IGN;
}

void Logger::write(Level level, std::string_view target, std::optional<std::string_view> message,
                   std::span<const Field> fields) noexcept {
  std::string& line = t_line;
  try {
    line.clear();
    formatter_.format(line, level, target, message, fields);
  } catch (...) {
    return;  // out of memory: the event is lost, the caller goes on
  }
  write_line(line);
  if (line.capacity() > kKeptCapacity) std::string().swap(line);
}

void Logger::write_line(std::string_view line) noexcept {
  if (fd_ == STDOUT_FILENO) {
    // The stream's own lock orders us with printf/puts of other threads, and what they left
    // in the stream's buffer goes out before our line.
    ::flockfile(stdout);
    ::fflush_unlocked(stdout);
    write_line_locked(line);
    ::funlockfile(stdout);
  } else {
    std::lock_guard lock(mutex_);
    write_line_locked(line);
  }
}

void Logger::write_line_locked(std::string_view line) noexcept {
  // With SIGPIPE not ignored, a write to a pipe without reader would end the process. Block
  // the signal in this thread for the write and take back the one the write raised, unless
  // one was pending already (then it is somebody else's and stays).
  sigset_t pipe_set;
  sigset_t previous_mask;
  bool already_pending = false;
  if (guard_sigpipe_) {
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &previous_mask);
    sigset_t pending;
    if (::sigpending(&pending) == 0) already_pending = sigismember(&pending, SIGPIPE) == 1;
  }

  int error = 0;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor inherited from our parent: wait as a blocking write would.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    error = n < 0 ? errno : EIO;
    break;
  }

  if (guard_sigpipe_) {
    if (error == EPIPE && !already_pending) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  }

  if (error != 0) {
    try {
      const std::string text = "korva: log line lost: " + os_error_text(error) + "\n";
      [[maybe_unused]] ssize_t n = ::write(diagnostic_fd_, text.data(), text.size());
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------------------------------
// Process-wide entry points

void write_event(Level level, std::string_view target, std::optional<std::string_view> message,
                 std::span<const Field> fields) noexcept {
  if (g_capture_on.load(std::memory_order_relaxed)) [[unlikely]] {
    try {
      testing::CapturedEvent captured{
          level, std::string(target), std::string(message.value_or("")), {}};
      for (const Field& f : fields) captured.fields.emplace_back(f.name, plain_text(f.value));
      std::lock_guard lock(g_capture.mutex);
      if (g_capture.events != nullptr) g_capture.events->push_back(std::move(captured));
    } catch (...) {
    }
    return;
  }
  if (Logger* logger = g_installed.load(std::memory_order_acquire)) {
    logger->write(level, target, message, fields);
  }
}

void write_formatted(Level level, std::string_view target, std::span<const Field> fields,
                     fmt::string_view format, fmt::format_args args) {
  MessageBuffer& own = t_message;
  if (own.busy) [[unlikely]] {
    fmt::memory_buffer nested;
    fmt::vformat_to(std::back_inserter(nested), format, args);
    write_event(level, target, std::string_view(nested.data(), nested.size()), fields);
    return;
  }
  own.busy = true;
  // Released on every way out: a formatter that throws leaves the buffer usable.
  struct Release {
    MessageBuffer& b;
    ~Release() {
      b.busy = false;
      if (b.text.capacity() > kKeptCapacity) b.text = fmt::memory_buffer();
    }
  } release{own};
  own.text.clear();
  fmt::vformat_to(std::back_inserter(own.text), format, args);
  write_event(level, target, std::string_view(own.text.data(), own.text.size()), fields);
}

void install(Level default_level, bool colour) {
  auto logger = std::make_unique<Logger>(
      Filter::from_variable(std::getenv(kFilterVariable), default_level), Formatter(colour));
  Logger* expected = nullptr;
  if (!g_installed.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    fatal("Unable to install global subscriber");
  }
  // Lives until the process ends: other threads may log up to the final _exit.
  logger.release();
}

namespace testing {

struct Capture::State {
  std::vector<CapturedEvent> events;
};

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

Capture::Capture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(g_capture.mutex);
  g_capture.events = &state_->events;
  g_capture_on.store(true, std::memory_order_relaxed);
}

Capture::~Capture() {
  std::lock_guard lock(g_capture.mutex);
  g_capture_on.store(false, std::memory_order_relaxed);
  g_capture.events = nullptr;
}

std::vector<CapturedEvent> Capture::events() const {
  std::lock_guard lock(g_capture.mutex);
  return state_->events;
}

std::vector<CapturedEvent> Capture::with_message(std::string_view message) const {
  std::vector<CapturedEvent> out;
  for (auto& e : events()) {
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(g_capture.mutex);
  state_->events.clear();
}

}  // namespace testing
}  // namespace korva::log
