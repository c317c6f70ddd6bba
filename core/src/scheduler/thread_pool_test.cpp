#include "scheduler/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scheduler/scheduler_test_util.hpp"

namespace korva::scheduler {
namespace {

using namespace std::chrono_literals;

using test_util::Gate;
using test_util::kTimeout;
using test_util::wait_for;

// Which task ran on which pool thread, in start order.
class Log {
 public:
  void add(int id, std::size_t thread) {
    std::lock_guard lock(mutex_);
    entries_.push_back({id, thread});
  }
  std::vector<int> ids() const {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (auto& e : entries_) out.push_back(e.first);
    return out;
  }
  std::vector<int> ids_on(std::size_t thread) const {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (auto& e : entries_) {
      if (e.second == thread) out.push_back(e.first);
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  std::size_t count_not_on(std::size_t thread) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& e : entries_) n += e.second != thread ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::size_t>> entries_;
};

// Termination does not wait, so a test's tasks could outlive the state they point to. The
// test pool terminates and waits for its threads to leave; declare it after that state.
class TestPool {
 public:
  explicit TestPool(std::size_t threads, ThreadPool::StartHandler handler = {})
      : pool_(create(threads, std::move(handler))) {}
  ~TestPool() {
    pool_.terminate();
    EXPECT_TRUE(wait_for([&] { return pool_.live_threads() == 0; }));
  }
  ThreadPool& operator*() { return pool_; }
  ThreadPool* operator->() { return &pool_; }

 private:
  // Sleepers never time out: a lost wake-up hangs the test until its deadline fails it.
  static ThreadPool create(std::size_t threads, ThreadPool::StartHandler handler) {
    auto pool = ThreadPool::create({threads, "pool", std::move(handler), std::chrono::hours(1)});
    if (!pool) throw std::runtime_error(pool.error());
    return std::move(*pool);
  }
  ThreadPool pool_;
};

void spawn_as(ThreadPool& pool, bool fifo, ThreadPool::Task task) {
  if (fifo) {
    pool.spawn_fifo(std::move(task));
  } else {
    pool.spawn(std::move(task));
  }
}

bool is_increasing(const std::vector<int>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] <= v[i - 1]) return false;
  }
  return true;
}

bool is_decreasing(const std::vector<int>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] >= v[i - 1]) return false;
  }
  return true;
}

