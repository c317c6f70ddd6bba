/*
 * Checks stamps, the epoch, the slot store and the summaries against exact numbers, mostly with
 * stamps built from fixed nanosecond counts so that results do not depend on when the test runs. A
 * store test feeds a fresh `TimeBuffer`, closes a slot, then compares the returned record with the
 * history and the emptied slot. Fatal errors are expected as a thrown `FatalError` with its exact
 * text. The sampled summary tests compute their expected figures a second way, from the full list
 * of durations. The epoch race runs in child processes, because the epoch can be set just once per
 * process.
 */
#include "time_buffer/buffer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/fatal.hpp"
#include "support/thread.hpp"

namespace korva::time_buffer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using namespace std::chrono_literals;

// Builds a stamp at a chosen count of the clock, so expected durations are plain subtractions: a
// stream from 100 to 1'000 lasts 900 ns.
TimeStamp instant_ns(std::int64_t ns) { return TimeStamp::instant(clock::TimePoint(Duration(ns))); }

// --- time stamps ----------------------------------------------------------------------------

struct DurationCase {
  const char* name;
  TimeStamp later;
  TimeStamp earlier;
  // What `later` minus `earlier` must give, already clamped: 0 where `later` holds the smaller
  // number.
  Duration expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name on a failure instead
// of the bytes of the struct.
void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.name; }

class DurationSince : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationSince, SubtractsStampsOfOneMethodAndNeverGoesNegative) {
  const DurationCase& c = GetParam();
  EXPECT_EQ(c.later.duration_since(c.earlier), c.expected);
}

