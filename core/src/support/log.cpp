#include "support/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "support/fatal.hpp"

namespace korva::log {
namespace {

// Provisional logger: level filter only, plain line. The full formatter replaces this.
struct Logger {
  Level level;
  bool colour;
};

std::atomic<const Logger*> g_logger{nullptr};

struct CaptureSlot {
  std::mutex mutex;
  std::vector<testing::CapturedEvent>* events = nullptr;
};
CaptureSlot g_capture;
std::atomic<bool> g_capture_on{false};

std::string value_text(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return std::string(v);
        } else if constexpr (std::is_same_v<T, Display>) {
          return v.text;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

}  // namespace

bool enabled(Level level, std::string_view) noexcept {
  if (g_capture_on.load(std::memory_order_relaxed)) return true;
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && level >= logger->level;
}

void write_event(Level level, std::string_view target, std::optional<std::string_view> message,
                 std::span<const Field> fields) noexcept {
  try {
    if (g_capture_on.load(std::memory_order_relaxed)) {
      testing::CapturedEvent captured{level, std::string(target),
                                      std::string(message.value_or("")), {}};
      for (const Field& f : fields) captured.fields.emplace_back(f.name, value_text(f.value));
      std::lock_guard lock(g_capture.mutex);
      if (g_capture.events != nullptr) g_capture.events->push_back(std::move(captured));
      return;
    }
    static constexpr const char* kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
    std::string line = fmt::format("{} {}:", kNames[static_cast<int>(level)], target);
    if (message) fmt::format_to(std::back_inserter(line), " {}", *message);
    for (const Field& f : fields) {
      fmt::format_to(std::back_inserter(line), " {}={}", f.name, value_text(f.value));
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  } catch (...) {
  }
}

void install(Level default_level, bool colour) {
  static Logger logger{default_level, colour};
  const Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, &logger)) {
    fatal("Unable to install global subscriber");
  }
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
