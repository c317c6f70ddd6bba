// The timing store and its time stamps.
//
// `TimeStamp` is a stamp of one of the two clock methods (`TimingMethod`), both read from the
// system's one clock (support/clock): `Instant` keeps the time point itself, `Rdtsc` the whole
// nanoseconds since the process-wide `monotonic_epoch()`. The runtime takes its own stamps
// and measures task durations with them before it sends them to the timing manager.
//
// `TimeBuffer` keeps, per slot, the start stamp of the stream open on it, the task times of
// that stream by task name, and one `SlotStats` record per stream the slot has finished. It
// has no synchronisation of its own: the timing controller (time_buffer/manager) is the only
// thread that changes it, and the statistics text and the JSON report read it, all under the
// manager's one mutex.
//
// Slots 0 .. stream_slots() - 1 hold the runtime's streams and keep every task-time entry,
// because the reports need every sample. The last `system_threads` slots belong to the
// resolution threads, which time their steps on every loop iteration into one slot that is
// closed only at the end of the run; keeping every entry there would grow the store at loop
// speed (a few hundred MB per minute). Those slots keep, per task name, the count, exact sum,
// exact sum of squares, minimum and maximum (`TaskSummary`) instead, which is everything the
// statistics text reads of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/clock.hpp"

namespace korva::time_buffer {

using Duration = clock::Duration;

// All ones: work that ran on no worker thread (the runtime's own steps).
inline constexpr std::uint64_t kNoWorker = ~std::uint64_t{0};

enum class TimingMethod : std::uint8_t { Instant, Rdtsc };

inline constexpr TimingMethod timing_method(bool use_rdtsc) noexcept {
  return use_rdtsc ? TimingMethod::Rdtsc : TimingMethod::Instant;
}

// "Instant" or "RDTSC", as the statistics text shows the method.
std::string_view timing_method_label(TimingMethod method) noexcept;

// The process-wide epoch of `Rdtsc` stamps: the clock's reading at the first call, in any
// thread, and the same value for every later call. The front end calls it at start-up when
// the run uses `Rdtsc`, so that no stamp of the run predates it.
//
// Ordering: one atomic word, unset until the first caller's compare-exchange installs its
// reading; racing first callers lose the exchange and adopt the winner's value. The word is
// the whole state (nothing else is published with it), so acquire/release is not needed for
// correctness; the acquire load costs the same as relaxed on x86 and keeps the intent clear.
// Once set, a call is one load and a compare.
clock::TimePoint monotonic_epoch() noexcept;

class TimeStamp {
 public:
  // A stamp of `method`, taken now. `Rdtsc`: nanoseconds from the epoch to the reading (the
  // epoch is set here when still unset), 0 should the reading precede the epoch.
  static TimeStamp now(TimingMethod method) noexcept;

  static TimeStamp instant(clock::TimePoint point) noexcept {
    return TimeStamp(point.time_since_epoch().count(), TimingMethod::Instant);
  }
  static TimeStamp rdtsc(std::uint64_t nanos_since_epoch) noexcept {
    return TimeStamp(static_cast<std::int64_t>(nanos_since_epoch), TimingMethod::Rdtsc);
  }

  // The time from `earlier` to this stamp; zero when `earlier` is in fact the later one. Two
  // stamps of different methods are the fatal error "Cannot mix Instant and Rdtsc timing
  // methods".
  Duration duration_since(const TimeStamp& earlier) const;

  TimingMethod method() const noexcept { return method_; }
  clock::TimePoint instant_point() const noexcept { return clock::TimePoint(Duration(value_)); }
  std::uint64_t rdtsc_nanos() const noexcept { return static_cast<std::uint64_t>(value_); }

  friend bool operator==(const TimeStamp&, const TimeStamp&) = default;

 private:
  TimeStamp(std::int64_t value, TimingMethod method) noexcept : value_(value), method_(method) {}

  // Instant: nanoseconds of the clock's own count; Rdtsc: the nanosecond count from the
  // epoch, kept in the same word (readings stay far below 2^63 ns, 292 years of uptime).
  std::int64_t value_;
  TimingMethod method_;
};

// One timed piece of work: where it ran (a worker number, or kNoWorker) and how long it took.
struct TaskTime {
  std::uint64_t worker = 0;
  Duration duration{};

  friend bool operator==(const TaskTime&, const TaskTime&) = default;
};

// Task maps look names up by string_view, so the controller finds an existing name without
// building a string. The hash reads the name eight bytes at a time: the controller hashes
// one name per request, and the library's byte-wise string hash was its largest cost (8% of
// the controller at 6 M requests/s).
struct TaskNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept;
};

// Task name to its entries, in arrival order.
using TaskTimes =
    std::unordered_map<std::string, std::vector<TaskTime>, TaskNameHash, std::equal_to<>>;

