#include "support/bounded_channel.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace korva::bounded_channel {
namespace {

using namespace std::chrono_literals;

using test_support::wait_until;

// An item that counts how many of its kind are alive, to show that every queued item is
// released exactly once (by a receiver or by the channel's destructor).
struct Counted {
  static inline std::atomic<int> alive{0};
  std::unique_ptr<int> value;
  explicit Counted(int v) : value(std::make_unique<int>(v)) { alive.fetch_add(1); }
  Counted(Counted&& o) noexcept : value(std::move(o.value)) { alive.fetch_add(1); }
  Counted& operator=(Counted&&) = delete;
  ~Counted() { alive.fetch_sub(1); }
};

struct RingCase {
  const char* name;
  std::uint64_t capacity;
  int laps;  // how many times the ring is filled and emptied
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class RingTest : public ::testing::TestWithParam<RingCase> {};

// Exact capacity, FIFO order across laps and the refused item coming back whole.
TEST_P(RingTest, HoldsExactlyCapacityInOrderOverLaps) {
  const RingCase& c = GetParam();
  {
    BoundedChannel<Counted> ch(c.capacity);
    int next_in = 0;
    int next_out = 0;
    for (int lap = 0; lap < c.laps; ++lap) {
      for (std::uint64_t i = 0; i < c.capacity; ++i) {
        ASSERT_TRUE(ch.try_send(Counted(next_in++)).has_value()) << "lap " << lap << " item " << i;
      }
      EXPECT_EQ(ch.len(), c.capacity);
      auto refused = ch.try_send(Counted(-1));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().reason, SendError::Full);
      ASSERT_NE(refused.error().item.value, nullptr);
      EXPECT_EQ(*refused.error().item.value, -1);
      // Half by single takes, the rest in one drain.
      for (std::uint64_t i = 0; i < c.capacity / 2; ++i) {
        auto got = ch.try_recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got->value, next_out++);
      }
      std::vector<Counted> rest;
      EXPECT_EQ(ch.drain_into(rest), c.capacity - c.capacity / 2);
      for (const Counted& x : rest) EXPECT_EQ(*x.value, next_out++);
      EXPECT_FALSE(ch.try_recv().has_value());
      EXPECT_EQ(ch.len(), 0u);
    }
    // Leave some queued for the destructor.
    ASSERT_TRUE(ch.try_send(Counted(7)).has_value());
  }
  EXPECT_EQ(Counted::alive.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Capacities, RingTest,
                         ::testing::Values(RingCase{"one", 1, 5}, RingCase{"three", 3, 4},
                                           RingCase{"not_a_power_of_two", 1000, 3},
                                           RingCase{"power_of_two", 1024, 3}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(BoundedChannel, ClosedRefusesSendsButKeepsQueuedItems) {
  BoundedChannel<int> ch(4);
  std::atomic<bool> shutdown{false};
  ASSERT_TRUE(ch.try_send(1).has_value());
  ASSERT_TRUE(ch.try_send(2).has_value());
  ch.close();
  EXPECT_TRUE(ch.closed());
  auto a = ch.try_send(3);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().reason, SendError::Closed);
  EXPECT_EQ(a.error().item, 3);
  auto b = ch.send(4, shutdown);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().reason, SendError::Closed);
  EXPECT_EQ(b.error().item, 4);
  EXPECT_EQ(ch.try_recv(), 1);
  std::vector<int> rest;
  EXPECT_EQ(ch.drain_into(rest), 1u);
  EXPECT_EQ(rest, std::vector<int>{2});
}

// A drain with a limit takes the oldest items up to it and leaves the rest queued in order: a
// receiver that takes at most its list's room never grows the list.
TEST(BoundedChannel, DrainTakesAtMostItsLimitOldestFirst) {
  BoundedChannel<int> ch(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ch.try_send(i).has_value());
  std::vector<int> got;
  EXPECT_EQ(ch.drain_into(got, 3), 3u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ch.drain_into(got, 0), 0u);
  EXPECT_EQ(ch.drain_into(got, 10), 2u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ch.len(), 0u);
}

// Eight producers push 10^5 numbered items each through four cells to one consumer: every
// item arrives once and each producer's items in its order. Then, with no consumer left,
// each producer sends one more: four fit, four block until the watched flag is set and then
// get their item back.
TEST(BoundedChannel, ManyProducersThroughFourCellsLoseNothingAndStopAtShutdown) {
  constexpr int kProducers = 8;
  constexpr std::uint64_t kItems = 100'000;
  constexpr std::uint64_t kFinal = ~std::uint64_t{0};
  BoundedChannel<std::uint64_t> ch(4);
  std::atomic<bool> shutdown{false};
  std::atomic<bool> go_final{false};
  std::atomic<int> final_sent{0};
  std::atomic<int> final_refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < kItems; ++i) {
        if (!ch.send((std::uint64_t(p) << 32) | i, shutdown)) {
          ADD_FAILURE() << "send refused before shutdown";
          return;
        }
      }
      if (!wait_until([&] { return go_final.load(); }, 120s)) return;
      auto r = ch.send(kFinal, shutdown);
      if (r) {
        final_sent.fetch_add(1);
      } else if (r.error().reason == SendError::Shutdown && r.error().item == kFinal) {
        final_refused.fetch_add(1);
      }
    });
  }
  std::vector<std::uint64_t> next(kProducers, 0);
  std::uint64_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (received < kProducers * kItems && std::chrono::steady_clock::now() < deadline) {
    auto v = ch.try_recv();
    if (!v) continue;
    const auto p = static_cast<std::size_t>(*v >> 32);
    ASSERT_LT(p, next.size());
    ASSERT_EQ(*v & 0xFFFF'FFFF, next[p]) << "producer " << p << " out of order";
    ++next[p];
    ++received;
  }
  EXPECT_EQ(received, kProducers * kItems);
  go_final.store(true);
  ASSERT_TRUE(wait_until([&] { return final_sent.load() == 4; }));
  EXPECT_EQ(ch.len(), 4u);
  EXPECT_EQ(final_refused.load(), 0) << "a sender returned while the ring was full";
  shutdown.store(true, std::memory_order_seq_cst);
  ch.wake_all();
  ASSERT_TRUE(wait_until([&] { return final_refused.load() == kProducers - 4; }));
  for (auto& t : producers) t.join();
  EXPECT_EQ(final_sent.load(), 4);
}

