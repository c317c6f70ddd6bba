/*
 * Drives the pool scheduler from outside and from its own pool threads, then compares the order,
 * counts, thread placement, task records and log lines it leaves behind with values worked out by
 * hand or by the core division. Most tests follow one path: build a scheduler, spawn small
 * closures, wait until completed tasks match spawned ones, then look at what the closures or the
 * recorder's CSV hold. That wait matters because the closures often capture test locals by
 * reference and the scheduler's destructor does not wait for a running task. The last tests leave
 * out the wait on purpose, to check release and process exit while a task still runs.
 */
#include "scheduler/pool_scheduler.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/core_alloc.hpp"
#include "scheduler/scheduler_test_util.hpp"
#include "scheduler/worker_ids.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::scheduler {

// Stands outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup in
// the namespace of the enum.
void PrintTo(SchedulerKind kind, std::ostream* os) {
  *os << (kind == SchedulerKind::Fifo ? "Fifo" : "WorkStealing");
}

namespace {

using namespace std::chrono_literals;
using async_recorder::AsyncRecorder;

using test_util::Gate;
using test_util::kTimeout;
using test_util::wait_for;

// A scheduler on 1 resolution thread and no receivers, with `workers` pool threads.
PoolScheduler make(SchedulerKind kind = SchedulerKind::WorkStealing, std::uint64_t workers = 1,
                   bool record = false, std::shared_ptr<AsyncRecorder> recorder = nullptr,
                   clock::TimePoint start = clock::Monotonic::now()) {
  // The trailing 1 and 0 are system and receiver threads, so a recorder the scheduler creates
  // itself gets `workers` + 1 channels.
  return PoolScheduler(kind, 0, workers, record, std::move(recorder), start, 1, 0);
}

// Waits until every spawned task has finished, so no task outlives the test's state.
void drain(const PoolScheduler& scheduler) {
  // A timeout is recorded as a failure but does not stop the caller, which goes on to its own
  // checks.
  EXPECT_TRUE(wait_for([&] { return scheduler.total_completed() == scheduler.total_spawned(); }));
}

// One parsed CSV line, with fields in the column order of the header that `write_and_read`
// expects. `worker` holds the core the thread was given, not its index, and `task_id` holds the
// node id from the task's meta.
struct CsvRow {
  std::uint64_t slot, job_id;
  unsigned long long start_ns, end_ns;
  std::uint64_t worker, task_id, index;
};

// Writes the recorder's CSV and reads it back; no file gives no rows.
std::vector<CsvRow> write_and_read(AsyncRecorder& recorder, const std::string& name) {
  // The process id in the name keeps test processes running at the same time from sharing a file.
  const std::string path =
      (std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + ".csv"))
          .string();
  // A file left from an earlier run would otherwise be read as this recorder's output when nothing
  // is written.
  std::filesystem::remove(path);
  EXPECT_TRUE(recorder.write_to_csv(path).has_value());
  std::vector<CsvRow> rows;
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return rows;
  EXPECT_EQ(line, "slot,job_id,start_ns,end_ns,worker,task_id,index");
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    CsvRow row{};
    // Each char swallows one comma, so "2,5,10,20,1,4,22" gives slot 2, job 5, start 10, end 20,
    // worker 1, task 4 and index 22.
    char c1, c2, c3, c4, c5, c6;
    fields >> row.slot >> c1 >> row.job_id >> c2 >> row.start_ns >> c3 >> row.end_ns >> c4 >>
        row.worker >> c5 >> row.task_id >> c6 >> row.index;
    // A missing or non-numeric field puts the stream in the fail state; the message then shows the
    // whole line.
    EXPECT_FALSE(fields.fail()) << line;
    rows.push_back(row);
  }
  std::filesystem::remove(path);
  return rows;
}

