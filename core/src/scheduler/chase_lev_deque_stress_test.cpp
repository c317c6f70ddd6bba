// Concurrent use of the pool's queues: every item is taken exactly once, and the orders
// that the pool relies on hold while several threads race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "scheduler/chase_lev_deque.hpp"
#include "scheduler/mpmc_queue.hpp"
#include "support/parker.hpp"

namespace korva::scheduler {
namespace {

constexpr std::size_t kThieves = 3;

struct Item {
  std::uint32_t id;
};

std::vector<Item> make_items(std::size_t n) {
  std::vector<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) items[i].id = static_cast<std::uint32_t>(i);
  return items;
}

void expect_each_once(const std::vector<std::atomic<std::uint8_t>>& seen) {
  std::size_t lost = 0, duplicated = 0;
  for (const auto& s : seen) {
    if (s.load() == 0) ++lost;
    if (s.load() > 1) ++duplicated;
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(duplicated, 0u);
}

// The owner pushes in bursts (growing the buffer from 16 slots) and pops part of each burst
// while three thieves steal; the last-item races between owner and thieves happen whenever
// the deque runs dry.
TEST(ChaseLevDequeStress, OwnerPushPopAgainstThievesLosesAndDuplicatesNothing) {
  constexpr std::size_t kItems = 200'000;
  auto items = make_items(kItems);
  std::vector<std::atomic<std::uint8_t>> seen(kItems);
  ChaseLevDeque<Item> deque(16);
  std::atomic<bool> done{false};

  std::vector<std::thread> thieves;
  for (std::size_t t = 0; t < kThieves; ++t) {
    thieves.emplace_back([&] {
      for (;;) {
        const bool finished = done.load(std::memory_order_acquire);
        auto s = deque.steal();
        if (s.status == ChaseLevDeque<Item>::StealStatus::kSuccess) {
          seen[s.item->id].fetch_add(1, std::memory_order_relaxed);
        } else if (s.status == ChaseLevDeque<Item>::StealStatus::kEmpty && finished) {
          return;
        }
      }
    });
  }
  std::size_t next = 0;
  std::size_t burst = 1;
  while (next < kItems) {
    for (std::size_t i = 0; i < burst && next < kItems; ++i) deque.push(&items[next++]);
    for (std::size_t i = 0; i < burst / 2 + 1; ++i) {
      if (Item* item = deque.pop()) seen[item->id].fetch_add(1, std::memory_order_relaxed);
    }
    burst = burst % 1000 + 7;  // bursts up to ~1000 items force repeated growth
  }
  while (Item* item = deque.pop()) seen[item->id].fetch_add(1, std::memory_order_relaxed);
  done.store(true, std::memory_order_release);
  for (auto& t : thieves) t.join();
  expect_each_once(seen);
  EXPECT_GT(deque.capacity(), 16u);
}

// Used as a first-in-first-out queue (the owner steals too), every taker sees the items in
// push order.
TEST(ChaseLevDequeStress, StealOnlyUseTakesItemsInPushOrder) {
  constexpr std::size_t kItems = 200'000;
  auto items = make_items(kItems);
  std::vector<std::atomic<std::uint8_t>> seen(kItems);
  ChaseLevDeque<Item> deque(16);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> out_of_order{0};

  auto take = [&](std::int64_t& last) {
    Item* item = deque.steal_one();
    if (item == nullptr) return false;
    if (static_cast<std::int64_t>(item->id) <= last) out_of_order.fetch_add(1);
    last = item->id;
    seen[item->id].fetch_add(1, std::memory_order_relaxed);
    return true;
  };
  std::vector<std::thread> thieves;
  for (std::size_t t = 0; t < kThieves; ++t) {
    thieves.emplace_back([&] {
      std::int64_t last = -1;
      for (;;) {
        const bool finished = done.load(std::memory_order_acquire);
        if (!take(last) && finished) return;
      }
    });
  }
  std::int64_t owner_last = -1;
  for (std::size_t next = 0; next < kItems;) {
    for (std::size_t i = 0; i < 300 && next < kItems; ++i) deque.push(&items[next++]);
    for (int i = 0; i < 100; ++i) take(owner_last);
  }
  done.store(true, std::memory_order_release);
  while (take(owner_last)) {
  }
  for (auto& t : thieves) t.join();
  expect_each_once(seen);
  EXPECT_EQ(out_of_order.load(), 0u);
}

// The pool's sleep protocol is a store-buffering handshake: a spawner pushes, then reads the
// sleeper mask; a thread going to sleep sets its bit, then looks at the queues. Whatever the
// interleaving, at least one of them must see the other, or the task waits while a thread
// sleeps. Each round runs the two sides at nearly the same instant, with their start offsets
// swept over a few pauses; a push that the pusher's later read can overtake (a plain release
// store on x86) fails thousands of the rounds.
struct DequeSide {
  ChaseLevDeque<Item> queue{16};
  void push(Item* item) { queue.push(item); }
  bool empty() const { return queue.empty(); }
  void take() { queue.steal_one(); }
};
struct InjectorSide {
  MpmcQueue<Item*, 64, 8> queue;  // the pool's shared queue
  void push(Item* item) { queue.push(item); }
  bool empty() const { return queue.empty(); }
  void take() {
    Item* item = nullptr;
    queue.pop(item);
  }
};

template <class Side>
class PushSleeperHandshake : public ::testing::Test {};
using PoolQueues = ::testing::Types<DequeSide, InjectorSide>;
TYPED_TEST_SUITE(PushSleeperHandshake, PoolQueues);

TYPED_TEST(PushSleeperHandshake, SpawnerOrSleeperAlwaysSeesTheOther) {
  constexpr int kRounds = 100'000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<bool> timed_out{false};
  // Spins until `done()`; gives up (and makes every other side give up) at the deadline.
  auto spin_until = [&](auto done) {
    for (std::uint32_t n = 0; !done(); ++n) {
      if ((n & 1023) == 0 && (timed_out.load(std::memory_order_relaxed) ||
                              std::chrono::steady_clock::now() > deadline)) {
        timed_out.store(true, std::memory_order_relaxed);
        return false;
      }
    }
    return true;
  };

  TypeParam side;
  Item item{0};
  std::atomic<std::uint64_t> sleeper_mask{0};
  std::atomic<int> round{0}, spawner_done{0}, sleeper_done{0};
  std::atomic<bool> spawner_saw_sleeper{false}, sleeper_saw_task{false};
  std::thread spawner([&] {
    for (int r = 1; r <= kRounds; ++r) {
      if (!spin_until([&] { return round.load(std::memory_order_acquire) == r; })) return;
      for (int i = 0; i < r % 8; ++i) parker::cpu_relax();
      side.push(&item);
      spawner_saw_sleeper.store(sleeper_mask.load(std::memory_order_seq_cst) != 0,
                                std::memory_order_relaxed);
      spawner_done.store(r, std::memory_order_release);
    }
  });
  std::thread sleeper([&] {
    for (int r = 1; r <= kRounds; ++r) {
      if (!spin_until([&] { return round.load(std::memory_order_acquire) == r; })) return;
      for (int i = 0; i < (r / 8) % 8; ++i) parker::cpu_relax();
      sleeper_mask.fetch_or(1, std::memory_order_seq_cst);
      sleeper_saw_task.store(!side.empty(), std::memory_order_relaxed);
      sleeper_done.store(r, std::memory_order_release);
    }
  });
  int missed = 0;
  for (int r = 1; r <= kRounds; ++r) {
    round.store(r, std::memory_order_release);
    if (!spin_until([&] {
          return spawner_done.load(std::memory_order_acquire) == r &&
                 sleeper_done.load(std::memory_order_acquire) == r;
        })) {
      break;
    }
    if (!spawner_saw_sleeper.load(std::memory_order_relaxed) &&
        !sleeper_saw_task.load(std::memory_order_relaxed)) {
      ++missed;
    }
    sleeper_mask.store(0, std::memory_order_relaxed);
    side.take();
  }
  spawner.join();
  sleeper.join();
  EXPECT_FALSE(timed_out.load());
  EXPECT_EQ(missed, 0) << "rounds in which neither side saw the other";
}

}  // namespace
}  // namespace korva::scheduler
