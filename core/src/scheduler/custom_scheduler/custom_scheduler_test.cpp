/*
 * Drives a scheduler with real worker threads and checks the order of service, routing, job ids,
 * wake-ups, recording and shutdown. `make` builds the scheduler for each test. Where jobs must
 * stay queued, a test first occupies the workers with jobs that block on a `Gate`, then spawns the
 * jobs under test, and either looks into the channels or opens the gate and lets them run. Work is
 * awaited through counters such as `total_completed`, and state that jobs share with the test
 * thread is guarded by a mutex, an atomic or a release/acquire pair.
 */
#include "scheduler/custom_scheduler/custom_scheduler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include <unordered_set>
#include <vector>

#include "scheduler/core_alloc.hpp"
#include "scheduler/scheduler_test_util.hpp"
#include "scheduler/worker_ids.hpp"
#include "support/log.hpp"

namespace korva::custom_scheduler {
namespace {

using namespace std::chrono_literals;
using scheduler::TaskMeta;
using scheduler::WorkerAffinityConfig;
using worker_range::WorkerRange;

using scheduler::test_util::Gate;
using scheduler::test_util::kTimeout;
using scheduler::test_util::wait_for;

// One system thread and no receivers, `workers` workers, optional worker ranges.
CustomScheduler make(std::uint64_t workers, const std::vector<WorkerRange>& ranges = {},
                     bool record = false) {
  CustomSchedulerBuilder builder;
  builder.start_time = clock::Monotonic::now();
  builder.system_threads = 1;
  builder.record = record;
  if (ranges.empty()) {
    // Without ranges one group holds all the workers, and the tests that use it spawn into group
    // 0.
    builder.group_configs.push_back(WorkerGroupConfig{workers, kDefaultSpinCount});
  } else {
    // The builder is consumed as an rvalue, so the result has to be assigned back before `build`.
    // Ranges are half-open: {2, 4} means workers 2 and 3. They pass through an unordered set, so
    // the order written in a test is lost and equal ranges collapse into one; a test must not rest
    // its group numbers on the order of its list.
    builder = std::move(builder).with_affinity_groups(
        WorkerAffinityConfig::from_worker_ranges(
            std::unordered_set<WorkerRange>(ranges.begin(), ranges.end()), workers),
        workers);
  }
  return std::move(builder).build();
}

// The extra core is for the one system thread that `make` reserves: 6 workers need 7 processors.
bool enough_cores(std::uint64_t workers) { return core_alloc::processor_count() >= workers + 1; }

// Sets only what the tests look at. `job_id` is left alone because `spawn_node` overwrites it, and
// the node number doubles as a label that the executor can read back.
NodeTaskDesc typed(std::uint16_t node, bool record = false) {
  NodeTaskDesc task;
  task.info.node = node;
  task.record = record;
  return task;
}

// Labels in the order their jobs ran.
struct Trace {
  // Labels are added on worker threads while the test thread may be reading, so each access to
  // `order` goes through this lock.
  std::mutex mutex;
  std::vector<std::string> order;
  void add(std::string label) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(label));
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return order;
  }
};

