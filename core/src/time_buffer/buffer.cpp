/*
 * Records how long tasks and whole slots take, and reduces durations to exact integer sums from
 * which mean and deviation are derived. A slot is opened with a start stamp, gathers task
 * durations either one by one or as running summaries, and is closed with an end stamp, which
 * moves what it gathered into its history and leaves it ready to be started again. The sums of
 * squares need more than 128 bits, so small 192-bit helpers carry them. Stamps of the Rdtsc kind
 * count from one epoch shared by the process.
 */
#include "time_buffer/buffer.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "support/fatal.hpp"

namespace korva::time_buffer {
namespace {

constexpr std::int64_t kEpochUnset = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_epoch{kEpochUnset};

using U128 = unsigned __int128;

// A 192-bit unsigned value as a 128-bit low part and a 64-bit high part.
struct U192 {
  U128 low = 0;
  std::uint64_t high = 0;
};

U192 wide_add(U192 a, U192 b) noexcept {
  U192 r{a.low + b.low, a.high + b.high};
  // Unsigned addition wraps on overflow, so a sum below one of its operands means a carry into the
  // high part.
  if (r.low < a.low) ++r.high;
  return r;
}

U192 wide_sub(U192 a, U192 b) noexcept {
  U192 r{a.low - b.low, a.high - b.high};
  if (a.low < b.low) --r.high;
  return r;
}

// Multiplies the two 64-bit halves of `a` separately. The upper product weighs 2^64, so its low
// half lands in the top of `low` and its high half in `high`; no bit of the 192-bit result is
// lost.
U192 wide_mul(U128 a, std::uint64_t b) noexcept {
  const U128 p0 = static_cast<U128>(static_cast<std::uint64_t>(a)) * b;
  const U128 p1 = static_cast<U128>(static_cast<std::uint64_t>(a >> 64)) * b;
  return wide_add(U192{p0, 0}, U192{p1 << 64, static_cast<std::uint64_t>(p1 >> 64)});
}

long double to_long_double(U192 v) noexcept {
  constexpr long double k64 = 18446744073709551616.0L;
  return (static_cast<long double>(v.high) * k64 +
          static_cast<long double>(static_cast<std::uint64_t>(v.low >> 64))) *
             k64 +
         static_cast<long double>(static_cast<std::uint64_t>(v.low));
}

}  // namespace

std::size_t TaskNameHash::operator()(std::string_view name) const noexcept {
  // Word-at-a-time multiply-xorshift mixing (the splitmix64 finaliser on each word).
  auto mix = [](std::uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
  };
  const char* p = name.data();
  std::size_t left = name.size();
  // The length seeds the hash, so names that differ only in trailing zero bytes start from
  // different states even though the last partial word is padded with zeros.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ left;
  while (left >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h ^ word);
    p += 8;
    left -= 8;
  }
  if (left > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, left);
    h = mix(h ^ word);
  }
  return static_cast<std::size_t>(h);
}

std::string_view timing_method_label(TimingMethod method) noexcept {
  return method == TimingMethod::Rdtsc ? "RDTSC" : "Instant";
}

