/*
 * Runs the scheduler facade through `create_scheduler` on the pool kinds and the custom kind, with
 * one set of expectations wherever the two must agree. The tests check which scheduler a kind
 * selects, group lookup, the core layout, counters and `idle`, shutdown and release of tasks, and
 * the hand-over of a recorder. Tests that need a busy scheduler park its workers in a `Gate`, look
 * at the state while nothing can move, then open the gate and poll with `wait_for`. Completion
 * counts and the release of closures lag behind the opening of the gate, hence the polling.
 * Ownership is observed through `shared_ptr` use counts held by queued closures.
 */
#include "scheduler/scheduler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "scheduler/scheduler_test_util.hpp"
#include "scheduler/worker_ids.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::scheduler {
namespace {

using namespace std::chrono_literals;
using async_recorder::AsyncRecorder;
using worker_range::WorkerRange;
using worker_range::WorkerRangeSpec;

using test_util::Gate;
using test_util::kTimeout;
using test_util::wait_for;

// The affinity is present but built from no specs, which differs from an absent one: the custom
// scheduler keeps the former and still has only its global group. Receiver threads, recording and
// the recorder keep their defaults (0, off, null) unless a test sets them.
SchedulerConfig config_for(SchedulerKind kind, std::uint64_t workers = 2) {
  SchedulerConfig config;
  config.kind = kind;
  config.workers = workers;
  config.system_threads = 1;
  config.start_time = clock::Monotonic::now();
  config.affinity = WorkerAffinityConfig::from_worker_specs({}, workers);
  return config;
}

// Adds a count spec beside the ranges, so that lookups can show that a count gets no group of its
// own. Repeated ranges collapse in the set, and the set's iteration order is unspecified, so group
// numbers expected by the tests must not depend on it.
WorkerAffinityConfig ranges_of(const std::vector<WorkerRange>& ranges, std::uint64_t workers) {
  std::unordered_set<WorkerRangeSpec> specs;
  for (const WorkerRange& r : ranges) specs.insert(WorkerRangeSpec::of_range(r));
  specs.insert(WorkerRangeSpec::of_count(2));
  return WorkerAffinityConfig::from_worker_specs(specs, workers);
}

// Works because a fatal error reaches the test as a thrown `FatalError`; an exception of another
// type passes through to the test framework.
std::string fatal_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "";
}

TEST(CreateScheduler, KindChoosesTheScheduler) {
  struct Case {
    std::uint8_t kind;
    bool custom;
  };
  // 3 and 255 stand for values beyond the kinds used elsewhere in these tests: whatever is neither
  // 0 nor 1 must select the custom scheduler and not be rejected.
  for (const Case c :
       {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, true}, Case{255, true}}) {
    SchedulerImpl scheduler = create_scheduler(config_for(static_cast<SchedulerKind>(c.kind)));
    EXPECT_EQ(scheduler.has_typed_spawn(), c.custom) << int(c.kind);
    EXPECT_EQ(scheduler.custom() != nullptr, c.custom) << int(c.kind);
    // Fatal on mismatch, because the next check dereferences `pool()`.
    ASSERT_EQ(scheduler.pool() != nullptr, !c.custom) << int(c.kind);
    if (!c.custom) {
      EXPECT_EQ(scheduler.pool()->kind(), static_cast<SchedulerKind>(c.kind));
    }
    EXPECT_EQ(scheduler.num_workers(), 2u);
  }
}

TEST(CreateScheduler, WorkerCountOfZeroIsFatalForEveryKind) {
  for (const SchedulerKind kind :
       {SchedulerKind::Fifo, SchedulerKind::WorkStealing, SchedulerKind::Custom}) {
    // The configuration is built inside the lambda too, so a fatal error raised while deriving the
    // affinity for 0 workers would also be caught and compared.
    EXPECT_EQ(fatal_text([&] { create_scheduler(config_for(kind, 0)); }),
              "worker count must be at least 1");
  }
}