// One pool thread whose first task is held: the order in which the queued tasks then run
// shows where each kind puts a spawn.
struct OrderCase {
  const char* name;
  SchedulerKind kind;
  // True spawns the tasks from inside the held task, so they go to that thread's own queue; false
  // spawns them from the test thread, into the shared queue.
  bool from_pool_thread;
  int count;
  // True when the last task spawned is expected to run first.
  bool reversed;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SpawnOrderTest : public ::testing::TestWithParam<OrderCase> {};

// With a single pool thread the tasks cannot overlap, so the order in which they append their
// numbers is the order in which the queue handed them out.
TEST_P(SpawnOrderTest, KindDecidesTheOrderOfSpawnsFromPoolThreads) {
  const OrderCase& c = GetParam();
  Gate gate;
  std::mutex mutex;
  std::vector<int> order;
  PoolScheduler scheduler = make(c.kind);
  ASSERT_EQ(scheduler.num_workers(), 1u);
  auto spawn_all = [&] {
    // `i` is captured by value because the loop moves on before the task runs; the other captures
    // stay valid until `drain` returns.
    for (int i = 0; i < c.count; ++i) {
      scheduler.spawn_task_with_meta(std::nullopt, [&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
      });
    }
  };
  scheduler.spawn_task_with_meta(std::nullopt, [&] {
    // Every spawn is queued before the gate is waited on, so the whole batch is in the thread's
    // own queue before any of it can run.
    if (c.from_pool_thread) spawn_all();
    gate.wait();
  });
  // The held task entered the shared queue first and that queue keeps arrival order, so it runs
  // first even if its thread has not picked it up yet.
  if (!c.from_pool_thread) spawn_all();
  gate.open();
  drain(scheduler);
  std::vector<int> expected;
  // For a count of 3, reversed gives 2, 1, 0 and otherwise 0, 1, 2.
  for (int i = 0; i < c.count; ++i) expected.push_back(c.reversed ? c.count - 1 - i : i);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, expected);
}

