/*
 * Turns the finished streams of a timing store into the report text and writes it to a file.
 * `build` gathers pointers to the stream slots' records slot by slot, cuts the warm-up off the
 * front, and groups the remaining task times by task name and by worker; the sections are then
 * printed from those lists. Resolution slots take a separate path that merges ready-made summaries
 * instead of lists of durations. The gathered pointers refer into the store, so its history must
 * not change while the text is being built.
 */
#include "time_buffer/stats_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "support/fatal.hpp"
#include "support/out_file.hpp"
#include "time_buffer/figures.hpp"

namespace korva::time_buffer::stats_text {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
// 2^64 - 1 whole seconds and the largest nanosecond part.
constexpr Nanos kMaxSum = static_cast<Nanos>(~std::uint64_t{0}) * kNanosPerSecond + 999'999'999;
constexpr std::string_view kSeparator = "****************";
constexpr std::string_view kWorkerSumOverflow = "overflow when adding durations";
constexpr std::string_view kSumOverflow = "overflow in iter::sum over durations";

// Negative durations count as zero; converted directly to the unsigned 128-bit type they would
// become enormous values.
Nanos nanos_of(Duration d) noexcept { return static_cast<Nanos>(d.count() > 0 ? d.count() : 0); }

// The limit is far below 2^128, so adding one clock duration to a sum still within it cannot wrap
// before the comparison sees the excess.
void add_checked(Nanos& sum, Nanos value, std::string_view overflow_message) {
  sum += value;
  if (sum > kMaxSum) fatal(std::string(overflow_message));
}

// Digits come out lowest first, so the buffer is filled from its end; 40 characters hold the 39
// digits of the largest 128-bit value. Zero is handled apart because the loop would produce no
// digit for it.
std::string u128_text(Nanos value) {
  if (value == 0) return "0";
  char buf[40];
  char* p = buf + sizeof buf;
  while (value > 0) {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(p, buf + sizeof buf);
}

// The figures of one list of durations, by the rules every line of the text shares.
struct ListFigures {
  std::uint64_t count = 0;
  Nanos total = 0;
  Nanos mean = 0;
  Nanos std_dev = 0;
  Nanos min = 0;
  Nanos max = 0;
};

// An empty list gives all zeros, which also keeps the division by the count away from zero.
ListFigures figures_of(const std::vector<Nanos>& list) {
  ListFigures f;
  f.count = list.size();
  if (list.empty()) return f;
  f.min = f.max = list.front();
  for (Nanos x : list) {
    add_checked(f.total, x, kSumOverflow);
    f.min = std::min(f.min, x);
    f.max = std::max(f.max, x);
  }
  // The mean drops its fraction: 2000, 4000 and 5000 ns sum to 11000 and give 3666 ns. The
  // deviations below are measured from this whole number.
  f.mean = f.total / f.count;
  const auto m = static_cast<double>(f.mean);
  double squares = 0.0;
  // The subtraction is done in doubles because an entry below the mean would wrap in unsigned
  // arithmetic. Dividing by the full count makes this the population deviation: 1000 and 3000 ns
  // give 1000 ns.
  for (Nanos x : list) {
    const double d = static_cast<double>(x) - m;
    squares += d * d;
  }
  f.std_dev = static_cast<Nanos>(std::sqrt(squares / static_cast<double>(f.count)));
  return f;
}

std::string worker_label(std::uint64_t worker) {
  return worker == kNoWorker ? std::string("runtime") : fmt::format("W-{}", worker);
}

struct WorkerShare {
  std::uint64_t count = 0;
  Nanos total = 0;
};

// Each duration is kept, not just a running sum, because the standard deviation needs a second
// pass once the mean is known. A worker's share needs no more than a count and a total.
struct TaskAggregate {
  std::vector<Nanos> executions;
  // Ascending worker number, "runtime" (all ones) last; the text leaves their order open.
  std::map<std::uint64_t, WorkerShare> workers;
};

// Appends one line of the text, with its line feed.
template <class... Args>
void line(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
  out += '\n';
}

}  // namespace

std::string format_duration(Nanos nanos) {
  struct Unit {
    Nanos scale;  // nanoseconds per unit
    std::string_view suffix;
  };
  static constexpr Unit kUnits[] = {
      {kNanosPerSecond, "s"}, {1'000'000, "ms"}, {1'000, "\xc2\xb5s"}, {1, "ns"}};
  // Units are tried from largest to smallest and the first that fits wins. Zero fits none of them
  // and keeps this nanosecond default.
  const Unit* unit = &kUnits[3];
  for (const Unit& u : kUnits) {
    if (nanos >= u.scale) {
      unit = &u;
      break;
    }
  }
  Nanos integer = nanos / unit->scale;
  const Nanos fraction = nanos % unit->scale;
  // Four decimals of fraction / scale, and what is left beyond them, in units of scale.
  Nanos decimals = fraction * 10'000 / unit->scale;
  const Nanos beyond = fraction * 10'000 % unit->scale;
  // Doubling the remainder tests for a half without leaving integers. For 1 234 567 ns in ms, the
  // decimals are 2345 with 670 000 of 1 000 000 left over, so they become 2346.
  if (beyond * 2 >= unit->scale) ++decimals;
  // Rounding can fill all four decimals: 999 999 950 ns goes from 9999 to 10 000, which must carry
  // to give 1000.0000 rather than print five digits. The unit stays as chosen.
  if (decimals == 10'000) {
    ++integer;
    decimals = 0;
  }
  return fmt::format("{}.{:04}{}", u128_text(integer), static_cast<unsigned>(decimals),
                     unit->suffix);
}

std::string format_percent(double percent) { return figures::fixed(percent, 1); }

std::string build(const TimeBuffer& buffer, std::string_view file_name,
                  std::uint64_t exclude_streams) {
  const std::uint64_t num_slots = buffer.num_slots();
  const std::uint64_t stream_slots = buffer.stream_slots();
  const auto& history = buffer.slot_history();

  std::vector<const SlotStats*> streams;
  for (std::uint64_t slot = 0; slot < stream_slots; ++slot) {
    for (const SlotStats& stats : history[slot]) streams.push_back(&stats);
  }
  const std::uint64_t n = streams.size();
  // Clamped to the stream count so that the subtraction below cannot wrap when more streams are
  // excluded than exist.
  const std::uint64_t excluded = std::min<std::uint64_t>(n, exclude_streams);
  const std::uint64_t steady = n - excluded;

  std::vector<Nanos> durations;
  // With no steady stream left, the per-stream figures fall back to every stream instead of an
  // empty list.
  for (std::uint64_t i = steady == 0 ? 0 : excluded; i < n; ++i) {
    durations.push_back(nanos_of(streams[i]->duration));
  }

  std::map<std::string, TaskAggregate, std::less<>> tasks;  // byte order of the names
  // Tasks have no such fallback: if every stream is excluded, this loop does not run and the task
  // section stays empty.
  for (std::uint64_t i = excluded; i < n; ++i) {
    for (const auto& [name, entries] : streams[i]->task_times) {
      TaskAggregate& task = tasks[name];
      for (const TaskTime& entry : entries) {
        const Nanos d = nanos_of(entry.duration);
        task.executions.push_back(d);
        WorkerShare& share = task.workers[entry.worker];
        ++share.count;
        add_checked(share.total, d, kWorkerSumOverflow);
      }
    }
  }

  std::string out;
  auto dur = [](Nanos d) { return format_duration(d); };

  line(out, "Time Statistics for {}", file_name);
  line(out, "Total Slots: {}", num_slots);
  line(out, "Timing Method: {}", timing_method_label(buffer.method()));
  // The upper bounds are exclusive: with 3 slots of which 1 is a system slot, "0..2" means slots 0
  // and 1.
  line(out, "Worker Slots: 0..{}, System Thread Slots: {}..{}", stream_slots, stream_slots,
       num_slots);

  line(out, "{}\nAggregated Statistics (All Slots):", kSeparator);
  line(out, "  Total Streams Processed: {}", n);
  std::string per_slot;
  for (std::uint64_t slot = 0; slot < stream_slots; ++slot) {
    if (slot > 0) per_slot += ", ";
    fmt::format_to(std::back_inserter(per_slot), "Slot {}: {}", slot, history[slot].size());
  }
  line(out, "  Streams per Slot: {}", per_slot);
  if (n > 0) {
    if (excluded > 0) {
      line(out, "  Excluded Streams (warm-up): {} (Steady-state: {} streams)", excluded, steady);
    }
    // Runtime covers the warm-up streams too, unlike the compute time summed from `tasks` below.
    Nanos total_runtime = 0;
    for (const SlotStats* stats : streams) {
      add_checked(total_runtime, nanos_of(stats->duration), kSumOverflow);
    }
    const ListFigures stream_figures = figures_of(durations);
    Nanos compute = 0;
    for (const auto& [name, task] : tasks) {
      for (Nanos d : task.executions) add_checked(compute, d, kSumOverflow);
    }
    line(out, "  Total Runtime: {}", dur(total_runtime));
    line(out, "  Avg Time Per Stream: {} (std: {})", dur(stream_figures.mean),
         dur(stream_figures.std_dev));
    line(out, "  Min/Max Per Stream: {} / {}", dur(stream_figures.min), dur(stream_figures.max));
    line(out, "  Total Compute Time: {}", dur(compute));
    // Falling back to `n`, which is above zero here, avoids a division by zero when no stream is
    // steady.
    line(out, "  Avg Compute Time Per Stream: {}", dur(compute / (steady > 0 ? steady : n)));
  }

  line(out, "{}\nPer-Task Analysis (Aggregated):", kSeparator);
  for (const auto& [name, task] : tasks) {
    if (task.executions.empty()) continue;
    const ListFigures f = figures_of(task.executions);
    line(out, "  {}", kSeparator);
    line(out, "  Task '{}' - Workers: {}, Total Executions: {}", name, task.workers.size(),
         f.count);
    // The per-stream average divides by all steady streams, including those that did not run the
    // task.
    line(out, "    Timing - Avg/Stream: {}, Avg/Task: {}, Std: {}, Min: {}, Max: {}, Total: {}",
         dur(steady > 0 ? f.total / steady : 0), dur(f.mean), dur(f.std_dev), dur(f.min),
         dur(f.max), dur(f.total));
    std::string items;
    for (const auto& [worker, share] : task.workers) {
      if (!items.empty()) items += ", ";
      const double percent =
          static_cast<double>(share.count) / static_cast<double>(f.count) * 100.0;
      fmt::format_to(std::back_inserter(items), "{}: {} ({}%) - {}", worker_label(worker),
                     share.count, format_percent(percent), dur(share.total));
    }
    line(out, "    Worker Summary: {}", items);
  }

  // The heading waits for the first resolution slot with a record, so a run without any has no
  // such section.
  bool system_heading = false;
  for (std::uint64_t slot = stream_slots; slot < num_slots; ++slot) {
    if (history[slot].empty()) continue;
    if (!system_heading) {
      line(out, "{}\nSystem Thread Tasks (Slots {}..{}):", kSeparator, stream_slots, num_slots);
      system_heading = true;
    }
    line(out, "  Resolution Thread {} (Slot {}):", slot - stream_slots, slot);
    std::map<std::string, TaskSummary, std::less<>> steps;
    for (const SlotStats& stats : history[slot]) {
      for (const auto& [name, summary] : stats.task_summaries) steps[name].merge(summary);
    }
    for (const auto& [name, s] : steps) {
      if (s.count() == 0) continue;
      // These sums were accumulated inside the summaries, past `add_checked`, so the limit is
      // applied here before printing.
      if (s.sum_nanos() > kMaxSum) fatal(std::string(kSumOverflow));
      line(out, "    Task '{}' - Executions: {}, Avg: {}, Std: {}, Min: {}, Max: {}, Total: {}",
           name, s.count(), dur(nanos_of(s.mean())), dur(nanos_of(s.std_dev())),
           dur(nanos_of(s.min())), dur(nanos_of(s.max())), dur(s.sum_nanos()));
    }
  }
  return out;
}

void print_stats(const TimeBuffer& buffer, std::string_view file_name, const std::string& path,
                 std::uint64_t exclude_streams) {
  // The text is complete before the file is touched, so an overflow error leaves an existing file
  // as it was.
  const std::string text = build(buffer, file_name, exclude_streams);
  if (auto written = out_file::write_file(path, text); !written) {
    fatal("Unable to write file: {}", written.error());
  }
}

}  // namespace korva::time_buffer::stats_text