TEST(SchedulerImpl, SpawnNodeOnThePoolIsFatal) {
  SchedulerImpl scheduler = create_scheduler(config_for(SchedulerKind::WorkStealing));
  EXPECT_EQ(fatal_text([&] { scheduler.spawn_node(0, 1, NodeTaskDesc{}); }),
            "spawn_node requires has_typed_spawn() == true");
}

TEST(SchedulerImpl, GroupForAnswersFromTheCustomSchedulersRangesOnly) {
  const WorkerRangeSpec first = WorkerRangeSpec::of_range({0, 2});
  const WorkerRangeSpec second = WorkerRangeSpec::of_range({2, 4});
  // Overlaps both configured ranges but equals neither. Lookup goes by the exact range, so this
  // one falls back to group 0 instead of joining a neighbour.
  const WorkerRangeSpec unknown = WorkerRangeSpec::of_range({1, 3});
  const WorkerRangeSpec count = WorkerRangeSpec::of_count(2);
  struct Case {
    const char* name;
    SchedulerKind kind;
    bool with_ranges;
    std::vector<std::uint64_t> groups;  // first, second, unknown, count, none
  };
  const Case cases[] = {
      {"pool with ranges", SchedulerKind::WorkStealing, true, {0, 0, 0, 0, 0}},
      {"fifo pool with ranges", SchedulerKind::Fifo, true, {0, 0, 0, 0, 0}},
      {"custom with ranges", SchedulerKind::Custom, true, {1, 2, 0, 0, 0}},
      {"custom without ranges", SchedulerKind::Custom, false, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SchedulerConfig config = config_for(c.kind, 4);
    if (c.with_ranges) config.affinity = ranges_of({{0, 2}, {2, 4}}, 4);
    SchedulerImpl scheduler = create_scheduler(std::move(config));
    // Asks through the base interface, so the test also covers the virtual call that a holder of a
    // plain `WorkerGroupSource` makes.
    const worker_groups::WorkerGroupSource& source = scheduler;
    const std::vector<std::uint64_t> got = {source.group_for(first), source.group_for(second),
                                            source.group_for(unknown), source.group_for(count),
                                            source.group_for(std::nullopt)};
    EXPECT_EQ(got, c.groups) << c.name;
  }
}

TEST(SchedulerImpl, EmptyAffinityGivesTheCustomSchedulerOneGlobalGroupOfAllWorkers) {
  // Both forms must give the same single group of 3 workers; they differ only in whether
  // `affinity()` still reports a configuration afterwards.
  for (const bool absent : {false, true}) {
    SchedulerConfig config = config_for(SchedulerKind::Custom, 3);
    if (absent) config.affinity.reset();
    SchedulerImpl scheduler = create_scheduler(std::move(config));
    const auto& groups = scheduler.custom()->worker_groups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].handles.size(), 3u);
    EXPECT_EQ(scheduler.custom()->affinity().has_value(), !absent);
  }
}

TEST(SchedulerImpl, ReportsTheCoreLayoutOfEitherScheduler) {
  for (const SchedulerKind kind : {SchedulerKind::WorkStealing, SchedulerKind::Custom}) {
    SchedulerConfig config = config_for(kind, 2);
    config.receiver_threads = 1;
    // Offset 0, one resolution thread, one receiver thread and two workers, as in the
    // configuration. Taking the expectation from the allocator instead of literals means that the
    // test checks what the facade passes on, not the layout policy.
    const core_alloc::CoreAllocation expected = core_alloc::allocate_cores(0, 1, 1, 2);
    SchedulerImpl scheduler = create_scheduler(std::move(config));
    EXPECT_EQ(scheduler.main_core(), expected.main_core);
    EXPECT_EQ(scheduler.num_workers(), expected.worker_threads);
    EXPECT_EQ(scheduler.system_core_start(), expected.system_core_start);
    EXPECT_EQ(scheduler.system_threads(), expected.system_threads);
    EXPECT_EQ(scheduler.receiver_core_start(), expected.receiver_core_start);
    EXPECT_EQ(scheduler.receiver_threads(), expected.receiver_threads);
  }
}