// Only a work-stealing thread spawning onto its own queue runs the newest first; outside spawns
// keep arrival order in both kinds.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SpawnOrderTest,
    ::testing::Values(
        OrderCase{"WorkStealingFromPoolThread", SchedulerKind::WorkStealing, true, 3, true},
        OrderCase{"FifoFromPoolThread", SchedulerKind::Fifo, true, 3, false},
        OrderCase{"WorkStealingFromOutside", SchedulerKind::WorkStealing, false, 100, false},
        OrderCase{"FifoFromOutside", SchedulerKind::Fifo, false, 100, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every pool thread runs as worker i pinned to its worker core, with WORKER_ID = that core.
TEST(PoolScheduler, PoolThreadsArePinnedAndCarryTheirCoreAndIndex) {
  constexpr std::uint64_t kWorkers = 3;
  // One resolution core plus three worker cores; on a smaller machine the division would scale the
  // counts and three threads could not be expected.
  if (core_alloc::processor_count() < 1 + kWorkers) GTEST_SKIP() << "needs 4 cores";
  struct Seen {
    std::uint64_t id, index;
    bool pinned_alone;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  PoolScheduler scheduler = make(SchedulerKind::WorkStealing, kWorkers);
  const auto layout = core_alloc::allocate_cores(0, 1, 0, kWorkers);
  for (std::uint64_t t = 0; t < kWorkers; ++t) {
    // Each task holds its thread until every thread has one, so each thread runs one.
    scheduler.spawn_task_with_meta(std::nullopt, [&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      ::pthread_getaffinity_np(::pthread_self(), sizeof set, &set);
      // The result may be empty, so it is tested before `CPU_ISSET` reads it. `CPU_COUNT` of 1
      // together with that bit set means the thread may run on its own core and nowhere else.
      const auto cpu = core_alloc::cpu_of_core(worker_ids::WORKER_ID);
      {
        std::lock_guard lock(mutex);
        seen.push_back({worker_ids::WORKER_ID, worker_ids::WORKER_INDEX,
                        cpu && CPU_COUNT(&set) == 1 && CPU_ISSET(*cpu, &set)});
      }
      // The lock is taken anew for each look, so the other tasks can add their entry between
      // looks. If this wait times out a thread may run two tasks, which the count of distinct
      // indexes below reveals.
      wait_for([&] {
        std::lock_guard lock(mutex);
        return seen.size() == kWorkers;
      });
    });
  }
  drain(scheduler);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), kWorkers);
  std::set<std::uint64_t> indexes;
  for (const Seen& s : seen) {
    indexes.insert(s.index);
    ASSERT_LT(s.index, kWorkers);
    // Worker i must sit on the i-th core of the worker range, the same lookup `create_threadpool`
    // uses to build its list of cores.
    EXPECT_EQ(s.id, layout.core_ids[layout.worker_core_start + s.index]) << "worker " << s.index;
    EXPECT_TRUE(s.pinned_alone) << "worker " << s.index;
  }
  EXPECT_EQ(indexes.size(), kWorkers);
  EXPECT_EQ(worker_ids::WORKER_ID, worker_ids::kNoWorker);  // the test's own thread is no worker
}

// Job ids come from one counter: 8 threads spawning 10,000 tasks each give ids 0..n-1 once
// each, every record carries its task's meta and the core of the thread that ran it.
TEST(PoolScheduler, ConcurrentSpawnsGetEveryJobIdOnceAndRecordTheirMeta) {
  constexpr std::uint64_t kSpawners = 8;
  constexpr std::uint64_t kPerSpawner = 10'000;
  constexpr std::uint64_t kTotal = kSpawners * kPerSpawner;
  PoolScheduler scheduler = make(SchedulerKind::WorkStealing, 4, true);
  ASSERT_NE(scheduler.recorder(), nullptr);
  std::vector<std::thread> spawners;
  for (std::uint64_t s = 0; s < kSpawners; ++s) {
    spawners.emplace_back([&, s] {
      for (std::uint64_t i = 0; i < kPerSpawner; ++i) {
        // A number unique across all spawners: spawner 2 at i = 5 gives 20,005. It travels as the
        // record's index, and slot and node id derive from it, so each row can be checked on its
        // own.
        const std::uint64_t n = s * kPerSpawner + i;
        scheduler.spawn_task_with_meta(
            TaskMeta{n % 7, n, static_cast<std::uint16_t>(n % 1000), true}, [] {});
      }
    });
  }
  for (auto& t : spawners) t.join();
  EXPECT_EQ(scheduler.total_spawned(), kTotal);
  // A task sends its record before the pool counts it as completed, so once the count reaches the
  // total, every record has been sent.
  ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == kTotal; }));

  std::set<std::uint64_t> worker_cores;
  const auto layout = core_alloc::allocate_cores(0, 1, 0, 4);
  for (std::uint64_t i = 0; i < layout.worker_threads; ++i) {
    worker_cores.insert(layout.core_ids[layout.worker_core_start + i]);
  }
  const auto rows = write_and_read(*scheduler.recorder(), "job_ids");
  ASSERT_EQ(rows.size(), kTotal);
  std::vector<std::uint8_t> job_seen(kTotal), index_seen(kTotal);
  std::uint64_t bad = 0;
  for (const CsvRow& r : rows) {
    // Both values index the vectors below, so a row out of range is counted as bad and skipped.
    if (r.job_id >= kTotal || r.index >= kTotal) {
      ++bad;
      continue;
    }
    ++job_seen[r.job_id];
    ++index_seen[r.index];
    // The whole condition adds 0 or 1 per row. Index 12,345 must come with slot 4 (12,345 % 7) and
    // task id 345 (12,345 % 1000).
    bad += r.slot != r.index % 7 || r.task_id != r.index % 1000 || r.start_ns > r.end_ns ||
           worker_cores.count(r.worker) == 0;
  }
  EXPECT_EQ(bad, 0u);
  // The number of rows equals the number of ids, so every id seen exactly once means none is
  // missing and none is repeated.
  EXPECT_EQ(std::count(job_seen.begin(), job_seen.end(), 1), static_cast<long>(kTotal));
  EXPECT_EQ(std::count(index_seen.begin(), index_seen.end(), 1), static_cast<long>(kTotal));
}

// Without a recorder no job id is taken: the spawns are counted per spawning thread instead.
// Outside threads, this scheduler's pool threads (plain and behind spawns) and the pool
// threads of another scheduler, whose worker indexes collide with this one's, all spawn at
// once: every spawn is counted exactly once.
class SpawnCountTest : public ::testing::TestWithParam<SchedulerKind> {};

