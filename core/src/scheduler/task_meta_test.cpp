/*
 * Checks the flag mapping and the pool test against small case tables, and the zero defaults of
 * `TaskMeta`.
 */
#include "scheduler/task_meta.hpp"

#include <gtest/gtest.h>

namespace korva::scheduler {
namespace {

TEST(SchedulerKindChoice, FifoWinsThenCustomThenWorkStealing) {
  struct Case {
    bool fifo, custom;
    SchedulerKind kind;
  };
  for (const Case& c :
       {Case{false, false, SchedulerKind::WorkStealing}, Case{true, false, SchedulerKind::Fifo},
        Case{false, true, SchedulerKind::Custom}, Case{true, true, SchedulerKind::Fifo}}) {
    EXPECT_EQ(scheduler_kind_from_options(c.fifo, c.custom), c.kind) << c.fifo << c.custom;
  }
}

TEST(SchedulerKindChoice, OnlyZeroAndOneBuildThePool) {
  struct Case {
    std::uint8_t value;
    bool pool;
  };
  // 3 and 255 name no enumerator, but the enum's fixed underlying type makes the cast valid, and
  // they must count as custom.
  for (const Case& c :
       {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, false}, Case{255, false}}) {
    // Without the `int` cast a failure would print the value as a character.
    EXPECT_EQ(is_pool_kind(static_cast<SchedulerKind>(c.value)), c.pool) << int(c.value);
  }
  static_assert(sizeof(SchedulerKind) == 1);
}

TEST(TaskMetaDefaults, AbsentMetaMeansZeroAndNoRecord) {
  EXPECT_EQ(TaskMeta{}, (TaskMeta{0, 0, 0, false}));
}

}  // namespace
}  // namespace korva::scheduler
