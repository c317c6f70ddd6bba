/*
 * Checks the builder in two stages: first the group settings and log events that come from worker
 * ranges, which needs no threads, then a full build with real worker threads. Table rows hold the
 * ranges and the expected results, and one shared helper turns them into a builder for every test.
 * Log events are read through a capture that has to exist before the step that logs them. Layout
 * rows needing more cores than the machine has are skipped, because the builder would then scale
 * the worker counts down.
 */
#include "scheduler/custom_scheduler/builder.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "scheduler/core_alloc.hpp"
#include "scheduler/custom_scheduler/custom_scheduler.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::custom_scheduler {
namespace {

using scheduler::WorkerAffinityConfig;
using worker_range::WorkerRange;

// The set drops the order in which a case lists its ranges, so group numbers cannot depend on it:
// {4, 8} listed before {0, 4} still ends up as group 2.
WorkerAffinityConfig config_of(const std::vector<WorkerRange>& ranges, std::uint64_t workers) {
  return WorkerAffinityConfig::from_worker_ranges(
      std::unordered_set<WorkerRange>(ranges.begin(), ranges.end()), workers);
}

// No system or receiver threads: the workers take the machine's first cores, so layouts of up
// to the machine's core count keep their requested worker counts.
CustomSchedulerBuilder builder_for(const std::vector<WorkerRange>& ranges, std::uint64_t workers,
                                   std::uint64_t receivers = 0) {
  CustomSchedulerBuilder builder;
  builder.start_time = clock::Monotonic::now();
  builder.receiver_threads = receivers;
  // Without ranges the single global group is appended by hand, as the facade does, and `affinity`
  // stays unset.
  if (ranges.empty()) {
    builder.group_configs.push_back(WorkerGroupConfig{workers, kDefaultSpinCount});
    return builder;
  }
  // `with_affinity_groups` is rvalue-qualified, so the local builder has to be moved into the
  // call.
  return std::move(builder).with_affinity_groups(config_of(ranges, workers), workers);
}

// The thread names itself as it starts: wait (bounded) until it has.
std::string thread_name(const thread::Thread& t, const std::string& expected) {
  // Zero-filled, so a failed name lookup compares as an empty name instead of reading garbage.
  char name[32] = {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    ::pthread_getname_np(const_cast<thread::Thread&>(t).native_handle(), name, sizeof name);
    if (name == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  // After the deadline the last name seen is returned, so the caller's comparison fails and shows
  // it instead of hanging.
  return name;
}

struct GroupingCase {
  // Also used as the test name suffix, so it must be unique in its table and made of letters,
  // digits or underscores.
  const char* name;
  std::vector<WorkerRange> ranges;
  std::uint64_t workers;
  bool all_assigned_warning;
  // Position 0 is the global group, then the ranges in group order.
  std::vector<WorkerGroupConfig> configs;
  std::vector<std::string> range_events;  // "group_id start end"
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const GroupingCase& c, std::ostream* os) { *os << c.name; }

class Grouping : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(Grouping, AppendsTheGlobalGroupThenOneGroupPerRange) {
  const GroupingCase& c = GetParam();
  log::testing::Capture capture;
  CustomSchedulerBuilder builder = builder_for(c.ranges, c.workers);
  EXPECT_EQ(builder.group_configs, c.configs);
  ASSERT_TRUE(builder.affinity.has_value());
  // `groups` holds range groups only, so it is one shorter than `group_configs`.
  EXPECT_EQ(builder.affinity->groups.size(), c.ranges.size());

  const auto warn =
      capture.with_message("all workers assigned to ranges; global tasks handled by range workers");
  const auto global = capture.with_message("configuring global worker group");
  EXPECT_EQ(warn.size(), c.all_assigned_warning ? 1u : 0u);
  // Exactly one of the two events is logged: the warning when no worker is left outside the
  // ranges, otherwise the global group's own event.
  ASSERT_EQ(global.size(), c.all_assigned_warning ? 0u : 1u);
  if (!global.empty()) {
    EXPECT_EQ(global[0].field("global_worker_count"), std::to_string(c.configs[0].workers));
  }
  std::vector<std::string> ranges;
  for (const auto& e : capture.with_message("configuring range group")) {
    EXPECT_EQ(e.target, kBuilderTarget);
    ranges.push_back(*e.field("group_id") + " " + *e.field("start") + " " + *e.field("end"));
  }
  EXPECT_EQ(ranges, c.range_events);
}

// In the overlap case, 0-4 and 2-6 cover the six workers 0 to 5, so 8 - 6 = 2 stay global. Each
// range still keeps its full width of 4, which brings the configured total to 10.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Grouping,
    ::testing::Values(
        GroupingCase{
            "OneRangeLeavesTheRestGlobal", {{0, 4}}, 8, false, {{4, 64}, {4, 64}}, {"1 0 4"}},
        GroupingCase{"RangesCoverAll",
                     {{4, 8}, {0, 4}},
                     8,
                     true,
                     {{0, 64}, {4, 64}, {4, 64}},
                     {"1 0 4", "2 4 8"}},
        GroupingCase{"OverlapCountsEachWorkerOnce",
                     {{0, 4}, {2, 6}},
                     8,
                     false,
                     {{2, 64}, {4, 64}, {4, 64}},
                     {"1 0 4", "2 2 6"}},
        GroupingCase{
            "WholeRangeLogsItsExclusiveEnd", {{0, 8}}, 8, true, {{0, 64}, {8, 64}}, {"1 0 8"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct LayoutCase {
  const char* name;
  std::vector<WorkerRange> ranges;
  std::uint64_t workers;
  // Can exceed `workers`, since overlapping ranges each count their full width.
  std::uint64_t threads;                              // workers started
  std::vector<std::vector<std::uint64_t>> group_ids;  // worker indexes per group
  std::vector<std::string> mismatches;                // "group expected actual"
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, StartsOneNamedWorkerPerCoreInItsGroup) {
  const LayoutCase& c = GetParam();
  if (core_alloc::processor_count() < c.threads) {
    GTEST_SKIP() << "needs " << c.threads << " cores to keep the requested counts";
  }
  log::testing::Capture capture;
  // Declared after the capture, so the scheduler is destroyed first and the capture outlives it.
  CustomScheduler scheduler = builder_for(c.ranges, c.workers).build();
  EXPECT_EQ(scheduler.num_workers(), c.threads);
  ASSERT_EQ(scheduler.worker_groups().size(), c.group_ids.size());

  const auto ready = capture.with_message("worker group ready");
  ASSERT_EQ(ready.size(), c.group_ids.size());
  for (std::size_t g = 0; g < c.group_ids.size(); ++g) {
    const auto& ids = c.group_ids[g];
    // Rebuilds the logged list format, such as "[4, 5, 6, 7]", or "[]" for a group without
    // threads.
    std::string list = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) list += (i ? ", " : "") + std::to_string(ids[i]);
    list += "]";
    EXPECT_EQ(ready[g].field("group_idx"), std::to_string(g));
    EXPECT_EQ(ready[g].field("actual_workers"), std::to_string(ids.size()));
    EXPECT_EQ(ready[g].field("worker_ids"), list);
    // Handles are in start order, so position i must be the thread named after the i-th expected
    // index.
    const auto& handles = scheduler.worker_groups()[g].handles;
    ASSERT_EQ(handles.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string expected = "worker-" + std::to_string(ids[i]);
      EXPECT_EQ(thread_name(handles[i], expected), expected);
    }
  }
  std::vector<std::string> mismatches;
  // Logged only for groups whose thread count differs from their configured count, in group order.
  for (const auto& e : capture.with_message("worker count mismatch")) {
    EXPECT_EQ(e.level, log::Level::Warn);
    mismatches.push_back(*e.field("group_idx") + " " + *e.field("expected") + " " +
                         *e.field("actual"));
  }
  EXPECT_EQ(mismatches, c.mismatches);
  const auto alloc = capture.with_message("custom scheduler core allocation");
  ASSERT_EQ(alloc.size(), 1u);
  EXPECT_EQ(alloc[0].field("worker_threads"), std::to_string(c.threads));
  EXPECT_EQ(capture.with_message("worker-to-group assignment").size(), c.threads);
}

// An empty global group is no mismatch when it was configured with 0 workers, as in
// "TwoRangesCoverAll". In the overlap case, group 0 was configured with 2 but gets the four
// indexes outside both ranges, 6 to 9, while group 2 loses workers 2 and 3 and keeps 2 of its 4.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Layout,
    ::testing::Values(
        LayoutCase{"NoRanges", {}, 4, 4, {{0, 1, 2, 3}}, {}},
        LayoutCase{
            "TwoRangesCoverAll", {{0, 4}, {4, 8}}, 8, 8, {{}, {0, 1, 2, 3}, {4, 5, 6, 7}}, {}},
        LayoutCase{"OneRange", {{0, 4}}, 8, 8, {{4, 5, 6, 7}, {0, 1, 2, 3}}, {}},
        // Configured 2 + 4 + 4 = 10; workers 2-3 sit in both ranges and go to group 1.
        LayoutCase{"Overlap",
                   {{0, 4}, {2, 6}},
                   8,
                   10,
                   {{6, 7, 8, 9}, {0, 1, 2, 3}, {4, 5}},
                   {"0 2 4", "2 4 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns the message of the fatal error that `build` throws; other exceptions pass through and
// fail the test. If the build succeeds, the scheduler is destroyed at the end of the try block.
std::string build_failure(CustomSchedulerBuilder builder) {
  try {
    CustomScheduler scheduler = std::move(builder).build();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "";
}

TEST(BuildFailure, RangeGroupWithoutAnyWorkerThreadIsFatal) {
  if (core_alloc::processor_count() < 8) GTEST_SKIP() << "needs 8 cores";
  // 2-3 lies inside 0-7, which sorts first and takes workers 2 and 3.
  EXPECT_EQ(build_failure(builder_for({{0, 8}, {2, 4}}, 8)),
            "worker group 2 (workers 2-3) has 2 configured workers but no worker thread: its "
            "tasks would never run");
}

TEST(BuildFailure, RangeBeyondTheScaledDownWorkerCountIsFatal) {
  // More workers than cores: the division scales the workers down to the cores left after one
  // system thread, so the last worker index is never started.
  const std::uint64_t workers = core_alloc::processor_count() + 2;
  // With 6 cores, for example, `workers` is 8 and the range {7, 8} holds only index 7, which no
  // thread gets. The message prints the inclusive end, so both bounds read 7.
  const std::string message =
      build_failure(builder_for({{workers - 1, workers}}, workers, /*receivers=*/0));
  EXPECT_EQ(message, "worker group 1 (workers " + std::to_string(workers - 1) + "-" +
                         std::to_string(workers - 1) +
                         ") has 1 configured workers but no worker thread: its tasks would "
                         "never run");
}

}  // namespace
}  // namespace korva::custom_scheduler