// The only worker is held at the gate while six jobs pile up, so the recorded order is the
// worker's choice and not the order of spawning. It takes its own levels 0 and 1, then global 0
// and 1, then its own 2, then global 2.
TEST(CustomScheduler, OneRangeWorkerServesOwnAndGlobalLevelsInFixedOrder) {
  // Range 0-0 with one worker: that worker is group 1's; the global group has none and the
  // range worker serves it too.
  CustomScheduler scheduler = make(1, {{0, 1}});
  // The order is only determined if a single thread serves both sets, so the placement of that
  // worker in group 1 is checked first.
  ASSERT_EQ(scheduler.worker_groups()[1].handles.size(), 1u);
  Trace trace;
  scheduler.set_node_executor(
      [&](const NodeTaskDesc& task) { trace.add("O" + std::to_string(task.info.node)); });
  Gate gate;
  scheduler.spawn_with_meta_in_group(1, 0, std::nullopt, [&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_entered(1));

  // Scrambled: own jobs are typed (label from the node id), global jobs boxed.
  scheduler.spawn_node(1, 2, typed(2));
  scheduler.spawn_with_meta_priority(1, std::nullopt, [&] { trace.add("G1"); });
  scheduler.spawn_node(1, 0, typed(0));
  scheduler.spawn_with_meta_priority(2, std::nullopt, [&] { trace.add("G2"); });
  scheduler.spawn_with_meta_priority(0, std::nullopt, [&] { trace.add("G0"); });
  scheduler.spawn_node(1, 1, typed(1));
  gate.open();

  // Seven is the gate job plus the six labelled ones. The wait also protects the captured locals:
  // `trace` and `gate` are declared after the scheduler, so they are destroyed before its
  // destructor joins the worker.
  ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == 7; }));
  EXPECT_EQ(trace.snapshot(), (std::vector<std::string>{"O0", "O1", "G0", "G1", "O2", "G2"}));
}

struct RouteCase {
  std::uint64_t group;
  std::uint8_t priority;
  std::size_t set;  // 0: the global set, g: group g's set
  std::size_t level;
};

// With both workers held, each spawn stays where routing put it. One job at a time is sent and all
// nine queues are checked, so a job in the wrong queue shows up as well as one missing from the
// right queue.
TEST(CustomScheduler, SpawnsGoToTheGroupAndLevelTheyName) {
  // Groups 0 (no workers), 1 = worker 0, 2 = worker 1.
  CustomScheduler scheduler = make(2, {{0, 1}, {1, 2}});
  Gate gate;
  scheduler.spawn_with_meta_in_group(1, 0, std::nullopt, [&] { gate.pass(); });
  scheduler.spawn_with_meta_in_group(2, 0, std::nullopt, [&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_entered(2));  // both workers held: nothing is taken from the channels

  SharedWorkerState& shared = *scheduler.shared();
  // Reaches the sets directly and not through `channel_for`, which the spawns themselves use; a
  // routing mistake there would otherwise hide itself.
  auto set_of = [&](std::size_t s) -> ChannelSet& {
    return s == 0 ? shared.global() : *shared.group_sets()[s];
  };
  // The last three rows are the edge cases: groups 7 and 3 do not exist here and fall back to the
  // global set, and priority 9 is served as level 2, the last one.
  const RouteCase cases[] = {
      {0, 0, 0, 0}, {0, 1, 0, 1}, {0, 2, 0, 2}, {1, 0, 1, 0}, {2, 1, 2, 1},
      {2, 2, 2, 2}, {7, 1, 0, 1}, {3, 0, 0, 0}, {1, 9, 1, 2},
  };
  for (const bool boxed : {false, true}) {
    for (const RouteCase& c : cases) {
      if (boxed) {
        scheduler.spawn_with_meta_in_group(c.group, c.priority, std::nullopt, [] {});
      } else {
        scheduler.spawn_node(c.group, c.priority, typed(1));
      }
      for (std::size_t s = 0; s < 3; ++s) {
        for (std::size_t level = 0; level < kLevels; ++level) {
          EXPECT_EQ(set_of(s).empty(level), !(s == c.set && level == c.level))
              << (boxed ? "boxed" : "typed") << " group " << c.group << " priority "
              << int(c.priority) << ": set " << s << " level " << level;
        }
      }
      // Empties the set so that the next case again starts from nine empty queues. The drained
      // jobs never run, so this test does not wait for a completion count.
      set_of(c.set).drain();
    }
  }
  gate.open();
}

// One spawn made by a job on group 1's worker: the target group, and whether the target set's
// spinners are hurried to it.
struct PokedSpawn {
  std::uint64_t group;
  bool poked;
};
struct PokeCase {
  const char* name;
  std::vector<PokedSpawn> spawns;  // in this order, by one job
};

// A job on worker 0 does the spawning, since the exemption belongs to the job a worker is running.
// Each spawn is judged by whether the target set's poke counter moved across the call.
TEST(CustomScheduler, OnlyAJobsFirstSpawnIntoItsWorkersSetsLeavesSpinnersAlone) {
  // Groups 0 (no workers), 1 = worker 0, 2 = worker 1.
  CustomScheduler scheduler = make(2, {{0, 1}, {1, 2}});
  SharedWorkerState& shared = *scheduler.shared();
  // The global set counts as one of the worker's own sets, so in the second case the global spawn
  // uses up the exemption and the spawn into group 1 pokes. In the third case the spawn into group
  // 2 pokes but does not use it up, so the following spawn into group 1 is still exempt.
  const PokeCase cases[] = {
      {"own set twice", {{1, false}, {1, true}}},
      {"global set, then own set", {{0, false}, {1, true}}},
      {"another group's set, then own set", {{2, true}, {1, false}}},
  };
  // The test counts as a searcher in every set: a send pokes only while someone searches.
  for (std::uint64_t g = 0; g < 3; ++g) shared.channel_for(g).begin_search();
  std::uint64_t spawned = 0;
  for (const PokeCase& c : cases) {
    std::vector<bool> poked;
    std::atomic<bool> done{false};
    scheduler.spawn_with_meta_in_group(1, 0, std::nullopt, [&] {
      for (const PokedSpawn& spawn : c.spawns) {
        ChannelSet& set = shared.channel_for(spawn.group);
        const std::uint32_t before = set.pokes();
        scheduler.spawn_with_meta_in_group(spawn.group, 2, std::nullopt, [] {});
        poked.push_back(set.pokes() != before);
      }
      // Publishes the plain vector `poked` to the test thread, whose acquire load pairs with this
      // release. It must stay the job's last step, because the captured locals end with the loop
      // iteration once the test sees the flag.
      done.store(true, std::memory_order_release);
    });
    // Counts the outer job and the spawns it makes: 1 + 2 in each of three cases gives 9, and the
    // spawn from outside below makes the awaited total 10.
    spawned += 1 + c.spawns.size();
    ASSERT_TRUE(wait_for([&] { return done.load(std::memory_order_acquire); })) << c.name;
    for (std::size_t i = 0; i < c.spawns.size(); ++i) {
      EXPECT_EQ(poked[i], c.spawns[i].poked) << c.name << ", spawn " << i;
    }
  }
  // Any spawn from outside the workers pokes.
  const std::uint32_t before = shared.global().pokes();
  scheduler.spawn_with_meta_priority(2, std::nullopt, [] {});
  EXPECT_NE(shared.global().pokes(), before);
  // Takes back the searcher that the test registered in each set, so the counts again describe the
  // workers alone.
  for (std::uint64_t g = 0; g < 3; ++g) (void)shared.channel_for(g).end_search();
  ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == spawned + 1; }));
}