// In the first case the later stamp has the smaller sub-second part: 5'000'000'123 - 1'000'000'999
// = 3'999'999'124. The backward cases would give -1'000 without the clamp. The case names become
// part of the test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DurationSince,
    ::testing::Values(
        DurationCase{"instant_forward", instant_ns(5'000'000'123), instant_ns(1'000'000'999),
                     Duration(3'999'999'124)},
        DurationCase{"instant_equal", instant_ns(42), instant_ns(42), Duration(0)},
        DurationCase{"instant_backward", instant_ns(1'000), instant_ns(2'000), Duration(0)},
        DurationCase{"rdtsc_forward", TimeStamp::rdtsc(1'500), TimeStamp::rdtsc(500),
                     Duration(1'000)},
        DurationCase{"rdtsc_backward", TimeStamp::rdtsc(500), TimeStamp::rdtsc(1'500), Duration(0)},
        DurationCase{"rdtsc_from_zero", TimeStamp::rdtsc(7), TimeStamp::rdtsc(0), Duration(7)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DurationSince, MixingMethodsIsFatalInEitherOrder) {
  const TimeStamp instant = TimeStamp::now(TimingMethod::Instant);
  const TimeStamp rdtsc = TimeStamp::now(TimingMethod::Rdtsc);
  // Tried both ways round, because the check must not depend on which operand carries which
  // method.
  for (const auto& [later, earlier] : {std::pair{instant, rdtsc}, std::pair{rdtsc, instant}}) {
    EXPECT_THAT([&] { (void)later.duration_since(earlier); },
                ThrowsMessage<FatalError>(StrEq("Cannot mix Instant and Rdtsc timing methods")));
  }
}

TEST(TimeStampNow, TakesTheFormOfItsMethod) {
  EXPECT_EQ(TimeStamp::now(TimingMethod::Instant).method(), TimingMethod::Instant);
  EXPECT_EQ(TimeStamp::now(TimingMethod::Rdtsc).method(), TimingMethod::Rdtsc);
  EXPECT_EQ(timing_method_label(TimingMethod::Instant), "Instant");
  EXPECT_EQ(timing_method_label(TimingMethod::Rdtsc), "RDTSC");
}

// An Rdtsc stamp is the clock's reading minus the epoch: it lies between the offsets of two
// readings taken around it.
TEST(TimeStampNow, RdtscCountsNanosecondsFromTheEpoch) {
  // Read before the loop, so the epoch is already set and no later reading can precede it; a
  // negative difference would become a huge number in the unsigned casts below.
  const clock::TimePoint epoch = monotonic_epoch();
  for (int i = 0; i < 1000; ++i) {
    const auto before = static_cast<std::uint64_t>((clock::Monotonic::now() - epoch).count());
    const std::uint64_t stamp = TimeStamp::now(TimingMethod::Rdtsc).rdtsc_nanos();
    const auto after = static_cast<std::uint64_t>((clock::Monotonic::now() - epoch).count());
    // The three readings are taken in order from a clock that does not run backwards, so the
    // bounds hold without a tolerance as long as all three subtract the same epoch. Equality is
    // allowed, since two readings may give the same count.
    ASSERT_LE(before, stamp);
    ASSERT_LE(stamp, after);
  }
  EXPECT_EQ(monotonic_epoch(), epoch);
}

// The epoch is set by the first use in the process, so each race runs in a fresh child
// process (re-executed, in the thread-safe death-test style) where nothing has set it yet.
void race_for_the_epoch_and_exit() {
  // Runs in a child process and reports through the exit code: 1 when a thread saw a different
  // epoch, 2 when a stamp is too large for that epoch, 0 otherwise.
  constexpr int kThreads = 16;
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  // Sized before the threads start and not resized afterwards, so each thread can write its own
  // index without a lock; the joins make those writes visible to the checks.
  std::vector<std::int64_t> seen(kThreads), seen_again(kThreads);
  std::vector<std::uint64_t> stamps(kThreads);
  std::vector<thread::Thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value since the loop goes on changing it while the thread runs; the rest
    // is captured by reference and outlives the threads, which are joined below.
    threads.push_back(*thread::spawn("racer", thread::kRuntimeStackSize, [&, i] {
      ready.fetch_add(1);
      // Spins instead of sleeping, so the threads leave the gate close together and their first
      // epoch calls can overlap.
      while (!go.load(std::memory_order_acquire)) {
      }
      // Half of the threads set the epoch through a stamp, half directly.
      if (i % 2 == 0) stamps[i] = TimeStamp::now(TimingMethod::Rdtsc).rdtsc_nanos();
      // Read twice, because a thread that lost the race could return its own reading the first
      // time and the stored value the second; both must equal the winner's.
      seen[i] = monotonic_epoch().time_since_epoch().count();
      seen_again[i] = monotonic_epoch().time_since_epoch().count();
    }));
  }
  // Holds the gate until all 16 threads have reached it; opened earlier, the first threads could
  // set the epoch before the others exist.
  while (ready.load() < kThreads) {
  }
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  // Taken after the joins, so it is no earlier than the reading behind any stamp. A stamp is its
  // reading minus the epoch and therefore at most now - epoch; a larger one was counted from some
  // other origin.
  const std::int64_t now = clock::Monotonic::now().time_since_epoch().count();
  for (int i = 0; i < kThreads; ++i) {
    if (seen[i] != seen[0] || seen_again[i] != seen[0]) std::_Exit(1);
    if (i % 2 == 0 && static_cast<std::int64_t>(stamps[i]) > now - seen[0]) std::_Exit(2);
  }
  std::_Exit(0);
}

TEST(MonotonicEpochDeathTest, SixteenThreadsRacingToTheFirstStampSeeOneEpoch) {
  // The child must start as a new process: in the "fast" style it would be forked from this one
  // and inherit an epoch that an earlier test may have set, leaving nothing to race for.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One child gives one race, and the interleaving varies, so the race is repeated in eight fresh
  // processes.
  for (int round = 0; round < 8; ++round) {
    EXPECT_EXIT(race_for_the_epoch_and_exit(), ::testing::ExitedWithCode(0), "");
  }
}

// --- the store ------------------------------------------------------------------------------

struct SlotOperation {
  const char* name;
  // Must succeed on a fresh buffer for a valid slot and throw for one out of range.
  std::function<void(TimeBuffer&, std::uint64_t)> run;
};

const std::vector<SlotOperation>& slot_operations() {
  static const std::vector<SlotOperation> ops = {
      {"add_task_time", [](TimeBuffer& b, std::uint64_t s) { b.add_task_time(s, "task", 0, 1us); }},
      {"start",
       [](TimeBuffer& b, std::uint64_t s) { b.start_slot_processing_with_time(s, instant_ns(1)); }},
      {"start_then_finish",
       [](TimeBuffer& b, std::uint64_t s) {
         // A valid slot needs an open stream, or the finish would fail because the slot is idle.
         // For a slot out of range the start is skipped, since it would throw first and the
         // finish's own bound check would go untested.
         if (s < b.num_slots()) b.start_slot_processing_with_time(s, instant_ns(1));
         (void)b.finish_slot_processing_with_time(s, instant_ns(2));
       }},
  };
  return ops;
}

TEST(TimeBufferBounds, EveryOperationRefusesSlotNumSlotsAndAcceptsTheSlotBelow) {
  for (const SlotOperation& op : slot_operations()) {
    SCOPED_TRACE(op.name);
    // With 0 system threads slot 3 is a stream slot; with 1 it is the summarised slot (4 - 1 = 3).
    // Both kinds of slot thus meet the bound check.
    for (std::uint64_t system_threads : {0u, 1u}) {
      TimeBuffer buffer(4, system_threads, false);
      EXPECT_NO_THROW(op.run(buffer, 3));
      EXPECT_THAT([&] { op.run(buffer, 4); },
                  ThrowsMessage<FatalError>(StrEq("Slot ID 4 out of bounds (max: 3)")));
      // The largest slot number catches a check written as `slot + 1 > num_slots`, where the
      // addition would wrap to 0 and let it through.
      EXPECT_THAT(
          [&] { op.run(buffer, ~std::uint64_t{0}); },
          ThrowsMessage<FatalError>(StrEq("Slot ID 18446744073709551615 out of bounds (max: 3)")));
    }
  }
}

TEST(TimeBufferFinish, AnIdleSlotCannotBeFinished) {
  const std::string kMessage = "Slot 2 processing was never started or was already finished";
  TimeBuffer buffer(4, 1, false);
  EXPECT_THAT([&] { (void)buffer.finish_slot_processing_with_time(2, instant_ns(5)); },
              ThrowsMessage<FatalError>(StrEq(kMessage)));
  // One start allows one finish: the next finish fails with the same message as one on a slot that
  // was never started.
  buffer.start_slot_processing_with_time(2, instant_ns(1));
  EXPECT_NO_THROW((void)buffer.finish_slot_processing_with_time(2, instant_ns(5)));
  EXPECT_THAT([&] { (void)buffer.finish_slot_processing_with_time(2, instant_ns(6)); },
              ThrowsMessage<FatalError>(StrEq(kMessage)));
  // The two refused finishes left no record behind.
  EXPECT_EQ(buffer.slot_history()[2].size(), 1u);
}

TEST(TimeBufferFinish, StampsOfTwoMethodsAreFatalAndLeaveTheSlotIdle) {
  TimeBuffer buffer(2, 0, false);
  buffer.start_slot_processing_with_time(0, instant_ns(1));
  EXPECT_THAT([&] { (void)buffer.finish_slot_processing_with_time(0, TimeStamp::rdtsc(9)); },
              ThrowsMessage<FatalError>(StrEq("Cannot mix Instant and Rdtsc timing methods")));
  // The failed finish uses up the start and stores no record, so a caller that catches the error
  // cannot retry with a matching stamp; it has to start the slot again.
  EXPECT_FALSE(buffer.slot_start(0).has_value());
  EXPECT_THAT(buffer.slot_history()[0], IsEmpty());
}

TEST(TimeBufferFinish, StreamSequenceCountsPerSlot) {
  TimeBuffer buffer(3, 0, false);
  // Interleaved so that a counter shared between slots would show: slot 0 finishes at positions 0,
  // 2 and 3 and gets 0, 1, 2; slot 1 finishes at 1 and 5 and gets 0, 1; slot 2 gets 0.
  const std::vector<std::uint64_t> order = {0, 1, 0, 0, 2, 1};
  std::vector<std::uint64_t> seqs;
  for (std::uint64_t slot : order) {
    buffer.start_slot_processing_with_time(slot, instant_ns(10));
    seqs.push_back(buffer.finish_slot_processing_with_time(slot, instant_ns(20)).stream_seq);
  }
  EXPECT_THAT(seqs, ElementsAre(0, 0, 1, 2, 0, 1));
  for (std::uint64_t slot = 0; slot < 3; ++slot) {
    const auto& history = buffer.slot_history()[slot];
    for (std::size_t i = 0; i < history.size(); ++i) {
      EXPECT_EQ(history[i].slot, slot);
      // A record's sequence number is also its index in the slot's history.
      EXPECT_EQ(history[i].stream_seq, i);
    }
  }
}

struct StreamCase {
  const char* name;
  // Must leave slot 0 open, or the finish is fatal.
  std::function<void(TimeBuffer&)> feed;  // everything before the finish at 1000 ns
  Duration duration;
  // The complete expected map: its size is compared too, so an unexpected extra name in the record
  // fails the case.
  std::vector<std::pair<std::string, std::vector<TaskTime>>> tasks;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamRecord : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamRecord, HoldsTheStreamsTimesAndDuration) {
  const StreamCase& c = GetParam();
  // Slot 0 is the stream slot and slot 1 the summarised one, so the record of slot 0 must carry
  // entries and no summaries.
  TimeBuffer buffer(2, 1, false);
  c.feed(buffer);
  const SlotStats record = buffer.finish_slot_processing_with_time(0, instant_ns(1'000));
  EXPECT_EQ(record.duration, c.duration);
  EXPECT_EQ(record.task_times.size(), c.tasks.size());
  for (const auto& [name, entries] : c.tasks) {
    ASSERT_TRUE(record.task_times.contains(name)) << name;
    EXPECT_EQ(record.task_times.at(name), entries) << name;
  }
  EXPECT_THAT(record.task_summaries, IsEmpty());
  // The history keeps an equal, independent record.
  ASSERT_EQ(buffer.slot_history()[0].size(), 1u);
  // Map equality ignores bucket order but compares the entry lists element by element, so arrival
  // order counts here too.
  EXPECT_EQ(buffer.slot_history()[0][0].task_times, record.task_times);
  EXPECT_EQ(buffer.slot_history()[0][0].duration, record.duration);
}

// The finish comes at 1'000 ns, so the expected duration is 1'000 minus the last start: 900 after
// 100, 600 after 400, 300 after 700, and 0 rather than -4'000 after 5'000.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRecord,
    ::testing::Values(
        StreamCase{"no_task_times",
                   [](TimeBuffer& b) { b.start_slot_processing_with_time(0, instant_ns(100)); },
                   Duration(900),
                   {}},
        StreamCase{"one_name_twice_keeps_arrival_order",
                   [](TimeBuffer& b) {
                     b.start_slot_processing_with_time(0, instant_ns(100));
                     b.add_task_time(0, "decode", 3, 50ns);
                     b.add_task_time(0, "other", kNoWorker, 7ns);
                     // A temporary string here and a literal above must reach the same entry. The
                     // store has to own its copy of a name, since this string dies with the
                     // statement.
                     b.add_task_time(0, std::string("decode"), 1, 20ns);
                   },
                   Duration(900),
                   {{"decode", {{3, 50ns}, {1, 20ns}}}, {"other", {{kNoWorker, 7ns}}}}},
        StreamCase{"times_sent_while_idle_belong_to_the_next_stream",
                   [](TimeBuffer& b) {
                     b.add_task_time(0, "early", 2, 5ns);
                     b.start_slot_processing_with_time(0, instant_ns(400));
                     b.add_task_time(0, "late", 2, 6ns);
                   },
                   Duration(600),
                   {{"early", {{2, 5ns}}}, {"late", {{2, 6ns}}}}},
        StreamCase{"second_start_replaces_the_first",
                   [](TimeBuffer& b) {
                     b.start_slot_processing_with_time(0, instant_ns(100));
                     b.add_task_time(0, "kept", 0, 1ns);
                     b.start_slot_processing_with_time(0, instant_ns(700));
                   },
                   Duration(300),
                   {{"kept", {{0, 1ns}}}}},
        StreamCase{"end_before_start_is_zero",
                   [](TimeBuffer& b) { b.start_slot_processing_with_time(0, instant_ns(5'000)); },
                   Duration(0),
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeBufferFinish, EmptiesTheSlotsMapButKeepsItsRoom) {
  TimeBuffer buffer(1, 0, false);
  buffer.start_slot_processing_with_time(0, instant_ns(0));
  // Two hundred distinct names make the map grow, so a finish that gave the buckets away together
  // with the record would show in the comparison below.
  for (int i = 0; i < 200; ++i) buffer.add_task_time(0, "node-" + std::to_string(i), 0, 1ns);
  const std::size_t buckets = buffer.slot_tasks(0).bucket_count();
  (void)buffer.finish_slot_processing_with_time(0, instant_ns(1));
  EXPECT_THAT(buffer.slot_tasks(0), IsEmpty());
  EXPECT_GE(buffer.slot_tasks(0).bucket_count(), buckets);
  EXPECT_FALSE(buffer.slot_start(0).has_value());
  // The next stream starts from nothing.
  buffer.start_slot_processing_with_time(0, instant_ns(2));
  // Reuses a name of the first stream; a record with one name then shows that the other 199 did
  // not carry over.
  buffer.add_task_time(0, "node-7", 0, 2ns);
  const SlotStats next = buffer.finish_slot_processing_with_time(0, instant_ns(3));
  EXPECT_EQ(next.task_times.size(), 1u);
  EXPECT_EQ(buffer.slot_history()[0][0].task_times.size(), 200u);
}

TEST(TimeBufferLayout, TheLastSystemThreadSlotsAreSummarised) {
  // 5 - 2 = 3 stream slots, so slots 0 to 2 keep entries and slots 3 and 4 keep summaries.
  TimeBuffer buffer(5, 2, true);
  EXPECT_EQ(buffer.num_slots(), 5u);
  EXPECT_EQ(buffer.system_threads(), 2u);
  EXPECT_EQ(buffer.stream_slots(), 3u);
  EXPECT_TRUE(buffer.use_rdtsc());
  EXPECT_EQ(buffer.method(), TimingMethod::Rdtsc);
  for (std::uint64_t slot = 0; slot < 5; ++slot) {
    EXPECT_EQ(buffer.is_summarised(slot), slot >= 3) << slot;
    EXPECT_THAT(buffer.slot_history()[slot], IsEmpty());
    EXPECT_FALSE(buffer.slot_start(slot).has_value());
  }
}

// --- resolution-thread slots --------------------------------------------------------------

// What the statistics text computes from a full list of durations.
struct ListFigures {
  std::uint64_t count = 0;
  unsigned __int128 sum = 0;
  std::int64_t mean = 0, std_dev = 0, min = 0, max = 0;
};

ListFigures list_figures(const std::vector<std::int64_t>& xs) {
  ListFigures f;
  f.count = xs.size();
  // Leaves all figures zero, as an empty summary reports them, and avoids reading xs[0] and
  // dividing by zero below.
  if (xs.empty()) return f;
  f.min = f.max = xs[0];
  for (std::int64_t x : xs) {
    f.sum += static_cast<unsigned __int128>(x);
    f.min = std::min(f.min, x);
    f.max = std::max(f.max, x);
  }
  // Integer division truncates, like the summary's mean: 1 and 2 give 1.
  f.mean = static_cast<std::int64_t>(f.sum / xs.size());
  if (xs.size() > 1) {
    double acc = 0;
    for (std::int64_t x : xs) {
      // Deviations are taken from the truncated mean, as in the summary. The samples stay at or
      // below 10^13, well under 2^53, so both conversions to double are exact; rounding enters
      // with the squares and their sum.
      const double d = static_cast<double>(x) - static_cast<double>(f.mean);
      acc += d * d;
    }
    f.std_dev = static_cast<std::int64_t>(std::sqrt(acc / static_cast<double>(xs.size())));
  }
  return f;
}

struct SampleCase {
  const char* name;
  std::function<std::vector<std::int64_t>(std::mt19937_64&)> draw;
};
void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

class SummaryFigures : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SummaryFigures, EqualThoseOfTheFullList) {
  // One generator with a fixed seed serves all 50 samples of a case: the samples differ from one
  // another, but a rerun of the same build draws them again.
  std::mt19937_64 rng(12345);
  for (int sample = 0; sample < 50; ++sample) {
    const std::vector<std::int64_t> xs = GetParam().draw(rng);
    // The values go in twice: once whole, once split into halves that are then merged. A single
    // value splits into 0 and 1, so that merge starts from an empty summary, whose stored minimum
    // of 0 must not win over the real one.
    TaskSummary summary, first_half, second_half;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      summary.add(Duration(xs[i]));
      (i < xs.size() / 2 ? first_half : second_half).add(Duration(xs[i]));
    }
    first_half.merge(second_half);
    const ListFigures expected = list_figures(xs);
    for (const TaskSummary* s : {&summary, &first_half}) {
      ASSERT_EQ(s->count(), expected.count);
      ASSERT_TRUE(s->sum_nanos() == expected.sum);
      ASSERT_EQ(s->mean().count(), expected.mean);
      ASSERT_EQ(s->min().count(), expected.min);
      ASSERT_EQ(s->max().count(), expected.max);
      // The expected value comes from a rounded sum of doubles; near a whole nanosecond the
      // truncation can fall on either side, hence the tolerance of 1.
      ASSERT_LE(std::abs(s->std_dev().count() - expected.std_dev), 1) << "sample " << sample;
    }
  }
}

std::vector<std::int64_t> uniform(std::mt19937_64& rng, std::size_t n, std::int64_t lo,
                                  std::int64_t hi) {
  // Both ends are included, and `lo` must not exceed `hi`.
  std::uniform_int_distribution<std::int64_t> d(lo, hi);
  std::vector<std::int64_t> xs(n);
  for (auto& x : xs) x = d(rng);
  return xs;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, SummaryFigures,
    ::testing::Values(
        SampleCase{"empty", [](std::mt19937_64&) { return std::vector<std::int64_t>{}; }},
        SampleCase{"one", [](std::mt19937_64& r) { return uniform(r, 1, 0, 1'000'000); }},
        SampleCase{"two", [](std::mt19937_64& r) { return uniform(r, 2, 0, 1'000'000); }},
        SampleCase{"constant", [](std::mt19937_64&) { return std::vector<std::int64_t>(999, 73); }},
        SampleCase{"loop_steps_ns", [](std::mt19937_64& r) { return uniform(r, 10'000, 20, 400); }},
        SampleCase{"narrow_spread_around_a_large_mean",
                   // Large values with a small spread: a naive sum of squares in doubles
                   // loses the spread entirely.
                   [](std::mt19937_64& r) {
                     // The squares are near 1.3 * 10^25, where neighbouring doubles lie about 2 *
                     // 10^9 apart, while a squared deviation is at most 10^4.
                     return uniform(r, 5'000, 3'600'000'000'000, 3'600'000'000'100);
                   }},
        SampleCase{"wide_spread_up_to_hours",
                   [](std::mt19937_64& r) { return uniform(r, 3'000, 0, 10'000'000'000'000); }},
        SampleCase{"outliers",
                   [](std::mt19937_64& r) {
                     auto xs = uniform(r, 2'000, 100, 200);
                     // A single value of 4 s among 2'000 values lifts the mean by about 2 ms, far
                     // above the 100 to 200 ns of the rest.
                     xs[r() % xs.size()] = 4'000'000'000;
                     return xs;
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SummaryFigures, SquaresBeyond128BitsStayExact) {
  // Five durations of 2^62 ns: their squares sum to 5 * 2^124 > 2^126, and beyond 2^128
  // once more are added.
  TaskSummary summary;
  // The forty squares add up to about 40 * 2^124 = 2.5 * 2^128, so the low word overflows twice
  // and the carries into the high word matter.
  constexpr std::int64_t kBig = std::int64_t{1} << 62;
  for (int i = 0; i < 40; ++i) summary.add(Duration(i % 2 == 0 ? kBig : kBig - 2));
  // Twenty values of kBig and twenty of kBig - 2 average to kBig - 1, and each lies exactly 1 away
  // from it.
  EXPECT_EQ(summary.mean().count(), kBig - 1);
  EXPECT_EQ(summary.std_dev().count(), 1);
}

TEST(SummarisedSlot, KeepsFiguresPerPeriodInsteadOfEntries) {
  TimeBuffer buffer(3, 1, false);
  // 3 slots with 1 system thread leave 2 stream slots, so slot 2 is the summarised one.
  constexpr std::uint64_t kSlot = 2;
  buffer.add_task_time(kSlot, "Slot Check", kNoWorker, 10ns);  // before the start: kept
  buffer.start_slot_processing_with_time(kSlot, instant_ns(0));
  for (int i = 0; i < 1000; ++i) {
    // 20 + i % 7 runs from 20 to 26; with the 10 ns sample above that makes 1'001 samples, minimum
    // 10 and maximum 26.
    buffer.add_task_time(kSlot, std::string("Slot Check"), kNoWorker, Duration(20 + i % 7));
  }
  buffer.add_task_time(kSlot, "Batch Resolution", kNoWorker, 5us);
  // 1'002 times have arrived, yet no entry is held, just one summary for each of the two names.
  EXPECT_THAT(buffer.slot_tasks(kSlot), IsEmpty());
  ASSERT_EQ(buffer.slot_summaries(kSlot).size(), 2u);

  const SlotStats record = buffer.finish_slot_processing_with_time(kSlot, instant_ns(100));
  EXPECT_THAT(record.task_times, IsEmpty());
  ASSERT_EQ(record.task_summaries.size(), 2u);
  const TaskSummary& check = record.task_summaries.at("Slot Check");
  EXPECT_EQ(check.count(), 1001u);
  EXPECT_EQ(check.min(), 10ns);
  EXPECT_EQ(check.max(), 26ns);
  EXPECT_EQ(record.task_summaries.at("Batch Resolution").count(), 1u);
  EXPECT_EQ(record.duration, 100ns);
  EXPECT_THAT(buffer.slot_summaries(kSlot), IsEmpty());

  // A second period of the slot gets its own record.
  buffer.start_slot_processing_with_time(kSlot, instant_ns(200));
  buffer.add_task_time(kSlot, "Slot Check", kNoWorker, 1ns);
  const SlotStats second = buffer.finish_slot_processing_with_time(kSlot, instant_ns(300));
  EXPECT_EQ(second.stream_seq, 1u);
  EXPECT_EQ(second.task_summaries.at("Slot Check").count(), 1u);
  // The second period started its figures afresh and left the first record as it was.
  EXPECT_EQ(buffer.slot_history()[kSlot][0].task_summaries.at("Slot Check").count(), 1001u);
}

}  // namespace
}  // namespace korva::time_buffer