// Every worker thread is held in one task at once (each task waits until all have entered),
// so the `WORKER_ID`s the tasks read are those of every worker: they are the scheduler's
// worker cores, and none of them is a core of the main, resolution or receiver threads.
TEST(SchedulerImpl, WorkerCoresAreTheCoresEveryWorkerReports) {
  struct Case {
    const char* name;
    SchedulerKind kind;
    std::uint64_t workers;
    std::vector<WorkerRange> ranges;
  };
  const Case cases[] = {
      {"work stealing", SchedulerKind::WorkStealing, 3, {}},
      {"fifo", SchedulerKind::Fifo, 2, {}},
      {"custom", SchedulerKind::Custom, 3, {}},
      {"custom with affinity groups", SchedulerKind::Custom, 5, {{0, 2}, {2, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerConfig config = config_for(c.kind, c.workers);
    config.receiver_threads = 1;
    if (!c.ranges.empty()) config.affinity = ranges_of(c.ranges, c.workers);
    // The gate, mutex, set and counter are captured by reference in tasks, so they are declared
    // before the scheduler and destroyed after it.
    Gate gate;
    std::mutex mutex;
    // A multiset keeps duplicates: if two workers reported the same id, the sequence would differ
    // from the distinct `worker_cores()` instead of hiding the clash.
    std::multiset<std::uint64_t> seen;
    int tasks = 0;
    SchedulerImpl scheduler = create_scheduler(std::move(config));

    // Every worker also serves the global set (group 0), so the range groups' workers are
    // held first; then the global tasks can only reach the global group's workers.
    std::vector<std::pair<std::uint64_t, std::size_t>> spawns = {{0, scheduler.num_workers()}};
    if (scheduler.custom() != nullptr) {
      spawns.clear();
      const auto& groups = scheduler.custom()->worker_groups();
      // The index is unsigned, so it is tested before it is decremented: three groups give 2, 1, 0
      // and the loop ends without using a wrapped value. Group 0 must come last.
      for (std::size_t g = groups.size(); g-- > 0;) spawns.push_back({g, groups[g].handles.size()});
    }
    // Opens the gate and waits for the tasks on every way out of an iteration, so no task
    // outlives the state it uses.
    struct Release {
      Gate& gate;
      const SchedulerImpl& scheduler;
      // A reference, so the destructor sees the number of tasks spawned by then, also when an
      // assertion leaves the loop half way.
      const int& tasks;
      ~Release() {
        gate.open();
        // A non-fatal check, since the fatal assertion macros return from the function and cannot
        // be used in a destructor.
        EXPECT_TRUE(wait_for([&] { return scheduler.total_completed() == std::uint64_t(tasks); }));
      }
    } release{gate, scheduler, tasks};
    for (const auto& [group, count] : spawns) {
      for (std::size_t i = 0; i < count; ++i, ++tasks) {
        scheduler.spawn_with_meta(group, 0, std::nullopt, [&] {
          {
            // The lock ends with this block, before the gate. Held across the wait, it would keep
            // the other tasks from entering, and `wait_entered` would time out.
            std::lock_guard lock(mutex);
            seen.insert(worker_ids::worker_id());
          }
          gate.pass();
        });
      }
      // Both counts are cumulative over the groups: batches of 2, 2 and 1 wait for 2, 4 and 5. The
      // next batch may be spawned only once this one is held, or a free range worker could take a
      // global task.
      ASSERT_TRUE(gate.wait_entered(tasks)) << "group " << group;
    }
    const std::vector<std::uint64_t>& cores = scheduler.worker_cores();
    EXPECT_EQ(cores.size(), scheduler.num_workers());
    // The set iterates in ascending order, which matches the sorted order promised for
    // `worker_cores()`.
    EXPECT_EQ(std::vector<std::uint64_t>(seen.begin(), seen.end()), cores)
        << "one task per worker, each on its own core, in ascending order";
    for (std::uint64_t core : cores) {
      // When there is no main core, the empty optional differs from every core and the check
      // holds.
      EXPECT_NE(std::optional<core_alloc::CoreId>(core_alloc::CoreId{core}), scheduler.main_core());
      EXPECT_FALSE(core >= scheduler.system_core_start() &&
                   core < scheduler.system_core_start() + scheduler.system_threads());
      EXPECT_FALSE(core >= scheduler.receiver_core_start() &&
                   core < scheduler.receiver_core_start() + scheduler.receiver_threads());
    }
    gate.open();
    // Completion must be counted before `shutdown`: the pool's counters then stay at the values of
    // that moment, and `release` still compares them with `tasks` at the end of the iteration.
    ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == std::uint64_t(tasks); }));
    scheduler.shutdown();
    EXPECT_EQ(scheduler.worker_cores(), cores) << "still known after shutdown";
  }
}