// The worker is held so that the level 2 job can be seen in the global set before anyone takes it.
TEST(CustomScheduler, BoxedSpawnWithoutTheGroupIsTheGlobalPrioritySpawn) {
  CustomScheduler scheduler = make(1);
  Gate gate;
  scheduler.spawn_with_meta_priority(0, std::nullopt, [&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_entered(1));
  scheduler.spawn_with_meta_priority(2, std::nullopt, [] {});
  EXPECT_FALSE(scheduler.shared()->global().empty(2));
  gate.open();
  ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == 2; }));
}

// A typed job that finds no executor still counts as completed, otherwise waiting on the counters
// would hang. It is not kept for later either: two typed jobs are spawned in all, yet the first
// executor ends at 1.
TEST(CustomScheduler, TypedJobsBeforeTheExecutorAreDroppedButCountedAndTheFirstExecutorStays) {
  CustomScheduler scheduler = make(1);
  scheduler.spawn_node(0, 1, typed(1));
  ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == 1; }));

  std::atomic<int> first{0};
  std::atomic<int> second{0};
  log::testing::Capture capture;
  scheduler.set_node_executor([&](const NodeTaskDesc&) { ++first; });
  scheduler.set_node_executor([&](const NodeTaskDesc&) { ++second; });
  const auto warnings = capture.with_message("node executor already installed; ignoring");
  // Exactly one warning for two installs shows that the successful first one logs nothing.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].target, kTarget);
  EXPECT_TRUE(warnings[0].fields.empty());

  scheduler.spawn_node(0, 1, typed(1));
  ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == 2; }));
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);
}