// 4 spawners with 5,000 rounds make 20,000 rounds. Each adds three tasks to `scheduler`, and every
// second one adds another behind: 60,000 + 10,000 = 70,000.
TEST_P(SpawnCountTest, EverySpawnIsCountedOnceWithoutARecorder) {
  constexpr std::uint64_t kSpawners = 4;
  constexpr std::uint64_t kPerSpawner = 5'000;
  // Per outside spawn: the task, its child, and for every second one a task spawned behind;
  // plus one task spawned from the other scheduler's pool thread.
  constexpr std::uint64_t kTotal = kSpawners * kPerSpawner * 3 + kSpawners * kPerSpawner / 2;
  PoolScheduler scheduler = make(GetParam(), 3);
  PoolScheduler other = make(GetParam(), 3);
  ASSERT_EQ(scheduler.recorder(), nullptr);
  std::vector<std::thread> spawners;
  for (std::uint64_t s = 0; s < kSpawners; ++s) {
    spawners.emplace_back([&, s] {
      for (std::uint64_t i = 0; i < kPerSpawner; ++i) {
        scheduler.spawn_task_with_meta(std::nullopt, [&scheduler, i] {
          scheduler.spawn_task_with_meta(std::nullopt, [] {});
          if (i % 2 == 0) scheduler.spawn_task_behind(std::nullopt, [] {});
        });
        // The inner spawn runs on a pool thread of `other`, so `scheduler` has to count it as an
        // outside spawn although that thread carries a worker index too.
        other.spawn_task_with_meta(
            std::nullopt, [&scheduler] { scheduler.spawn_task_with_meta(std::nullopt, [] {}); });
      }
    });
  }
  for (auto& t : spawners) t.join();
  // Each task of `other` makes its spawn into `scheduler` before it completes, so after this no
  // further spawns come from there.
  drain(other);
  // Waiting for at least the total lets a count that overshoots end the wait and fail the exact
  // comparison below, instead of running into the timeout.
  ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() >= kTotal; }));
  EXPECT_EQ(scheduler.total_completed(), kTotal);
  EXPECT_EQ(scheduler.total_spawned(), kTotal);
  EXPECT_EQ(other.total_spawned(), kSpawners * kPerSpawner);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpawnCountTest,
                         ::testing::Values(SchedulerKind::WorkStealing, SchedulerKind::Fifo),
                         [](const auto& info) {
                           return info.param == SchedulerKind::Fifo ? "Fifo" : "WorkStealing";
                         });

// Which tasks write a record: only those whose meta asks for one on a scheduler that holds a
// recorder.
struct RecordCase {
  const char* name;
  bool record_on;
  bool hand_in_recorder;
  std::vector<std::optional<TaskMeta>> metas;
  // Listed in ascending order, because the test sorts what it reads before comparing.
  std::vector<std::uint64_t> recorded_indexes;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, OnlyTasksAskingForARecordOnARecordingSchedulerWriteOne) {
  const RecordCase& c = GetParam();
  // Three channels, the number the scheduler would create for itself with 2 workers, 1 resolution
  // thread and no receivers.
  auto handed = c.hand_in_recorder ? AsyncRecorder::create(3, 100) : nullptr;
  PoolScheduler scheduler = make(SchedulerKind::WorkStealing, 2, c.record_on, handed);
  if (!c.record_on) {
    EXPECT_EQ(scheduler.recorder(), nullptr);
  } else if (c.hand_in_recorder) {
    EXPECT_EQ(scheduler.recorder(), handed);
  } else {
    ASSERT_NE(scheduler.recorder(), nullptr);
    EXPECT_EQ(scheduler.recorder()->num_channels(), 2u + 1u + 0u);
  }
  for (const auto& meta : c.metas) scheduler.spawn_task_with_meta(meta, [] {});
  drain(scheduler);
  // With recording off the scheduler has let go of the recorder, so the handed-in one is read
  // directly to show that nothing reached it.
  AsyncRecorder* recorder = scheduler.recorder() ? scheduler.recorder().get() : handed.get();
  std::vector<std::uint64_t> indexes;
  if (recorder != nullptr) {
    for (const CsvRow& r : write_and_read(*recorder, c.name)) indexes.push_back(r.index);
  }
  // Two pool threads run the tasks, so the order of the rows is not fixed.
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, c.recorded_indexes);
}