TEST(SchedulerImpl, CountsSpawnedAndCompletedJobsOfEitherScheduler) {
  for (const SchedulerKind kind : {SchedulerKind::Fifo, SchedulerKind::Custom}) {
    SchedulerImpl scheduler = create_scheduler(config_for(kind));
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
      // Spreads the jobs over groups 0 to 3 and priorities 0 to 2; job 5, for instance, goes to
      // group 1 at priority 2. No ranges are configured, so on the custom scheduler the groups
      // other than 0 are unknown and land in the global set, while the pool ignores both values.
      scheduler.spawn_with_meta(static_cast<std::uint64_t>(i % 4), static_cast<std::uint8_t>(i % 3),
                                std::nullopt, [&] { ++ran; });
    }
    ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == 100; }));
    EXPECT_EQ(scheduler.total_spawned(), 100u);
    // A job is counted as completed only after it has run, so 100 completions mean that the
    // increments are all done.
    EXPECT_EQ(ran.load(), 100);
  }
}

// `idle` holds only once every spawned task has run: not while a task runs, nor while the
// child it spawned runs after it, on every kind; after shutdown there is nothing to wait for.
TEST(SchedulerImpl, IdleOnlyOnceEverySpawnedTaskAndItsSpawnsHaveRun) {
  for (const SchedulerKind kind :
       {SchedulerKind::WorkStealing, SchedulerKind::Fifo, SchedulerKind::Custom}) {
    SCOPED_TRACE(int(kind));
    SchedulerImpl scheduler = create_scheduler(config_for(kind));
    EXPECT_TRUE(scheduler.idle());
    Gate parent;
    Gate child;
    scheduler.spawn_with_meta(0, 0, std::nullopt, [&] {
      parent.pass();
      // Spawned after the parent's gate but before the parent returns, so the child is counted as
      // spawned before the parent counts as completed. That order leaves no moment in between at
      // which `idle` could be true.
      scheduler.spawn_with_meta(0, 0, std::nullopt, [&] { child.pass(); });
    });
    ASSERT_TRUE(parent.wait_entered(1));
    EXPECT_FALSE(scheduler.idle());
    parent.open();
    ASSERT_TRUE(child.wait_entered(1));
    // Two tasks are spawned and at most the parent has completed, whether or not it has returned
    // yet.
    EXPECT_FALSE(scheduler.idle());
    child.open();
    // Polls, because the completion is counted only after the child has returned from its gate.
    EXPECT_TRUE(wait_for([&] { return scheduler.idle(); }));
    scheduler.shutdown();
    EXPECT_TRUE(scheduler.idle());
  }
}