TEST(CustomScheduler, JobIdsStartAtZeroAndAreUniqueAcrossSpawnKindsAndThreads) {
  CustomScheduler scheduler = make(2);
  std::mutex mutex;
  std::vector<std::uint64_t> ids;
  scheduler.set_node_executor([&](const NodeTaskDesc& task) {
    std::lock_guard lock(mutex);
    ids.push_back(task.job_id);
  });
  NodeTaskDesc first = typed(1);
  first.job_id = 999;  // overwritten
  scheduler.spawn_node(0, 0, first);
  ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == 1; }));
  {
    // The lock is confined to this block, because the executor needs the same mutex for the jobs
    // spawned next.
    std::lock_guard lock(mutex);
    ASSERT_EQ(ids, std::vector<std::uint64_t>{0});
  }

  constexpr int kPerThread = 2000;
  auto spawner = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      NodeTaskDesc task = typed(1);
      task.job_id = 999;
      scheduler.spawn_node(0, static_cast<std::uint8_t>(i % 3), task);
      scheduler.spawn_with_meta_in_group(0, 1, std::nullopt, [] {});
    }
  };
  std::thread a(spawner);
  std::thread b(spawner);
  a.join();
  b.join();
  // One job from above, then two threads that each make 2000 typed and 2000 boxed spawns: 1 + 2 *
  // 2 * 2000 = 8001.
  const std::uint64_t total = 1 + 2 * 2 * kPerThread;
  ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == total; }));
  EXPECT_EQ(scheduler.total_spawned(), total);
  std::lock_guard lock(mutex);
  const std::set<std::uint64_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  EXPECT_EQ(ids.size(), 1u + 2 * kPerThread);
  // Boxed jobs draw from the same counter but never reach the executor, so the 4001 typed ids seen
  // here may have gaps and the largest may be anything up to 8000.
  EXPECT_LT(*unique.rbegin(), total);
}

TEST(CustomScheduler, RangeLimitedJobsRunOnlyOnTheirWorkersWhileThoseAreBusy) {
  if (!enough_cores(6)) GTEST_SKIP() << "needs 7 cores";
  // Group 1 = workers 2 and 3; workers 0, 1, 4 and 5 are global and stay idle.
  CustomScheduler scheduler = make(6, {{2, 4}});
  std::mutex mutex;
  // One entry per job that ran, repeats included, so its size is the number of jobs run and its
  // values tell where.
  std::multiset<std::uint64_t> ran_on;
  auto note = [&] {
    std::lock_guard lock(mutex);
    ran_on.insert(worker_ids::worker_index());
  };
  scheduler.set_node_executor([&](const NodeTaskDesc&) { note(); });
  Gate gate;
  for (int i = 0; i < 2; ++i) {
    scheduler.spawn_with_meta_in_group(1, 0, std::nullopt, [&] {
      // Noted before blocking, so once both jobs have entered the gate `ran_on` holds exactly
      // these two entries, which the check below relies on.
      note();
      gate.pass();
    });
  }
  ASSERT_TRUE(gate.wait_entered(2));
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) {
    // Alternating by 2 and cycling levels by 3 sends both typed and boxed jobs through all three
    // levels within the 40.
    if (i % 2 == 0) {
      scheduler.spawn_node(1, static_cast<std::uint8_t>(i % 3), typed(3));
    } else {
      scheduler.spawn_with_meta_in_group(1, static_cast<std::uint8_t>(i % 3), std::nullopt, note);
    }
  }
  // Idle global workers have had every chance to take them: all four are parked, and have
  // each come back from a park and re-read every queue about twice since the jobs were sent.
  const std::shared_ptr<SharedWorkerState>& shared = scheduler.shared();
  const std::uint64_t parks_before = shared->parks_ended();
  ASSERT_TRUE(wait_for(
      [&] { return shared->parked_workers() == 4 && shared->parks_ended() >= parks_before + 8; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran_on.size(), 2u) << "a range job ran while its workers were held";
  }
  gate.open();
  ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == 2 + kJobs; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran_on.size(), 2u + kJobs);
  for (std::uint64_t w : ran_on) EXPECT_TRUE(w == 2 || w == 3) << "ran on worker " << w;
}