// Covers an absent meta, a meta that declines a record and two that ask for one; only indexes 22
// and 33 may appear.
const std::vector<std::optional<TaskMeta>> kMixedMetas = {
    std::nullopt, TaskMeta{1, 11, 3, false}, TaskMeta{2, 22, 4, true}, TaskMeta{0, 33, 5, true}};

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordTest,
    ::testing::Values(RecordCase{"OwnRecorder", true, false, kMixedMetas, {22, 33}},
                      RecordCase{"HandedInRecorder", true, true, kMixedMetas, {22, 33}},
                      RecordCase{"RecordOffReleasesHandedInRecorder", false, true, kMixedMetas, {}},
                      RecordCase{"RecordOffWithoutRecorder", false, false, kMixedMetas, {}},
                      RecordCase{
                          "NoMetaRecordsNothing", true, false, {std::nullopt, std::nullopt}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A start instant after the clock reading records 0 rather than a wrapped huge value.
TEST(PoolScheduler, TimeStampsBeforeTheStartInstantAreZero) {
  // The start lies an hour ahead, so both clock readings of the task come before it and
  // `nanos_since` returns 0 for each.
  PoolScheduler scheduler = make(SchedulerKind::WorkStealing, 1, true, nullptr,
                                 clock::Monotonic::now() + std::chrono::hours(1));
  scheduler.spawn_task_with_meta(TaskMeta{0, 7, 1, true}, [] {});
  drain(scheduler);
  const auto rows = write_and_read(*scheduler.recorder(), "future_start");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].start_ns, 0u);
  EXPECT_EQ(rows[0].end_ns, 0u);
  // The counter starts at 0 and this is the scheduler's first spawn.
  EXPECT_EQ(rows[0].job_id, 0u);
}