// Either scheduler, shut down while its workers are busy: queued tasks never run and are
// released (the pool's once its last thread has left); later spawns release their task at
// once; a second shutdown returns at once and the counters stay readable.
TEST(SchedulerImpl, ShutdownReleasesQueuedAndLaterTasksUnrun) {
  for (const SchedulerKind kind : {SchedulerKind::WorkStealing, SchedulerKind::Custom}) {
    SCOPED_TRACE(int(kind));
    // With a single worker, one task held in the gate is enough to keep everything spawned later
    // in the queue.
    auto scheduler = std::make_shared<SchedulerImpl>(create_scheduler(config_for(kind, 1)));
    Gate gate;
    scheduler->spawn_with_meta(0, 0, std::nullopt, [&] { gate.pass(); });
    ASSERT_TRUE(gate.wait_entered(1));
    auto token = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) {
      // Each queued closure owns a copy of the token, so the use count tells how many are alive:
      // 20 queued plus the local one make 21.
      scheduler->spawn_with_meta(0, 1, std::nullopt, [token, &ran] { ++ran; });
    }

    // On its own thread, because the custom scheduler's `shutdown` joins the worker that this test
    // still holds; called here directly, it would block until the gate timed out.
    std::thread stopper([&] { scheduler->shutdown(); });
    if (kind == SchedulerKind::WorkStealing) {
      stopper.join();  // the pool does not wait for its thread
      EXPECT_EQ(token.use_count(), 21) << "the pool's queue outlives its running thread";
      gate.open();
    } else {
      // The custom scheduler joins its worker, which is still in the gate.
      ASSERT_TRUE(wait_for([&] { return scheduler->custom()->shared()->shutdown_requested(); }));
      // Opened only once the stop request is visible. Opened earlier, the worker could leave the
      // gate and take a queued task, and `ran` would not stay 0.
      gate.open();
      stopper.join();
    }
    EXPECT_TRUE(wait_for([&] { return token.use_count() == 1; }));
    EXPECT_EQ(ran.load(), 0);

    scheduler->shutdown();
    scheduler->spawn_with_meta(0, 0, TaskMeta{1, 2, 3, true}, [token, &ran] { ++ran; });
    EXPECT_EQ(token.use_count(), 1) << "a spawn after shutdown keeps its task";
    // One held task and 20 queued ones make 21. The custom scheduler also counts the late spawn,
    // giving 22, while the pool's count stays as it was when it stopped.
    EXPECT_EQ(scheduler->total_spawned(), kind == SchedulerKind::Custom ? 22u : 21u);
    EXPECT_EQ(ran.load(), 0);
  }
}

// A task still running at shutdown may spawn successors that hold the last reference to the
// runtime, and with it to the scheduler: releasing such a task ends the spawn's use of the
// scheduler, on either one (under the asan preset a later touch shows as a use after free).
TEST(SchedulerImpl, ASpawnAfterShutdownMayReleaseTheLastHolderOfTheScheduler) {
  for (const SchedulerKind kind :
       {SchedulerKind::WorkStealing, SchedulerKind::Fifo, SchedulerKind::Custom}) {
    SCOPED_TRACE(int(kind));
    auto scheduler = std::make_shared<SchedulerImpl>(create_scheduler(config_for(kind, 1)));
    scheduler->shutdown();
    const std::weak_ptr<SchedulerImpl> watch = scheduler;
    // The shared pointer is moved into the closure in the same call, so the call goes through a
    // plain pointer that owns nothing.
    SchedulerImpl* raw = scheduler.get();
    // The closure holds the only strong reference. Dropping it inside `spawn_with_meta` destroys
    // the scheduler while its own member function is still running, so that function must not
    // touch any member afterwards.
    raw->spawn_with_meta(0, 0, std::nullopt, [last = std::move(scheduler)] {});
    EXPECT_TRUE(watch.expired());
  }
}

TEST(SchedulerImpl, ReleasingThePoolWithQueuedTasksReleasesThemOnceItsThreadsLeave) {
  auto token = std::make_shared<int>(0);
  Gate gate;
  {
    // Destroyed at the end of the inner block with the gate still closed: the destructor must
    // return without waiting for the held thread, and the queue with its 10 tokens has to outlive
    // the facade.
    SchedulerImpl scheduler = create_scheduler(config_for(SchedulerKind::Fifo, 1));
    scheduler.spawn_with_meta(0, 0, std::nullopt, [&] { gate.pass(); });
    ASSERT_TRUE(gate.wait_entered(1));
    for (int i = 0; i < 10; ++i) scheduler.spawn_with_meta(0, 0, std::nullopt, [token] {});
  }
  gate.open();
  EXPECT_TRUE(wait_for([&] { return token.use_count() == 1; }));
}