// A sender asleep on a full ring with a park time-out of an hour returns after one take,
// a close, or a shutdown flag followed by `wake_all`: only their wake-up can have released it
// within the deadline.
TEST(BoundedChannel, ParkedSenderWakesOnTakeCloseAndShutdown) {
  enum class Release { TryRecv, Drain, Close, Shutdown };
  struct Case {
    const char* name;
    Release release;
    std::optional<SendError> refused;  // none: the item was sent
  };
  const Case cases[] = {
      {"try_recv", Release::TryRecv, std::nullopt},
      {"drain_into", Release::Drain, std::nullopt},
      {"close", Release::Close, SendError::Closed},
      {"shutdown_and_wake_all", Release::Shutdown, SendError::Shutdown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedChannel<int> ch(1, parker::WaitBudget{0, 0, std::chrono::hours(1)});
    std::atomic<bool> shutdown{false};
    ASSERT_TRUE(ch.try_send(1).has_value());
    std::atomic<bool> returned{false};
    std::optional<SendError> refused;
    std::thread sender([&] {
      auto r = ch.send(2, shutdown);
      if (!r) refused = r.error().reason;
      returned.store(true);
    });
    const bool parked = wait_until([&] { return ch.parked_senders() == 1; });
    switch (c.release) {
      case Release::TryRecv:
        EXPECT_EQ(ch.try_recv(), 1);
        break;
      case Release::Drain: {
        std::vector<int> got;
        EXPECT_EQ(ch.drain_into(got), 1u);
        break;
      }
      case Release::Close:
        ch.close();
        break;
      case Release::Shutdown:
        shutdown.store(true);
        ch.wake_all();
        break;
    }
    const bool woke = wait_until([&] { return returned.load(); });
    if (!woke) ch.close();  // let the thread go before failing
    sender.join();
    ASSERT_TRUE(parked);
    ASSERT_TRUE(woke);
    EXPECT_EQ(refused, c.refused);
    if (!c.refused) {
      EXPECT_EQ(ch.try_recv(), 2);
    }
  }
}

// Drains race four senders; every item arrives once and in its sender's order.
TEST(BoundedChannel, DrainRacingSendersKeepsEveryItemOnce) {
  constexpr int kSenders = 4;
  constexpr std::uint64_t kItems = 50'000;
  BoundedChannel<std::uint64_t> ch(64);
  std::atomic<bool> shutdown{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (std::uint64_t i = 0; i < kItems; ++i) {
        if (!ch.send((std::uint64_t(s) << 32) | i, shutdown)) return;
      }
    });
  }
  std::vector<std::uint64_t> next(kSenders, 0);
  std::vector<std::uint64_t> batch;
  batch.reserve(64);
  std::uint64_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (received < kSenders * kItems && std::chrono::steady_clock::now() < deadline) {
    batch.clear();
    const std::size_t n = ch.drain_into(batch);
    ASSERT_EQ(n, batch.size());
    ASSERT_LE(n, 64u);
    for (std::uint64_t v : batch) {
      const auto s = static_cast<std::size_t>(v >> 32);
      ASSERT_EQ(v & 0xFFFF'FFFF, next[s]);
      ++next[s];
    }
    received += n;
  }
  shutdown.store(true);
  ch.wake_all();
  for (auto& t : senders) t.join();
  EXPECT_EQ(received, kSenders * kItems);
}

std::uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// 2^20 cells of 16 bytes reserve 16 MiB; only the cells written are committed.
TEST(BoundedChannel, MemoryCommitsAsTheRingFills) {
  constexpr std::uint64_t kCells = std::uint64_t{1} << 20;
  const std::uint64_t before = resident_bytes();
  ASSERT_GT(before, 0u);
  BoundedChannel<std::uint64_t> ch(kCells);
  for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(ch.try_send(i).has_value());
  const std::uint64_t few = resident_bytes();
  EXPECT_LT(few - std::min(few, before), std::uint64_t{2} << 20);
  for (std::uint64_t i = 1000; i < kCells; ++i) ASSERT_TRUE(ch.try_send(i).has_value());
  const std::uint64_t full = resident_bytes();
  EXPECT_GE(full - std::min(full, before), std::uint64_t{12} << 20);
}

TEST(BoundedChannelDeathTest, StorageBeyondSixtyFourBitsIsFatal) {
  EXPECT_THROW(BoundedChannel<std::uint64_t>(~std::uint64_t{0} / 8), FatalError);
  EXPECT_THROW(BoundedChannel<std::uint64_t>(0), FatalError);
}

}  // namespace
}  // namespace korva::bounded_channel