// Shutting down by call and by release: queued jobs never run and are released with what they
// hold; the workers are joined; a spawn afterwards releases its task at once.
class Shutdown : public ::testing::TestWithParam<bool> {};

// The two ways of stopping share one body; the parameter is true when the scheduler is destroyed
// and false when `shutdown` is called.
TEST_P(Shutdown, JoinsWorkersAndReleasesQueuedJobsUnrun) {
  const bool by_release = GetParam();
  auto scheduler = std::make_unique<CustomScheduler>(make(2));
  std::atomic<int> ran{0};
  scheduler->set_node_executor([&](const NodeTaskDesc&) { ++ran; });
  Gate gate;
  for (int i = 0; i < 2; ++i)
    scheduler->spawn_with_meta_priority(1, std::nullopt, [&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_entered(2));
  auto token = std::make_shared<int>(0);
  for (int i = 0; i < 30; ++i) {
    scheduler->spawn_with_meta_priority(static_cast<std::uint8_t>(i % 3), std::nullopt,
                                        [token, &ran] { ++ran; });
    scheduler->spawn_node(0, static_cast<std::uint8_t>(i % 3), typed(1));
  }
  // The local pointer plus 30 boxed tasks. The 30 typed jobs queued beside them hold no token.
  EXPECT_EQ(token.use_count(), 31);

  // This copy keeps the counters readable after the scheduler is destroyed. It also sharpens the
  // token check: the shared state outlives the scheduler here, so the queued tasks can only have
  // been released by the drain in `shutdown` and not by the state's destruction.
  std::shared_ptr<SharedWorkerState> shared = scheduler->shared();
  // Stopping joins the workers, which are still held at the gate, so it has to run on another
  // thread; called here it would block before the gate could be opened.
  auto stopped = std::async(std::launch::async, [&] {
    if (by_release) {
      scheduler.reset();
    } else {
      scheduler->shutdown();
    }
  });
  // The gate must not open before the flag is set, or a freed worker could go on to a queued job
  // and `ran` would not stay 0.
  ASSERT_TRUE(wait_for([&] { return shared->shutdown_requested(); }));
  gate.open();  // the running jobs finish; nothing queued starts
  ASSERT_EQ(stopped.wait_for(kTimeout), std::future_status::ready);

  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(token.use_count(), 1) << "queued tasks still held after shutdown";
  // Only the two gate jobs count; the 60 drained jobs do not.
  EXPECT_EQ(shared->total_completed(), 2u);

  // After a release there is no scheduler left to call, so the rest applies to the explicit call
  // alone.
  if (!by_release) {
    for (const WorkerGroup& group : scheduler->worker_groups()) EXPECT_TRUE(group.handles.empty());
    scheduler->shutdown();  // returns at once: nothing left to join
    // The spawn pushes its job, sees the shutdown flag and drains the set on the calling thread,
    // so the token is already released when the call returns.
    scheduler->spawn_with_meta_priority(0, std::nullopt, [token, &ran] { ++ran; });
    scheduler->spawn_with_meta_in_group(0, 2, TaskMeta{1, 2, 3, true}, [token, &ran] { ++ran; });
    EXPECT_EQ(token.use_count(), 1) << "a spawn after shutdown keeps its task";
    EXPECT_EQ(ran.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(ByCallAndByRelease, Shutdown, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Release" : "Call"; });

// `shutdown` runs inside a job here. It detaches the calling worker and joins the other one;
// joining itself would keep the promise from ever being set.
TEST(CustomScheduler, AWorkerThatShutsTheSchedulerDownIsNotJoinedByItself) {
  auto scheduler = std::make_shared<CustomScheduler>(make(2));
  std::promise<void> done;
  scheduler->spawn_with_meta_priority(1, std::nullopt, [&] {
    scheduler->shutdown();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(kTimeout), std::future_status::ready);
  // The calling worker was detached; it leaves its loop once its job returns.
  EXPECT_TRUE(wait_for([&] { return scheduler->shared().use_count() == 1; }));
}

struct CsvRow {
  std::uint64_t slot, job_id, start_ns, end_ns, worker, task_id, index;
};

// Checks the header, then reads each line by turning commas into spaces, which works because every
// column is a plain number. The fields are extracted in column order, and a column missing from a
// short line stays 0. A file that cannot be opened fails the header check and gives no rows.
std::vector<CsvRow> read_csv(const std::string& path) {
  std::vector<CsvRow> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "slot,job_id,start_ns,end_ns,worker,task_id,index");
  while (std::getline(in, line)) {
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream fields(line);
    CsvRow r{};
    fields >> r.slot >> r.job_id >> r.start_ns >> r.end_ns >> r.worker >> r.task_id >> r.index;
    rows.push_back(r);
  }
  return rows;
}

std::string temp_path(const std::string& name) {
  // The process id keeps test processes that run at the same time from sharing a file.
  return (std::filesystem::temp_directory_path() /
          (name + "_" + std::to_string(::getpid()) + ".csv"))
      .string();
}

// Five jobs cover typed and boxed spawns with the record flag set and clear, and a boxed spawn
// without meta. Only jobs 0 and 2 may appear in the file.
TEST(CustomScheduler, RecordsExactlyTheTasksThatAskForIt) {
  if (!enough_cores(2)) GTEST_SKIP() << "needs 3 cores";
  CustomScheduler scheduler = make(2, {}, /*record=*/true);
  ASSERT_NE(scheduler.shared()->recorder(), nullptr);
  scheduler.set_node_executor([](const NodeTaskDesc&) {});

  NodeTaskDesc recorded = typed(7, true);
  recorded.info.slot = 3;
  recorded.info.index = 11;
  scheduler.spawn_node(0, 1, recorded);                                     // job 0: recorded
  scheduler.spawn_node(0, 1, typed(8, false));                              // job 1: not
  scheduler.spawn_with_meta_priority(1, TaskMeta{5, 6, 9, true}, [] {});    // job 2: recorded
  scheduler.spawn_with_meta_priority(1, TaskMeta{5, 6, 10, false}, [] {});  // job 3: not
  scheduler.spawn_with_meta_priority(1, std::nullopt, [] {});               // job 4: not
  ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == 5; }));

  const std::string path = temp_path("custom_sched_record");
  // Removes any leftover file, so the rows read back can only come from this run.
  std::filesystem::remove(path);
  scheduler.write_record(path);
  std::vector<CsvRow> rows = read_csv(path);
  std::filesystem::remove(path);
  // Two workers run the jobs, so the order of rows is not fixed; sorting by job id lines them up
  // with `expected`.
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.job_id < b.job_id; });
  ASSERT_EQ(rows.size(), 2u);
  // Worker cores follow the receivers' block, so with two workers the recorded value must be this
  // core or the next one.
  const std::uint64_t first_worker_core =
      scheduler.receiver_core_start() + scheduler.receiver_threads();
  struct Expected {
    std::uint64_t slot, job_id, task_id, index;
  };
  // The node id ends up in the `task_id` column for both kinds: 7 from the typed job's info, 9
  // from the boxed job's meta.
  const Expected expected[] = {{3, 0, 7, 11}, {5, 2, 9, 6}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i].slot, expected[i].slot);
    EXPECT_EQ(rows[i].job_id, expected[i].job_id);
    EXPECT_EQ(rows[i].task_id, expected[i].task_id);
    EXPECT_EQ(rows[i].index, expected[i].index);
    EXPECT_LE(rows[i].start_ns, rows[i].end_ns);
    EXPECT_GE(rows[i].worker, first_worker_core);
    EXPECT_LT(rows[i].worker, first_worker_core + 2);
  }
}

