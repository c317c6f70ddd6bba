/*
 * Drives MpscChannel through its public calls only, with each test building its own channel. The
 * first tests run on one thread and check order, the sent count, refusal after close and
 * destruction. Later ones let a consumer thread park in recv, or run producer threads against the
 * test's main thread, which then acts as the single consumer. Values carry their own sequence
 * numbers, so a receiver can tell loss, duplication and reordering apart from the value alone.
 */
#include "time_buffer/mpsc_channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "support/thread.hpp"

namespace korva::time_buffer {
namespace {

using namespace std::chrono_literals;

// Bounds the main thread's polls and future waits, so a lost value or wake-up shows up as a failed
// assertion.
constexpr auto kWaitLimit = 30s;

// Counts live values, so a value lost or destroyed twice shows.
struct Tracked {
  static inline std::atomic<int> live{0};
  std::uint64_t value = 0;
  explicit Tracked(std::uint64_t v) : value(v) { live.fetch_add(1); }
  // A moved-from object is still destroyed later, so the move has to count as a new live value.
  // The noexcept is required: the channel's static_assert rejects a type whose move may throw.
  Tracked(Tracked&& other) noexcept : value(other.value) { live.fetch_add(1); }
  ~Tracked() { live.fetch_sub(1); }
};

// Sizes around the block boundary (63 cells per block) and well past it.
class ChannelSingleThread : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ChannelSingleThread, ReceivesEverySentValueInOrder) {
  const std::uint64_t n = GetParam();
  MpscChannel<std::string> channel;
  for (std::uint64_t i = 0; i < n; ++i) {
    ASSERT_TRUE(channel.send(std::string(40, 'a') + std::to_string(i), false));
  }
  // The tail index also counts gaps, which sent() must take out. For n = 64 the index stands at
  // 65, and 65 / 64 * 63 + 1 gives 64.
  EXPECT_EQ(channel.sent(), n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::optional<std::string> v = channel.try_recv();
    ASSERT_TRUE(v.has_value()) << i;
    ASSERT_EQ(*v, std::string(40, 'a') + std::to_string(i));
  }
  EXPECT_FALSE(channel.try_recv().has_value());
  EXPECT_EQ(channel.sent(), n);
}

// 62 leaves one cell of the first block free, 63 claims its last cell and links the second block,
// and 64 is the first to use that block. 126 to 128 repeat this one block on, and 5000 goes
// through 79 full blocks.
INSTANTIATE_TEST_SUITE_P(Sizes, ChannelSingleThread,
                         ::testing::Values(0, 1, 62, 63, 64, 126, 127, 128, 5000));

TEST(Channel, InterleavedSendAndReceiveAcrossManyBlocks) {
  MpscChannel<std::uint64_t> channel;
  std::uint64_t next_sent = 0, next_received = 0;
  for (int round = 0; round < 500; ++round) {
    // The two periods differ, so the queue's depth changes. Up to round 88 both loops run equally
    // often and empty the channel each time; round 89 sends 89 values and receives none.
    for (int i = 0; i < round % 97; ++i)
      ASSERT_TRUE(channel.send(std::uint64_t{next_sent++}, false));
    for (int i = 0; i < round % 89; ++i) {
      std::optional<std::uint64_t> v = channel.try_recv();
      if (!v) break;
      ASSERT_EQ(*v, next_received++);
    }
  }
  while (std::optional<std::uint64_t> v = channel.try_recv()) ASSERT_EQ(*v, next_received++);
  EXPECT_EQ(next_received, next_sent);
}

TEST(Channel, CloseRefusesLaterSendsButKeepsQueuedValues) {
  MpscChannel<std::unique_ptr<int>> channel;
  // 100 values fill the first block and 37 cells of the second, so the receives after the close
  // must still follow a block link.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(channel.send(std::make_unique<int>(i), false));
  channel.close();
  EXPECT_TRUE(channel.is_closed());
  auto refused = std::make_unique<int>(7);
  // std::move is only a cast here. send tests the closed bit before it moves anything into a cell,
  // which is why the pointer can be checked afterwards.
  EXPECT_FALSE(channel.send(std::move(refused), true));
  ASSERT_NE(refused, nullptr);  // a refused value stays with the sender
  EXPECT_EQ(*refused, 7);
  for (int i = 0; i < 100; ++i) {
    std::optional<std::unique_ptr<int>> v = channel.recv();
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(**v, i);
  }
  EXPECT_FALSE(channel.recv().has_value());  // closed and empty: no wait
  EXPECT_EQ(channel.sent(), 100u);
}

TEST(Channel, DestroysValuesStillQueued) {
  // The counter is static and outlives a single run of the test, so it starts from a known value.
  Tracked::live = 0;
  {
    MpscChannel<Tracked> channel;
    for (std::uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(channel.send(Tracked(i), false));
    // 70 receives go past the first block, so the destructor starts in the middle of the second
    // one. It has to drain 56, 63 and 11 values from three blocks, 130 in all.
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(channel.try_recv().has_value());
    EXPECT_EQ(Tracked::live.load(), 130);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

// A consumer asleep in recv is woken by a waking send, and finds non-waking sends at its
// next time-out.
TEST(Channel, BlockedReceiverGetsValuesOfBothKindsOfSend) {
  for (bool wake : {true, false}) {
    SCOPED_TRACE(wake);
    MpscChannel<std::uint64_t> channel;
    std::promise<std::optional<std::uint64_t>> got;
    // The promise lets the main thread wait for the consumer's result with a time limit.
    auto future = got.get_future();
    thread::Thread consumer =
        test_support::start_thread("chan-test", [&] { got.set_value(channel.recv()); });
    // Sending only after the consumer has announced its sleep makes the test cover the parked path
    // and not the spinning one.
    ASSERT_TRUE(test_support::wait_until([&] { return channel.consumer_sleeping(); }, kWaitLimit));
    ASSERT_TRUE(channel.send(std::uint64_t{99}, wake));
    ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_EQ(future.get(), std::optional<std::uint64_t>(99));
  }
}

TEST(Channel, CloseWakesABlockedReceiver) {
  MpscChannel<std::uint64_t> channel;
  std::promise<std::optional<std::uint64_t>> got;
  auto future = got.get_future();
  thread::Thread consumer =
      test_support::start_thread("chan-test", [&] { got.set_value(channel.recv()); });
  ASSERT_TRUE(test_support::wait_until([&] { return channel.consumer_sleeping(); }, kWaitLimit));
  channel.close();
  ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(future.get(), std::nullopt);
}

struct ProducerCase {
  int producers;
  std::uint64_t per_producer;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter
// in its output.
void PrintTo(const ProducerCase& c, std::ostream* os) {
  *os << c.producers << " producers x " << c.per_producer;
}

class ChannelProducers : public ::testing::TestWithParam<ProducerCase> {};

// Every value arrives exactly once and each producer's values keep their order.
TEST_P(ChannelProducers, DeliversEveryValueOnceInProducerOrder) {
  const auto [producers, per_producer] = GetParam();
  MpscChannel<std::uint64_t> channel;
  std::atomic<bool> go{false};
  std::vector<thread::Thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.push_back(test_support::start_thread("chan-test", [&, p] {
      // Producers spin here until all threads are started, so that their sends overlap and compete
      // for the tail.
      while (!go.load(std::memory_order_acquire)) {
      }
      for (std::uint64_t i = 0; i < per_producer; ++i) {
        // The producer number goes in the upper 32 bits and the sequence number in the lower:
        // producer 2's value 5 is 0x200000005. Every 1024th send asks for a wake-up, which mixes
        // both kinds of send.
        ASSERT_TRUE(channel.send((std::uint64_t(p) << 32) | i, (i & 1023) == 0));
      }
    }));
  }
  go.store(true, std::memory_order_release);
  std::vector<std::uint64_t> next(producers, 0);
  const std::uint64_t total = producers * per_producer;
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (std::uint64_t received = 0; received < total;) {
    // Polling with try_recv, not recv, keeps control here, so the deadline can be tested whenever
    // the channel is empty.
    std::optional<std::uint64_t> v = channel.try_recv();
    if (!v) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << received << " of " << total;
      continue;
    }
    const auto p = static_cast<std::size_t>(*v >> 32);
    ASSERT_LT(p, next.size());
    // Exact equality catches a lost, repeated or reordered value at the first place it occurs.
    ASSERT_EQ(*v & 0xffffffffu, next[p]) << "producer " << p;
    ++next[p];
    ++received;
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(channel.try_recv().has_value());
  EXPECT_EQ(channel.sent(), total);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelProducers,
                         ::testing::Values(ProducerCase{1, 200'000}, ProducerCase{4, 100'000},
                                           ProducerCase{14, 20'000}));

// First-in-first-out across producers: when one producer's send has returned before another
// producer's send starts (here: the second waits for a flag the first sets after sending),
// the consumer receives the first value first. A queue ordered only per producer fails this.
TEST(Channel, OrderFollowsTheCallsAcrossProducers) {
  constexpr std::uint64_t kRounds = 20'000;
  MpscChannel<std::uint64_t> channel;
  std::atomic<std::uint64_t> handed_over{0};
  thread::Thread first = test_support::start_thread("chan-test", [&] {
    for (std::uint64_t r = 1; r <= kRounds; ++r) {
      // Round r sends 2r here and 2r + 1 from the second producer, so halving a value gives its
      // round and the lowest bit its sender: 6 and 7 both belong to round 3.
      ASSERT_TRUE(channel.send(2 * r, false));
      // Stored only after send has returned. Together with the acquire load in the second thread,
      // this puts the first send wholly before the second one of the same round.
      handed_over.store(r, std::memory_order_release);
    }
  });
  thread::Thread second = test_support::start_thread("chan-test", [&] {
    for (std::uint64_t r = 1; r <= kRounds; ++r) {
      while (handed_over.load(std::memory_order_acquire) < r) {
      }
      ASSERT_TRUE(channel.send(2 * r + 1, false));
    }
  });
  std::uint64_t latest_first = 0;  // round of the first producer's latest value received
  std::uint64_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (received < 2 * kRounds) {
    std::optional<std::uint64_t> v = channel.try_recv();
    if (!v) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      continue;
    }
    ++received;
    const std::uint64_t round = *v / 2;
    if (*v % 2 == 0) {
      latest_first = round;
    } else {
      // The first producer never waits and may be many rounds ahead, so its latest round may be
      // greater than this one but not smaller.
      ASSERT_GE(latest_first, round) << "the second producer's value overtook the first's";
    }
  }
  first.join();
  second.join();
}

}  // namespace
}  // namespace korva::time_buffer