// The first caller fixes the epoch and later ones reuse it. When two threads race, the loser's
// failed exchange loads the winner's value into `epoch`, so both return the same point.
clock::TimePoint monotonic_epoch() noexcept {
  std::int64_t epoch = g_epoch.load(std::memory_order_acquire);
  if (epoch == kEpochUnset) [[unlikely]] {
    const std::int64_t reading = clock::Monotonic::now().time_since_epoch().count();
    if (g_epoch.compare_exchange_strong(epoch, reading, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      epoch = reading;
    }
  }
  return clock::TimePoint(Duration(epoch));
}

TimeStamp TimeStamp::now(TimingMethod method) noexcept {
  if (method == TimingMethod::Instant) return instant(clock::Monotonic::now());
  // The epoch is fetched before the reading: on the call that sets it, the reading then cannot
  // precede it. Both methods read the same monotonic clock and differ in how the stamp is stored.
  const clock::TimePoint epoch = monotonic_epoch();
  const clock::TimePoint reading = clock::Monotonic::now();
  const std::int64_t nanos = (reading - epoch).count();
  return rdtsc(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0);
}

Duration TimeStamp::duration_since(const TimeStamp& earlier) const {
  if (method_ != earlier.method_) fatal("Cannot mix Instant and Rdtsc timing methods");
  if (method_ == TimingMethod::Rdtsc) {
    const std::uint64_t later_ns = rdtsc_nanos();
    const std::uint64_t earlier_ns = earlier.rdtsc_nanos();
    // An end at or before the start gives zero, since the unsigned subtraction below would
    // otherwise wrap to a huge value.
    if (later_ns <= earlier_ns) return Duration(0);
    const std::uint64_t diff = later_ns - earlier_ns;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return Duration(static_cast<std::int64_t>(diff < kMax ? diff : kMax));
  }
  std::int64_t diff = 0;
  if (value_ <= earlier.value_) return Duration(0);
  // The later value is known to be the larger, so an overflow can only be upwards, and the result
  // is held at the maximum.
  if (__builtin_sub_overflow(value_, earlier.value_, &diff)) {
    diff = std::numeric_limits<std::int64_t>::max();
  }
  return Duration(diff);
}

void TaskSummary::add(Duration duration) noexcept {
  const std::int64_t ns = duration.count();
  const auto x = static_cast<std::uint64_t>(ns);
  if (count_ == 0) {
    min_ = max_ = ns;
  } else {
    if (ns < min_) min_ = ns;
    if (ns > max_) max_ = ns;
  }
  ++count_;
  sum_ += x;
  const U128 square = static_cast<U128>(x) * x;
  sum_sq_low_ += square;
  // The square itself is under 2^128, so one addition carries at most once into the high part.
  if (sum_sq_low_ < square) ++sum_sq_high_;
}

void TaskSummary::merge(const TaskSummary& other) noexcept {
  if (other.count_ == 0) return;
  // An empty summary takes the other whole, so that its own unset minimum and maximum never enter
  // the comparison.
  if (count_ == 0) {
    *this = other;
    return;
  }
  if (other.min_ < min_) min_ = other.min_;
  if (other.max_ > max_) max_ = other.max_;
  count_ += other.count_;
  sum_ += other.sum_;
  const U192 sum_sq =
      wide_add(U192{sum_sq_low_, sum_sq_high_}, U192{other.sum_sq_low_, other.sum_sq_high_});
  sum_sq_low_ = sum_sq.low;
  sum_sq_high_ = sum_sq.high;
}

Duration TaskSummary::mean() const noexcept {
  if (count_ == 0) return Duration(0);
  return Duration(static_cast<std::int64_t>(sum_ / count_));
}

// Population deviation, truncated to whole nanoseconds. For 1, 2 and 5: the sum is 8, so m = 2 and
// r = 2; the squares sum to 30, and 30 - 12 - 8 = 10, which equals 1 + 0 + 9. The variance is 10 /
// 3 and the result 1. Staying in integers up to the division avoids the cancellation that
// subtracting large rounded squares would bring.
Duration TaskSummary::std_dev() const noexcept {
  if (count_ < 2) return Duration(0);
  // Around the truncated mean m, with sum = n*m + r (0 <= r < n):
  //   sum (x - m)^2 = sum x^2 - n*m^2 - 2*m*r, an exact non-negative integer.
  const auto m = static_cast<std::uint64_t>(sum_ / count_);
  const auto r = static_cast<std::uint64_t>(sum_ - static_cast<U128>(m) * count_);
  const U192 n_m2 = wide_mul(static_cast<U128>(m) * m, count_);
  const U192 two_m_r{static_cast<U128>(2 * m) * r, 0};  // m < 2^63, so 2m fits
  const U192 centred = wide_sub(wide_sub(U192{sum_sq_low_, sum_sq_high_}, n_m2), two_m_r);
  const double variance =
      static_cast<double>(to_long_double(centred)) / static_cast<double>(count_);
  return Duration(static_cast<std::int64_t>(std::sqrt(variance)));
}

// The stream slots are those left after one per system thread: 10 slots and 4 threads leave 6.
// With 3 slots and 4 threads the count is 0, where a plain unsigned subtraction would wrap.
TimeBuffer::TimeBuffer(std::uint64_t num_slots, std::uint64_t system_threads, bool use_rdtsc)
    : slot_start_(num_slots),
      slot_tasks_(num_slots),
      slot_summaries_(num_slots),
      slot_history_(num_slots),
      num_slots_(num_slots),
      system_threads_(system_threads),
      stream_slots_(num_slots > system_threads ? num_slots - system_threads : 0),
      use_rdtsc_(use_rdtsc) {}

void TimeBuffer::check_slot(std::uint64_t slot) const {
  if (slot >= num_slots_) {
    fatal("Slot ID {} out of bounds (max: {})", slot, num_slots_ - 1);
  }
}

void TimeBuffer::add_task_time(std::uint64_t slot, std::string_view task_name, std::uint64_t worker,
                               Duration duration) {
  check_slot(slot);
  if (is_summarised(slot)) {
    TaskSummaries& summaries = slot_summaries_[slot];
    // A known name is found by its view alone; only the first duration of a name in this slot
    // inserts an entry.
    auto it = summaries.find(task_name);
    if (it == summaries.end()) it = summaries.emplace(task_name, TaskSummary{}).first;
    it->second.add(duration);
    return;
  }
  TaskTimes& tasks = slot_tasks_[slot];
  auto it = tasks.find(task_name);
  if (it == tasks.end()) it = tasks.emplace(task_name, std::vector<TaskTime>{}).first;
  it->second.push_back(TaskTime{worker, duration});
}

void TimeBuffer::start_slot_processing_with_time(std::uint64_t slot, TimeStamp stamp) {
  check_slot(slot);
  // Replaces any earlier start stamp and leaves the durations gathered so far in place.
  slot_start_[slot] = stamp;
}

SlotStats TimeBuffer::finish_slot_processing_with_time(std::uint64_t slot, TimeStamp end) {
  close_slot_with_time(slot, end);
  // The close has just appended one record, so the last one is this slot's; the caller gets a copy
  // and the history keeps its own.
  return slot_history_[slot].back();
}

void TimeBuffer::close_slot_with_time(std::uint64_t slot, TimeStamp end) {
  check_slot(slot);
  // Taking the stamp out marks the slot as not started, so closing it again without a new start
  // ends in the fatal error below.
  const std::optional<TimeStamp> start = std::exchange(slot_start_[slot], std::nullopt);
  if (!start) fatal("Slot {} processing was never started or was already finished", slot);
  const Duration duration = end.duration_since(*start);

  std::vector<SlotStats>& history = slot_history_[slot];
  // The history size before the append numbers this record: 0 for the slot's first finish, 1 for
  // the second.
  SlotStats record{slot, history.size(), {}, {}, duration};
  // The history takes the slot's map itself and the slot gets a fresh one with as many
  // buckets: one copy of the entries per finish (the one returned) instead of two.
  if (is_summarised(slot)) {
    TaskSummaries& open = slot_summaries_[slot];
    // Read before the move, because a moved-from map need not keep its bucket count.
    const std::size_t buckets = open.bucket_count();
    record.task_summaries = std::move(open);
    open = TaskSummaries(buckets);
  } else {
    TaskTimes& open = slot_tasks_[slot];
    const std::size_t buckets = open.bucket_count();
    record.task_times = std::move(open);
    open = TaskTimes(buckets);
  }
  history.push_back(std::move(record));
}

const std::optional<TimeStamp>& TimeBuffer::slot_start(std::uint64_t slot) const {
  check_slot(slot);
  return slot_start_[slot];
}

// Shows the durations of the open round only; closing the slot moves them to its history and
// leaves this map empty.
const TaskTimes& TimeBuffer::slot_tasks(std::uint64_t slot) const {
  check_slot(slot);
  return slot_tasks_[slot];
}

const TaskSummaries& TimeBuffer::slot_summaries(std::uint64_t slot) const {
  check_slot(slot);
  return slot_summaries_[slot];
}

}  // namespace korva::time_buffer