TEST(CustomScheduler, WriteRecordWithoutARecorderWritesAndLogsNothing) {
  CustomScheduler scheduler = make(1);
  const std::string path = temp_path("custom_sched_none");
  std::filesystem::remove(path);
  // Starts after the scheduler is built, so anything logged while building it does not count
  // against the empty result.
  log::testing::Capture capture;
  scheduler.write_record(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(capture.events().empty());
}

// The target directory does not exist, so the write fails. The call must still return normally and
// leave one warning that carries the system's error text.
TEST(CustomScheduler, AFailedRecordWriteIsLoggedAndIgnored) {
  CustomScheduler scheduler = make(1, {}, /*record=*/true);
  scheduler.spawn_with_meta_priority(1, TaskMeta{0, 0, 1, true}, [] {});
  ASSERT_TRUE(wait_for([&] { return scheduler.total_completed() == 1; }));
  log::testing::Capture capture;
  scheduler.write_record("/nonexistent-dir-for-korva/sched.csv");
  const auto warnings = capture.with_message("failed to write scheduler records");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, kTarget);
  EXPECT_NE(warnings[0].field("error").value_or("").find("os error"), std::string::npos);
}

// Every round starts with every worker parked, then one job is sent and must run. A send that
// wakes nobody leaves the job queued until a worker's park times out (500 us): the workers
// count such parks, and there must be none. Through the global set (boxed) and through a
// group's set (typed, a range worker).
struct LostWakeCase {
  const char* name;
  std::vector<WorkerRange> ranges;
  std::uint64_t group;
  bool typed_job;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the type. Without it a failing case would be printed as raw bytes.
void PrintTo(const LostWakeCase& c, std::ostream* os) { *os << c.name; }

class NoLostWakeUp : public ::testing::TestWithParam<LostWakeCase> {};

TEST_P(NoLostWakeUp, NoParkTimesOutWhileAJobWaits) {
  const LostWakeCase& c = GetParam();
  constexpr std::uint64_t kWorkers = 2;
  if (!enough_cores(kWorkers)) GTEST_SKIP() << "needs 3 cores";
  constexpr int kRounds = 1000;
  CustomScheduler scheduler = make(kWorkers, c.ranges);
  std::atomic<int> ran{0};
  scheduler.set_node_executor([&](const NodeTaskDesc&) { ran.fetch_add(1); });
  const std::shared_ptr<SharedWorkerState>& shared = scheduler.shared();
  for (int round = 0; round < kRounds; ++round) {
    // Each round has to start with both workers parked; a worker still spinning could pick the job
    // up without a wake-up, and the round would prove nothing.
    ASSERT_TRUE(wait_for([&] { return shared->parked_workers() == kWorkers; }))
        << "round " << round;
    // Typed jobs are counted by the executor and boxed ones by their own task, so `ran` grows by
    // one per round either way.
    if (c.typed_job) {
      scheduler.spawn_node(c.group, 1, typed(1));
    } else {
      scheduler.spawn_with_meta_in_group(c.group, 1, std::nullopt, [&] { ran.fetch_add(1); });
    }
    ASSERT_TRUE(wait_for([&] { return ran.load() == round + 1; })) << "round " << round;
  }
  // This is the real check. A round with a lost wake-up still passes its own wait, because the
  // park times out and the worker then finds the job; only this counter shows it.
  EXPECT_EQ(shared->lost_wakeups(), 0u);
}

// In the second case worker 0 belongs to group 1 and worker 1 is global, so the typed job can only
// be served if the send wakes worker 0.
INSTANTIATE_TEST_SUITE_P(Sets, NoLostWakeUp,
                         ::testing::Values(LostWakeCase{"GlobalBoxed", {}, 0, false},
                                           LostWakeCase{
                                               "GroupTyped", {WorkerRange{0, 1}}, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korva::custom_scheduler
