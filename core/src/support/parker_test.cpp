#include "support/parker.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <ostream>
#include <thread>
#include <vector>

namespace korva::parker {
namespace {

using namespace std::chrono_literals;

// Park results of one thread for a sequence of unpark (U) and park (P) steps; parks that
// must time out use a short time-out.
struct TokenCase {
  const char* name;
  const char* steps;
  std::vector<bool> park_results;
};
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class ParkerTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ParkerTokenTest, NotificationsAreConsumedOnceAndDoNotAccumulate) {
  Parker parker;
  std::vector<bool> results;
  for (const char* step = GetParam().steps; *step != '\0'; ++step) {
    if (*step == 'U') parker.unpark();
    if (*step == 'P') results.push_back(parker.park(1ms));
  }
  EXPECT_EQ(results, GetParam().park_results);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ParkerTokenTest,
    ::testing::Values(TokenCase{"NoNotificationTimesOut", "P", {false}},
                      TokenCase{"EarlyNotificationIsKept", "UP", {true}},
                      TokenCase{"NotificationIsConsumed", "UPP", {true, false}},
                      TokenCase{"NotificationsDoNotAccumulate", "UUPP", {true, false}},
                      TokenCase{"ParkerIsReusable", "UPPUP", {true, false, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Parker, ParkingSetsOneNanosecondTimerSlack) {
  std::atomic<int> slack{-1};
  std::thread t([&] {
    Parker parker;
    parker.park(1us);
    slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  });
  t.join();
  EXPECT_EQ(slack.load(), 1);
}

// Two threads hand a counter back and forth, each waiting for its turn with `wait_until`. A
// lost wake-up leaves a thread asleep until the long park time-out, so the exchange cannot
// finish within the test's deadline.
struct BudgetCase {
  const char* name;
  WaitBudget budget;
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class WaitUntilTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(WaitUntilTest, PingPongLosesNoWakeUp) {
  constexpr std::uint64_t kRounds = 20'000;
  const WaitBudget budget = GetParam().budget;
  Parker parkers[2];
  std::atomic<std::uint64_t> turn{0};  // even: thread 0 moves, odd: thread 1
  std::atomic<bool> abort{false};
  auto player = [&](std::uint64_t me) {
    for (std::uint64_t r = me; r < 2 * kRounds; r += 2) {
      wait_until(parkers[me], budget,
                 [&] { return turn.load(std::memory_order_acquire) == r || abort.load(); });
      if (abort.load()) return;
      turn.store(r + 1, std::memory_order_release);
      parkers[1 - me].unpark();
    }
  };
  auto done = std::async(std::launch::async, [&] {
    std::thread other(player, 1);
    player(0);
    other.join();
  });
  const bool finished = done.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "stuck at turn " << turn.load();
  if (!finished) {
    abort.store(true);
    parkers[0].unpark();
    parkers[1].unpark();
  }
  done.wait();
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, WaitUntilTest,
    ::testing::Values(BudgetCase{"ParkOnly", {0, 0, std::chrono::seconds(30)}},
                      BudgetCase{"YieldThenPark", {0, 4, std::chrono::seconds(30)}},
                      BudgetCase{"SpinYieldPark", {200, 4, std::chrono::seconds(30)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts the steps a wait takes instead of taking them.
struct CountingSteps {
  int relaxes = 0;
  int yields = 0;
  int parks = 0;
  void relax() noexcept { ++relaxes; }
  void yield() noexcept { ++yields; }
  void park(Parker&, std::chrono::nanoseconds) noexcept { ++parks; }
};

// The condition holds from its `ready_at`-th check on; the steps in between follow the
// budget: one pause per failed spin check, one yield per failed yield check, and then one
// park (or, for a wait nobody notifies, one more yield) per failed check.
struct PhaseCase {
  const char* name;
  WaitBudget budget;
  int ready_at;
  bool notified;  // the overload with a parker
  int relaxes, yields, parks;
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

class WaitPhasesTest : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(WaitPhasesTest, StepsFollowTheBudget) {
  const PhaseCase& c = GetParam();
  CountingSteps steps;
  int checks = 0;
  auto ready = [&] { return ++checks >= c.ready_at; };
  if (c.notified) {
    Parker parker;
    wait_until(parker, c.budget, ready, steps);
  } else {
    wait_until(c.budget, ready, steps);
  }
  EXPECT_EQ(checks, c.ready_at);
  EXPECT_EQ(steps.relaxes, c.relaxes);
  EXPECT_EQ(steps.yields, c.yields);
  EXPECT_EQ(steps.parks, c.parks);
}

constexpr WaitBudget kThreeTwo{3, 2, std::chrono::seconds(1)};

INSTANTIATE_TEST_SUITE_P(
    Budgets, WaitPhasesTest,
    ::testing::Values(
        PhaseCase{"ReadyAtOnce", kThreeTwo, 1, true, 0, 0, 0},
        PhaseCase{"ReadyWhileSpinning", kThreeTwo, 3, true, 2, 0, 0},
        PhaseCase{"ReadyWhileYielding", kThreeTwo, 5, true, 3, 1, 0},
        PhaseCase{"ReadyAfterTheLastYield", kThreeTwo, 6, true, 3, 2, 0},
        PhaseCase{"ReadyAfterOnePark", kThreeTwo, 7, true, 3, 2, 1},
        PhaseCase{"ReadyAfterThreeParks", kThreeTwo, 9, true, 3, 2, 3},
        PhaseCase{"ParkOnlyBudget", {0, 0, std::chrono::seconds(1)}, 3, true, 0, 0, 2},
        PhaseCase{"UnnotifiedReadyWhileSpinning", kThreeTwo, 2, false, 1, 0, 0},
        PhaseCase{"UnnotifiedYieldsPastItsBudget", kThreeTwo, 9, false, 3, 5, 0},
        PhaseCase{"UnnotifiedYieldOnlyBudget", {0, 0, std::chrono::seconds(1)}, 4, false, 0, 3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A wait nobody notifies ends when another thread's store makes the condition true, with
// real pauses and yields.
TEST(WaitUntilUnnotified, SeesAStoreOfAnotherThread) {
  std::atomic<bool> flag{false};
  auto waiter = std::async(std::launch::async, [&] {
    wait_until(kPeerStepWait, [&] { return flag.load(std::memory_order_acquire); });
  });
  flag.store(true, std::memory_order_release);
  EXPECT_EQ(waiter.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace korva::parker
