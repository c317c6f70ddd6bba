// The pool's sleep protocol under churn: bursts of tasks, some spawning children, separated by
// idle gaps shorter than, around and longer than the idle spin, so spawns meet threads that
// spin, that are on their way to sleep, and that sleep. Sleepers never time out here: a lost
// wake-up leaves a burst unfinished and fails the round at its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "scheduler/thread_pool.hpp"
#include "support/test_support.hpp"

namespace korva::scheduler {
namespace {

using namespace std::chrono_literals;

struct ChurnCase {
  const char* name;
  std::size_t threads;
  bool fifo;
};
void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }

class ChurnTest : public ::testing::TestWithParam<ChurnCase> {};

TEST_P(ChurnTest, EveryBurstFinishesWhateverStateTheThreadsAreIn) {
  const ChurnCase& c = GetParam();
  std::atomic<std::int64_t> pending{0};
  auto pool = ThreadPool::create({c.threads, "churn", {}, std::chrono::hours(1)});
  ASSERT_TRUE(pool.has_value());
  std::mt19937 rng(12345);
  const std::chrono::microseconds gaps[] = {0us, 5us, 100us, 200us, 400us, 2ms};

  // A task that spawns `depth` more levels of one child each from its pool thread.
  struct Spawner {
    ThreadPool* pool;
    std::atomic<std::int64_t>* pending;
    bool fifo;
    void operator()(int depth) const {
      if (depth > 0) {
        pending->fetch_add(1);
        auto child = [self = *this, depth] { self(depth - 1); };
        if (fifo) {
          pool->spawn_fifo(child);
        } else {
          pool->spawn(child);
        }
      }
      pending->fetch_sub(1);
    }
  };
  const Spawner spawner{&*pool, &pending, c.fifo};

  for (int round = 0; round < 300; ++round) {
    const int burst = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < burst; ++i) {
      const int depth = static_cast<int>(rng() % 4);
      pending.fetch_add(1);
      auto task = [spawner, depth] { spawner(depth); };
      if (c.fifo) {
        pool->spawn_fifo(task);
      } else {
        pool->spawn(task);
      }
    }
    ASSERT_TRUE(test_support::wait_until([&] { return pending.load() == 0; }))
        << "round " << round << ": " << pending.load() << " tasks never ran";
    std::this_thread::sleep_for(gaps[rng() % std::size(gaps)]);
  }
  pool->terminate();
  EXPECT_TRUE(test_support::wait_until([&] { return pool->live_threads() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Pools, ChurnTest,
                         ::testing::Values(ChurnCase{"OneThread", 1, false},
                                           ChurnCase{"TwoThreadsPlain", 2, false},
                                           ChurnCase{"FourThreadsPlain", 4, false},
                                           ChurnCase{"FourThreadsFifo", 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korva::scheduler