// The figures of one task name on a resolution-thread slot, exact for every count the run can
// reach: the sum of squares is kept in 192 bits, enough for any list whose sum stays below the
// statistics text's limit of 2^64 seconds. Durations are never negative (`duration_since`
// clamps at zero).
class TaskSummary {
 public:
  void add(Duration duration) noexcept;
  void merge(const TaskSummary& other) noexcept;

  std::uint64_t count() const noexcept { return count_; }
  unsigned __int128 sum_nanos() const noexcept { return sum_; }
  Duration min() const noexcept { return Duration(count_ == 0 ? 0 : min_); }
  Duration max() const noexcept { return Duration(count_ == 0 ? 0 : max_); }

  // What the statistics text computes from the full list: the mean truncated to whole
  // nanoseconds; the population standard deviation around that truncated mean, truncated.
  // From the exact sums, so it may differ from a float sum taken in list order by the
  // rounding of that sum (below 1 ns). Both are zero for an empty summary.
  Duration mean() const noexcept;
  Duration std_dev() const noexcept;

  friend bool operator==(const TaskSummary&, const TaskSummary&) = default;

 private:
  std::uint64_t count_ = 0;
  unsigned __int128 sum_ = 0;
  unsigned __int128 sum_sq_low_ = 0;  // sum of squares = sum_sq_high_ * 2^128 + sum_sq_low_
  std::uint64_t sum_sq_high_ = 0;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
};

using TaskSummaries = std::unordered_map<std::string, TaskSummary, TaskNameHash, std::equal_to<>>;

// The record of one finished stream of a slot; an independent copy wherever it is handed out.
struct SlotStats {
  std::uint64_t slot = 0;
  std::uint64_t stream_seq = 0;  // streams the slot had finished before this one
  TaskTimes task_times;          // stream slots: every entry of the stream
  TaskSummaries task_summaries;  // resolution-thread slots: the figures, in place of entries
  Duration duration{};           // end stamp minus start stamp
};

class TimeBuffer {
 public:
  // Every slot idle with an empty task map and an empty history. The runtime passes at least
  // one stream slot (num_slots > system_threads).
  TimeBuffer(std::uint64_t num_slots, std::uint64_t system_threads, bool use_rdtsc);

  // Adds one entry under `task_name`; no open start is needed: times that arrive while the
  // slot is idle belong to its next stream. A name is copied only the first time a slot's
  // period sees it. Slot out of range: fatal error "Slot ID {} out of bounds (max: {})".
  void add_task_time(std::uint64_t slot, std::string_view task_name, std::uint64_t worker,
                     Duration duration);

  // Opens (or re-opens, replacing the stamp) the slot's stream; the task map is untouched.
  void start_slot_processing_with_time(std::uint64_t slot, TimeStamp stamp);

  // Closes the slot's stream: the record goes to the slot's history and a copy is returned;
  // the slot becomes idle with an empty task map that keeps its buckets. Fatal error "Slot
  // {} processing was never started or was already finished" for an idle slot.
  SlotStats finish_slot_processing_with_time(std::uint64_t slot, TimeStamp end);
  // The same finish without handing back a copy of the record (it goes to the history only).
  void close_slot_with_time(std::uint64_t slot, TimeStamp end);

  std::uint64_t num_slots() const noexcept { return num_slots_; }
  std::uint64_t system_threads() const noexcept { return system_threads_; }
  bool use_rdtsc() const noexcept { return use_rdtsc_; }
  TimingMethod method() const noexcept { return timing_method(use_rdtsc_); }
  // num_slots - system_threads, or 0 when there are no more slots than system threads.
  std::uint64_t stream_slots() const noexcept { return stream_slots_; }
  // True for the resolution-thread slots, whose records carry `task_summaries`.
  bool is_summarised(std::uint64_t slot) const noexcept { return slot >= stream_slots_; }

  // The finished streams of every slot, oldest first.
  const std::vector<std::vector<SlotStats>>& slot_history() const noexcept { return slot_history_; }

  // The open state of one slot (bound-checked like the slot operations).
  const std::optional<TimeStamp>& slot_start(std::uint64_t slot) const;
  const TaskTimes& slot_tasks(std::uint64_t slot) const;
  const TaskSummaries& slot_summaries(std::uint64_t slot) const;

 private:
  void check_slot(std::uint64_t slot) const;

  std::vector<std::optional<TimeStamp>> slot_start_;
  std::vector<TaskTimes> slot_tasks_;          // used by stream slots
  std::vector<TaskSummaries> slot_summaries_;  // used by resolution-thread slots
  std::vector<std::vector<SlotStats>> slot_history_;
  std::uint64_t num_slots_;
  std::uint64_t system_threads_;
  std::uint64_t stream_slots_;
  bool use_rdtsc_;
};

}  // namespace korva::time_buffer
