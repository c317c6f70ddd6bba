#include "runtime/resolution_loop.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace korva::resolution_loop {
namespace {

int g_spins = 0;
void count_spin() noexcept { ++g_spins; }

// A completion queue that counts its polls.
struct Queue {
  std::deque<task::NodeInfo> items;
  int polls = 0;
  std::optional<task::NodeInfo> operator()() {
    ++polls;
    if (items.empty()) return std::nullopt;
    task::NodeInfo r = items.front();
    items.pop_front();
    return r;
  }
};

Queue queued(std::uint64_t n) {
  Queue q;
  for (std::uint64_t i = 0; i < n; ++i) {
    task::NodeInfo r;
    r.index = i;
    q.items.push_back(r);
  }
  return q;
}

struct IntakeCase {
  std::string name;
  std::uint64_t queued;
  std::uint64_t batching_size;
  std::uint32_t spin_iterations;
  std::vector<std::size_t> takes;  // records taken by successive intakes
  int first_polls;                 // polls of the first intake
  int first_spins;                 // spin hints of the first intake
};

void PrintTo(const IntakeCase& c, std::ostream* os) { *os << c.name; }

class CompletionIntake : public ::testing::TestWithParam<IntakeCase> {};

TEST_P(CompletionIntake, TakesRecordsInOrderAndNeverMoreThanTheBatch) {
  const IntakeCase& c = GetParam();
  Queue q = queued(c.queued);
  std::vector<task::NodeInfo> out;
  std::uint64_t next = 0;
  for (std::size_t round = 0; round < c.takes.size(); ++round) {
    g_spins = 0;
    q.polls = 0;
    take_completions(q, out, c.batching_size, c.spin_iterations, &count_spin);
    ASSERT_EQ(out.size(), c.takes[round]) << "intake " << round;
    for (const task::NodeInfo& r : out) EXPECT_EQ(r.index, next++);
    if (round == 0) {
      EXPECT_EQ(q.polls, c.first_polls);
      EXPECT_EQ(g_spins, c.first_spins);
    }
  }
  EXPECT_TRUE(q.items.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionIntake,
    ::testing::Values(
        // Four plain polls per intake; the third stops at its first empty poll.
        IntakeCase{"BatchOfFourOverTen", 10, 4, 32, {4, 4, 2, 0}, 4, 0},
        // The plain poll finds nothing, the first spin poll finds the record and the rest are
        // taken without hints until the queue is empty.
        IntakeCase{"BatchZeroTakesAll", 10, 0, 32, {10, 0}, 11, 1},
        // Left open otherwise: with no batch and no spin rounds one spin poll still runs.
        IntakeCase{"BatchZeroNoSpinStillTakes", 10, 0, 0, {10, 0}, 11, 1},
        // The defaults on an empty queue: one plain poll, then 32 with a hint each.
        IntakeCase{"DefaultsOnEmptyQueue", 0, 1, 32, {0}, 33, 32},
        IntakeCase{"DefaultsTakeOneAtATime", 2, 1, 32, {1, 1, 0}, 1, 0},
        // No spin rounds with a batch: one plain poll only.
        IntakeCase{"NoSpinRoundsEmpty", 0, 3, 0, {0}, 1, 0}),
    [](const auto& info) { return info.param.name; });

TEST(CompletionIntake, EmptiesTheListFirstAndKeepsItsRoom) {
  Queue q = queued(1);
  std::vector<task::NodeInfo> out(5);
  out.reserve(64);
  take_completions(q, out, 4, 0, &count_spin);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_GE(out.capacity(), 64u);
}

}  // namespace
}  // namespace korva::resolution_loop