std::string temp_path(const std::string& name) {
  // The process id keeps test processes running at the same time from sharing a file.
  return (std::filesystem::temp_directory_path() /
          (name + "_" + std::to_string(::getpid()) + ".csv"))
      .string();
}

TEST(SchedulerImpl, RecorderHandOver) {
  struct Case {
    const char* name;
    SchedulerKind kind;
    bool record;
    bool hand_in;
    bool scheduler_records;  // the scheduler ends up with a recorder
  };
  const Case cases[] = {
      {"pool, record, handed in", SchedulerKind::WorkStealing, true, true, true},
      {"pool, record, none handed in", SchedulerKind::WorkStealing, true, false, true},
      {"pool, no record, handed in", SchedulerKind::WorkStealing, false, true, false},
      {"custom, record, handed in", SchedulerKind::Custom, true, true, true},
      {"custom, record, none handed in", SchedulerKind::Custom, true, false, true},
      {"custom, no record, handed in", SchedulerKind::Custom, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<AsyncRecorder> handed = c.hand_in ? AsyncRecorder::create(8, 100) : nullptr;
    SchedulerConfig config = config_for(c.kind, 2);
    config.record = c.record;
    // A copy, so the test keeps its own reference. Once the configuration is gone, a use count of
    // 1 shows that the scheduler did not keep the recorder.
    config.recorder = handed;
    SchedulerImpl scheduler = create_scheduler(std::move(config));
    const std::shared_ptr<AsyncRecorder>& held = c.kind == SchedulerKind::Custom
                                                     ? scheduler.custom()->shared()->recorder()
                                                     : scheduler.pool()->recorder();
    EXPECT_EQ(held != nullptr, c.scheduler_records);
    if (c.hand_in && c.record) {
      EXPECT_EQ(held, handed);
    }
    if (c.hand_in && !c.record) {
      EXPECT_EQ(handed.use_count(), 1) << "released unused";
    }
    if (!c.hand_in && c.record) {
      // A recorder that the scheduler makes itself has one channel per worker, resolution and
      // receiver thread: 2 + 1 + 0 = 3 if the layout grants the requested counts. The main thread
      // is not part of the sum.
      EXPECT_EQ(held->num_channels(), scheduler.num_workers() + scheduler.system_threads() +
                                          scheduler.receiver_threads());
    }
  }
}

TEST(SchedulerImpl, PoolWithoutRecorderWritesNoFileAndSaysSo) {
  SchedulerConfig config = config_for(SchedulerKind::Fifo);
  config.recorder = AsyncRecorder::create(4, 100);  // record off: released unused
  SchedulerImpl scheduler = create_scheduler(std::move(config));
  const std::string path = temp_path("facade_no_recorder");
  // Clears a leftover file first, so that its absence after the call says something about
  // `write_record`.
  std::filesystem::remove(path);
  // Starts after the scheduler is created, so that start-up messages do not count towards the
  // single event expected.
  log::testing::Capture capture;
  scheduler.write_record(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, kSchedulerTarget);
  EXPECT_EQ(events[0].message, "recorder not enabled");
}

TEST(SchedulerImpl, PoolRecordWriteFailureIsLoggedAndIgnored) {
  SchedulerConfig config = config_for(SchedulerKind::WorkStealing, 1);
  config.record = true;
  SchedulerImpl scheduler = create_scheduler(std::move(config));
  scheduler.spawn_with_meta(0, 0, TaskMeta{0, 0, 4, true}, [] {});
  ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == 1; }));
  log::testing::Capture capture;
  // The parent directory is missing, so the file cannot be created. The call must still return
  // normally, with the failure visible only as a logged event carrying an `error` field.
  scheduler.write_record("/nonexistent-dir-for-korva/sched.csv");
  const auto warnings = capture.with_message("failed to write records");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, kSchedulerTarget);
  EXPECT_TRUE(warnings[0].field("error").has_value());
}

}  // namespace
}  // namespace korva::scheduler