// On one thread whose first task is gated, the order in which queued tasks run shows which
// queue each spawn used and how that queue is served.
struct OrderCase {
  const char* name;
  bool from_pool_thread;
  bool fifo;
  int count;
  bool reversed;  // expected order: count-1 .. 0 instead of 0 .. count-1
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SpawnOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SpawnOrderTest, QueuedTasksRunInTheOrderOfTheirQueue) {
  const OrderCase& c = GetParam();
  Gate gate;
  Log log;
  TestPool test_pool(1);
  ThreadPool& pool = *test_pool;
  auto spawn_all = [&] {
    for (int i = 0; i < c.count; ++i) spawn_as(pool, c.fifo, [&log, i] { log.add(i, 0); });
  };
  pool.spawn([&] {
    if (c.from_pool_thread) spawn_all();
    gate.wait();
  });
  if (!c.from_pool_thread) spawn_all();
  gate.open();
  ASSERT_TRUE(wait_for([&] { return log.size() == static_cast<std::size_t>(c.count); }));
  std::vector<int> expected;
  for (int i = 0; i < c.count; ++i) expected.push_back(c.reversed ? c.count - 1 - i : i);
  EXPECT_EQ(log.ids(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Queues, SpawnOrderTest,
    ::testing::Values(OrderCase{"PoolThreadPlainIsNewestFirst", true, false, 3, true},
                      OrderCase{"PoolThreadFifoIsSpawnOrder", true, true, 3, false},
                      OrderCase{"OutsidePlainIsArrivalOrder", false, false, 200, false},
                      OrderCase{"OutsideFifoIsArrivalOrder", false, true, 200, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two threads: a task spawns a batch onto its own thread's queue and stays busy until the
// other thread has stolen one. The thief always takes the oldest; the owner takes the newest
// first from its deque and the oldest first from its first-in-first-out queue.
struct StealCase {
  const char* name;
  bool fifo;
  bool owner_takes_oldest;
};
void PrintTo(const StealCase& c, std::ostream* os) { *os << c.name; }

class StealOrderTest : public ::testing::TestWithParam<StealCase> {};

TEST_P(StealOrderTest, ThiefTakesOldestAndEachThreadKeepsItsQueueOrder) {
  constexpr int kTasks = 64;
  const StealCase& c = GetParam();
  Log log;
  std::atomic<std::size_t> owner{99};
  std::atomic<int> owner_ran{0};
  TestPool test_pool(2);
  ThreadPool& pool = *test_pool;
  pool.spawn([&] {
    const std::size_t me = *pool.current_index();
    owner.store(me);
    for (int i = 0; i < kTasks; ++i) {
      spawn_as(pool, c.fifo, [&, i] {
        const std::size_t thread = *pool.current_index();
        log.add(i, thread);
        if (thread == owner.load()) {
          owner_ran.fetch_add(1);
        } else {
          // Keep the thief busy until the owner has taken a task too, so both run some.
          wait_for([&] { return owner_ran.load() > 0 || log.size() == kTasks; });
        }
      });
    }
    wait_for([&] { return log.count_not_on(me) > 0; });
  });
  ASSERT_TRUE(wait_for([&] { return log.size() == kTasks; }));
  const std::size_t me = owner.load();
  const std::vector<int> thief = log.ids_on(1 - me);
  const std::vector<int> own = log.ids_on(me);
  ASSERT_FALSE(thief.empty());
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(thief.front(), 0);
  EXPECT_TRUE(is_increasing(thief));
  EXPECT_TRUE(c.owner_takes_oldest ? is_increasing(own) : is_decreasing(own));
}

INSTANTIATE_TEST_SUITE_P(Modes, StealOrderTest,
                         ::testing::Values(StealCase{"Plain", false, false},
                                           StealCase{"Fifo", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class StartHandlerTest : public ::testing::TestWithParam<std::size_t> {};

thread_local std::ptrdiff_t t_started_as = -1;

TEST_P(StartHandlerTest, RunsOncePerThreadWithItsIndexBeforeAnyTask) {
  const std::size_t threads = GetParam();
  std::vector<std::atomic<int>> calls(threads);
  std::atomic<int> bad_index{0};
  std::atomic<int> ran{0}, unprepared{0};
  TestPool test_pool(threads, [&](std::size_t index) {
    if (index >= threads) {
      bad_index.fetch_add(1);
      return;
    }
    t_started_as = static_cast<std::ptrdiff_t>(index);
    calls[index].fetch_add(1);
  });
  ThreadPool& pool = *test_pool;
  constexpr int kTasks = 2000;
  for (int i = 0; i < kTasks; ++i) {
    pool.spawn([&] {
      const auto index = pool.current_index();
      if (!index || t_started_as != static_cast<std::ptrdiff_t>(*index)) unprepared.fetch_add(1);
      ran.fetch_add(1);
    });
  }
  ASSERT_TRUE(wait_for([&] { return ran.load() == kTasks; }));
  ASSERT_TRUE(wait_for([&] {
    for (auto& c : calls) {
      if (c.load() == 0) return false;
    }
    return true;
  }));
  EXPECT_EQ(pool.num_threads(), threads);
  EXPECT_EQ(bad_index.load(), 0);
  EXPECT_EQ(unprepared.load(), 0);
  for (std::size_t i = 0; i < threads; ++i) EXPECT_EQ(calls[i].load(), 1) << "thread " << i;
  EXPECT_FALSE(pool.current_index().has_value());
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, StartHandlerTest, ::testing::Values(1, 3, 8));

TEST(ThreadPool, RefusesZeroThreads) {
  auto pool = ThreadPool::create({0, "pool", {}, std::chrono::hours(1)});
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error(), "a thread pool needs at least one thread");
}

// Counts how tasks end: run, or released unrun.
struct Tracked {
  std::shared_ptr<std::atomic<int>> ran;
  std::shared_ptr<std::atomic<int>> destroyed;
  Tracked(std::shared_ptr<std::atomic<int>> r, std::shared_ptr<std::atomic<int>> d)
      : ran(std::move(r)), destroyed(std::move(d)) {}
  Tracked(Tracked&& other) noexcept = default;
  ~Tracked() {
    if (destroyed) destroyed->fetch_add(1);
  }
  void operator()() { ran->fetch_add(1); }
};

TEST(ThreadPool, TerminateReturnsWhileATaskRunsAndDropsQueuedTasks) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  {
    TestPool test_pool(1);
    ThreadPool& pool = *test_pool;
    pool.spawn([gate, started, finished] {
      started->store(true);
      gate->wait();
      finished->store(true);
    });
    ASSERT_TRUE(wait_for([&] { return started->load(); }));
    for (int i = 0; i < 5; ++i) pool.spawn(Tracked(ran, destroyed));
    auto terminated = std::async(std::launch::async, [&] { pool.terminate(); });
    EXPECT_EQ(terminated.wait_for(kTimeout), std::future_status::ready);
    EXPECT_FALSE(finished->load());
    gate->open();
    ASSERT_TRUE(wait_for([&] { return pool.live_threads() == 0; }));
    EXPECT_TRUE(finished->load());
  }
  ASSERT_TRUE(wait_for([&] { return destroyed->load() == 5; }));
  EXPECT_EQ(ran->load(), 0);
}

// Sleeping threads are woken by outside spawns and by spawns of a pool thread whose task
// then waits for the spawned one, so only another (sleeping) thread can run it.
class WakeTest : public ::testing::TestWithParam<bool> {};

TEST_P(WakeTest, SpawnsWakeSleepingThreads) {
  const bool fifo = GetParam();
  TestPool test_pool(2);
  ThreadPool& pool = *test_pool;
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(wait_for([&] { return pool.parked_threads() == 2; })) << "round " << round;
    auto child_ran = std::make_shared<std::atomic<bool>>(false);
    auto parent_saw_child = std::make_shared<std::atomic<bool>>(false);
    pool.spawn([&pool, fifo, child_ran, parent_saw_child] {
      spawn_as(pool, fifo, [child_ran] { child_ran->store(true); });
      parent_saw_child->store(wait_for([&] { return child_ran->load(); }));
    });
    ASSERT_TRUE(wait_for([&] { return parent_saw_child->load(); })) << "round " << round;
  }
}

// Both threads sleep; a task that waits for the next outside spawn occupies the thread woken
// for it. The spawn that follows finds that thread counted as searching and wakes nobody, so
// the woken thread must hand the search on to the other sleeper when it takes its task.
TEST_P(WakeTest, WokenThreadHandsTheSearchOnToAnotherSleeper) {
  TestPool test_pool(2);
  ThreadPool& pool = *test_pool;
  const bool fifo = GetParam();
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(wait_for([&] { return pool.parked_threads() == 2; })) << "round " << round;
    auto second_ran = std::make_shared<std::atomic<bool>>(false);
    auto first_saw_second = std::make_shared<std::atomic<int>>(0);
    spawn_as(pool, fifo, [second_ran, first_saw_second] {
      first_saw_second->store(wait_for([&] { return second_ran->load(); }) ? 1 : 2);
    });
    spawn_as(pool, fifo, [second_ran] { second_ran->store(true); });
    ASSERT_TRUE(wait_for([&] { return first_saw_second->load() != 0; }));
    ASSERT_EQ(first_saw_second->load(), 1) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, WakeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fifo" : "Plain"; });

// Every round starts with all threads parked (sleepers never time out here), then one spawn
// must be run: from outside, or from a pool thread whose task then waits for it, so that only
// a sleeper woken by that spawn can run it (for a plain spawn, after taking it from the
// spawner's next-task slot). A lost wake-up hangs the round until its deadline fails it.
struct LostWakeCase {
  const char* name;
  bool from_pool_thread;
  bool fifo;
};

void PrintTo(const LostWakeCase& c, std::ostream* os) { *os << c.name; }

class NoLostWakeUp : public ::testing::TestWithParam<LostWakeCase> {};

TEST_P(NoLostWakeUp, EverySpawnAfterAllThreadsParkedRuns) {
  const LostWakeCase& c = GetParam();
  constexpr int kRounds = 1000;
  TestPool test_pool(2);
  ThreadPool& pool = *test_pool;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(wait_for([&] { return pool.parked_threads() == 2; })) << "round " << round;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto waited = std::make_shared<std::atomic<int>>(0);
    if (c.from_pool_thread) {
      pool.spawn([&pool, fifo = c.fifo, ran, waited] {
        spawn_as(pool, fifo, [ran] { ran->store(true); });
        waited->store(wait_for([&] { return ran->load(); }) ? 1 : 2);
      });
      ASSERT_TRUE(wait_for([&] { return waited->load() != 0; })) << "round " << round;
      ASSERT_EQ(waited->load(), 1) << "round " << round;
    } else {
      spawn_as(pool, c.fifo, [ran] { ran->store(true); });
      ASSERT_TRUE(wait_for([&] { return ran->load(); })) << "round " << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Spawns, NoLostWakeUp,
                         ::testing::Values(LostWakeCase{"Outside", false, false},
                                           LostWakeCase{"PoolThread", true, false},
                                           LostWakeCase{"PoolThreadFifo", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Many outside threads spawn at once, and half of the tasks spawn a child from the pool
// thread: every task runs exactly once.
class ManySpawnersTest : public ::testing::TestWithParam<bool> {};

TEST_P(ManySpawnersTest, EveryTaskRunsExactlyOnce) {
  constexpr int kSpawners = 8;
  constexpr int kPerSpawner = 10'000;
  constexpr int kTotal = kSpawners * kPerSpawner;
  const bool fifo = GetParam();
  std::vector<std::atomic<std::uint8_t>> runs(kTotal * 2);
  std::atomic<int> done{0};
  TestPool test_pool(4);
  ThreadPool& pool = *test_pool;
  std::vector<std::thread> spawners;
  for (int s = 0; s < kSpawners; ++s) {
    spawners.emplace_back([&, s] {
      for (int i = 0; i < kPerSpawner; ++i) {
        const int id = s * kPerSpawner + i;
        spawn_as(pool, fifo, [&, id] {
          runs[id].fetch_add(1);
          if (id % 2 == 0) {
            spawn_as(pool, fifo, [&, id] {
              runs[kTotal + id].fetch_add(1);
              done.fetch_add(1);
            });
          }
          done.fetch_add(1);
        });
      }
    });
  }
  for (auto& t : spawners) t.join();
  ASSERT_TRUE(wait_for([&] { return done.load() == kTotal + kTotal / 2; }));
  int wrong = 0;
  for (int id = 0; id < kTotal; ++id) {
    wrong += runs[id].load() != 1;
    wrong += runs[kTotal + id].load() != (id % 2 == 0 ? 1 : 0);
  }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ManySpawnersTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fifo" : "Plain"; });

}  // namespace
}  // namespace korva::scheduler