TEST(PoolScheduler, NanosSince) {
  const clock::TimePoint t0 = clock::Monotonic::now();
  struct Case {
    clock::TimePoint now;
    unsigned long long expected;
  } cases[] = {{t0 - 5ns, 0}, {t0, 0}, {t0 + 1ns, 1}, {t0 + 3s, 3'000'000'000ULL}};
  for (const Case& c : cases) {
    // The 128-bit result is narrowed to a type GoogleTest can print; the largest case, three
    // seconds, fits easily.
    EXPECT_EQ(static_cast<unsigned long long>(nanos_since(t0, c.now)), c.expected);
  }
}

// With more workers asked than the machine has, the division scales the counts, and the pool
// has the scaled number of threads; the division is logged.
TEST(PoolScheduler, PoolFollowsTheScaledCoreDivisionAndLogsIt) {
  // More workers than processors, before the resolution thread is even counted, so the division
  // has to scale down on any machine.
  const std::uint64_t workers = core_alloc::processor_count() + 2;
  const auto expected = core_alloc::allocate_cores(0, 1, 0, workers);
  // Must exist before the scheduler, since the division is logged while the constructor runs.
  log::testing::Capture capture;
  PoolScheduler scheduler = make(SchedulerKind::WorkStealing, workers);
  EXPECT_EQ(scheduler.num_workers(), expected.worker_threads);
  EXPECT_EQ(scheduler.main_core(), expected.main_core);
  EXPECT_EQ(scheduler.system_core_start(), expected.system_core_start);
  EXPECT_EQ(scheduler.system_threads(), expected.system_threads);
  EXPECT_EQ(scheduler.receiver_core_start(), expected.receiver_core_start);
  EXPECT_EQ(scheduler.receiver_threads(), expected.receiver_threads);

  const auto allocation = capture.with_message("core allocation");
  ASSERT_EQ(allocation.size(), 1u);
  EXPECT_EQ(allocation[0].target, "korva_core::scheduler");
  EXPECT_EQ(allocation[0].level, log::Level::Info);
  const std::pair<const char*, std::string> fields[] = {
      {"available_cores", std::to_string(expected.core_ids.size())},
      {"system_threads", std::to_string(expected.system_threads)},
      {"system_core_start", std::to_string(expected.system_core_start)},
      {"receiver_threads", std::to_string(expected.receiver_threads)},
      {"receiver_core_start", std::to_string(expected.receiver_core_start)},
      {"worker_threads", std::to_string(expected.worker_threads)},
      {"worker_core_start", std::to_string(expected.worker_core_start)},
      {"main_core", core_alloc::debug(expected.main_core)}};
  for (const auto& [name, value] : fields) EXPECT_EQ(allocation[0].field(name), value) << name;

  const auto assignments = capture.with_message("worker core assignment");
  ASSERT_EQ(assignments.size(), expected.worker_threads);
  // The constructing thread logs the assignments in worker order before the pool starts, so entry
  // i belongs to worker i.
  for (std::uint64_t i = 0; i < assignments.size(); ++i) {
    EXPECT_EQ(assignments[i].level, log::Level::Debug);
    EXPECT_EQ(assignments[i].field("worker"), std::to_string(i));
    EXPECT_EQ(assignments[i].field("core"),
              std::to_string(expected.core_ids[expected.worker_core_start + i]));
  }
}

TEST(PoolScheduler, ReleaseReturnsWhileATaskStillRuns) {
  // The task shares ownership of the gate and flags because it outlives the scheduler, and could
  // outlive this function if a check fails early.
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  {
    PoolScheduler scheduler = make();
    scheduler.spawn_task_with_meta(std::nullopt, [gate, started, finished] {
      started->store(true);
      gate->wait();
      finished->store(true);
    });
    // Terminating drops queued tasks unrun, so the task must already be on its thread before the
    // scheduler is released.
    ASSERT_TRUE(wait_for([&] { return started->load(); }));
    // The scheduler is moved into a local of the async call, so the future becomes ready only
    // after the destructor has returned. The moved-from scheduler has no pool left and its
    // destructor does nothing.
    auto released = std::async(std::launch::async, [s = std::move(scheduler)]() mutable {
      PoolScheduler dropped = std::move(s);
    });
    EXPECT_EQ(released.wait_for(kTimeout), std::future_status::ready);
    // The gate is still closed, so the task cannot have ended; the destructor therefore returned
    // without waiting for it.
    EXPECT_FALSE(finished->load());
  }
  gate->open();
  EXPECT_TRUE(wait_for([&] { return finished->load(); }));
}

class PoolSchedulerDeathTest : public ::testing::Test {
 protected:
  // In this style GoogleTest runs the test binary again for the dying statement, rather than
  // forking a process that may already have threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The process ends normally with the scheduler gone and one of its tasks still running.
TEST_F(PoolSchedulerDeathTest, ProcessExitsCleanlyWhileATaskStillRuns) {
  EXPECT_EXIT(
      {
        auto hold = std::make_shared<std::atomic<bool>>(false);
        auto started = std::make_shared<std::atomic<bool>>(false);
        {
          PoolScheduler scheduler = make();
          scheduler.spawn_task_with_meta(std::nullopt, [hold, started] {
            // Set from the running task so the scope is left only once it holds its thread;
            // nothing sets `hold`, so it keeps looping until the process exits.
            started->store(true);
            while (!hold->load()) std::this_thread::sleep_for(1ms);
          });
          wait_for([&] { return started->load(); });
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The main thread sleeps after the spawn and would then exit with 0, so a fatal error that failed
// to end the process shows up as a wrong exit code. 'pool-0' is the name prefix given in
// `create_threadpool` with the index of the only worker.
TEST_F(PoolSchedulerDeathTest, FatalErrorInATaskEndsTheProcessWith101) {
  EXPECT_EXIT(
      {
        PoolScheduler scheduler = make();
        scheduler.spawn_task_with_meta(std::nullopt, [] { fatal("node failed: {}", 42); });
        std::this_thread::sleep_for(kTimeout);
        std::exit(0);
      },
      ::testing::ExitedWithCode(101), "fatal error in thread 'pool-0': node failed: 42");
}

}  // namespace
}  // namespace korva::scheduler
