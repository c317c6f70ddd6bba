// `RateLimit`: the budget of one repeated warning (a receiver's per-datagram warnings, one
// limit per socket and message). The first `burst` events are logged as they come; after that
// events are only counted, and the owner asks once in a while (`due`) whether a summary is due:
// at most one per `interval`, carrying the number of events since the last one logged. The
// owner also takes what is left (`take_rest`) when it ends, so no event goes uncounted.
//
// Owned and used by one thread: no atomics, no lock, no allocation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "support/clock.hpp"

namespace korva::rate_limit {

inline constexpr std::uint64_t kDefaultBurst = 10;
inline constexpr std::chrono::seconds kDefaultInterval{1};

class RateLimit {
 public:
  explicit RateLimit(std::uint64_t burst = kDefaultBurst,
                     clock::Duration interval = kDefaultInterval) noexcept
      : burst_(burst), interval_(interval) {}

  // One event at `now`: true when it is to be logged as it is, false when it is only counted.
  bool note(clock::TimePoint now) noexcept {
    if (logged_ < burst_) {
      ++logged_;
      last_logged_ = now;
      return true;
    }
    ++suppressed_;
    return false;
  }

  // True when events are counted but not yet reported (the owner reads the clock only then).
  bool pending() const noexcept { return suppressed_ != 0; }

  // The count for a summary when one is due at `now` (events counted, and at least
  // `interval` since the last event or summary logged); the count starts again from 0.
  std::optional<std::uint64_t> due(clock::TimePoint now) noexcept {
    if (suppressed_ == 0 || now - last_logged_ < interval_) return std::nullopt;
    last_logged_ = now;
    return take_rest();
  }

  // The events counted and not reported, whatever the time (the owner's end).
  std::uint64_t take_rest() noexcept {
    const std::uint64_t n = suppressed_;
    suppressed_ = 0;
    return n;
  }

 private:
  std::uint64_t burst_;
  clock::Duration interval_;
  std::uint64_t logged_ = 0;
  std::uint64_t suppressed_ = 0;
  clock::TimePoint last_logged_{};
};

}  // namespace korva::rate_limit
