#include "scheduler/custom_scheduler/channels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/thread.hpp"

namespace korva::custom_scheduler {
namespace {

using namespace std::chrono_literals;

TEST(ChannelSet, LevelsAreSeparateQueues) {
  ChannelSet set(std::make_shared<SleeperTable>(1));
  for (std::uint64_t level = 0; level < kLevels; ++level) {
    NodeTaskDesc task;
    task.job_id = level;
    set.send(level, Job(task));
  }
  Job out;
  for (std::uint64_t level = kLevels; level-- > 0;) {
    ASSERT_TRUE(set.try_recv(level, out));
    EXPECT_EQ(std::get<NodeTaskDesc>(out).job_id, level);
    EXPECT_FALSE(set.try_recv(level, out));
  }
}

TEST(ChannelSet, PriorityBytesAboveTheLastLevelServeAsTheLastLevel) {
  struct Case {
    std::uint8_t priority;
    std::size_t level;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{255, 2}}) {
    EXPECT_EQ(level_of(c.priority), c.level) << int(c.priority);
  }
}

TEST(ChannelSet, DrainReleasesBoxedTasksUnrun) {
  ChannelSet set(std::make_shared<SleeperTable>(1));
  auto token = std::make_shared<int>(0);
  bool ran = false;
  for (std::size_t level = 0; level < kLevels; ++level) {
    set.send(level, Job(BoxedJob{level, std::nullopt, [token, &ran] { ran = true; }}));
  }
  EXPECT_EQ(token.use_count(), 4);
  EXPECT_EQ(set.drain(), 3u);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(ran);
}

// The worker side of the sleep protocol, as a worker runs it: register, re-check, park.
// Each sender must wake the registered sleeper, however the send and the registration
// interleave; a lost wake-up would leave the sleeper parked until its time-out, which here is
// far longer than the test's limit.
TEST(ChannelSet, SendWakesARegisteredSleeperEveryTime) {
  auto sleepers = std::make_shared<SleeperTable>(2);
  ChannelSet set(sleepers);
  constexpr int kRounds = 2000;
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  auto consumer = thread::spawn("sleeper", thread::kRuntimeStackSize, [&] {
    const std::size_t me = 1;
    Job job;
    while (!stop.load()) {
      if (set.try_recv(1, job)) {
        received.fetch_add(1);
        continue;
      }
      sleepers->mark_asleep(me);
      set.register_sleeper(me);
      const bool found = set.try_recv(1, job);
      if (!found && !stop.load()) sleepers->parker(me).park(std::chrono::seconds(60));
      set.unregister_sleeper(me);
      // A sender that woke this worker counted it as searching; it has looked now.
      if (sleepers->mark_awake(me)) set.end_search();
      if (found) received.fetch_add(1);
    }
  });
  ASSERT_TRUE(consumer.has_value());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int lost_in = -1;
  for (int i = 0; i < kRounds && lost_in < 0; ++i) {
    set.send(1, Job(NodeTaskDesc{}));
    while (received.load() <= i) {
      if (std::chrono::steady_clock::now() > deadline) {
        lost_in = i;
        break;
      }
      std::this_thread::yield();
    }
  }
  stop.store(true);
  sleepers->parker(1).unpark();
  consumer->join();
  EXPECT_EQ(lost_in, -1) << "wake-up lost";
  EXPECT_EQ(received.load(), kRounds);
}

TEST(ChannelSet, SendToASetWakesOnlyItsOwnSleepers) {
  auto sleepers = std::make_shared<SleeperTable>(2);
  ChannelSet a(sleepers);
  ChannelSet b(sleepers);
  sleepers->mark_asleep(0);
  a.register_sleeper(0);
  sleepers->mark_asleep(1);
  b.register_sleeper(1);
  b.send(0, Job(NodeTaskDesc{}));
  // Worker 1 was claimed and notified; worker 0 was left alone.
  EXPECT_TRUE(sleepers->parker(1).park(0ns));
  EXPECT_FALSE(sleepers->parker(0).park(0ns));
  EXPECT_TRUE(sleepers->mark_awake(1)) << "the sender claims the sleeper it wakes";
  EXPECT_FALSE(sleepers->mark_awake(0));
}

// A claimed worker that took an older job passes its wake-up on: to one sleeper of the set,
// and only when the set still holds a job at some level.
TEST(ChannelSet, WakeIfPendingWakesOneSleeperOnlyWhileAJobIsQueued) {
  struct Case {
    const char* name;
    int queued_level;  // -1: nothing queued
    int woken;
  };
  for (const Case c : {Case{"empty", -1, 0}, Case{"level 0", 0, 1}, Case{"level 2", 2, 1}}) {
    auto sleepers = std::make_shared<SleeperTable>(2);
    ChannelSet set(sleepers);
    if (c.queued_level >= 0) set.send(static_cast<std::size_t>(c.queued_level), Job());
    for (std::size_t w = 0; w < 2; ++w) {
      sleepers->mark_asleep(w);
      set.register_sleeper(w);
    }
    set.wake_if_pending();
    int woken = 0;
    for (std::size_t w = 0; w < 2; ++w) woken += sleepers->parker(w).park(0ns) ? 1 : 0;
    EXPECT_EQ(woken, c.woken) << c.name;
  }
}

}  // namespace
}  // namespace korva::custom_scheduler
