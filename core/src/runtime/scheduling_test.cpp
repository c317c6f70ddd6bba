#include "runtime/scheduling.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "scheduler/worker_ids.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "time_buffer/manager.hpp"

namespace korva::scheduling {
namespace {

using graph_test_util::res;
using runtime::KorvaRt;
using runtime::RuntimeSettings;
using runtime::testing::compile_nodes;
using runtime::testing::make_test_state;
using runtime::testing::node;
using runtime::testing::TestState;
using scheduler::SpawnSeamDouble;
using task::NodeInfo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Calls seen by the test functions, in order, as (function, first argument or -1).
std::vector<std::pair<char, std::int64_t>> g_calls;

std::int64_t first_arg(const KorvaValue* args, std::uint64_t n) {
  if (n == 0) return -1;
  const CmTypes& v = *reinterpret_cast<const CmTypes*>(args);
  return v.is(Kind::U64) ? static_cast<std::int64_t>(*v.as_u64()) : -1;
}

KorvaValue fn_a(const KorvaValue* args, std::uint64_t n) {
  g_calls.emplace_back('a', first_arg(args, n));
  return CmTypes::make_u64(7).into_raw();
}
KorvaValue fn_b(const KorvaValue* args, std::uint64_t n) {
  g_calls.emplace_back('b', first_arg(args, n));
  return CmTypes::make_u64(9).into_raw();
}

NodeInfo task(std::uint16_t node, std::uint64_t index = 0, std::uint64_t count = 1) {
  NodeInfo t;
  t.node = node;
  t.index = index;
  t.count = count;
  return t;
}

// An initial node "p" of factor 4 and its reader "c" of factor 4, both running fn_a.
TestState two_nodes(RuntimeSettings settings, bool typed) {
  graph_compiled::GraphCompiled g = compile_nodes({node("p", 4), node("c", 4, {res(0)})});
  for (auto& e : g.node_cache) e.function = fn_a;
  g.node_cache[0].priority = 0;
  g.node_cache[1].group = 3;
  return make_test_state(std::move(g), settings, typed);
}

// Runs a job on a thread of its own, as a worker would: a thread keeps its copy of each node's
// template for its life, and every test compiles a graph of its own.
void run_job(SpawnSeamDouble::Job& job, runtime::SharedData& data) {
  std::thread([&] {
    if (job.is_typed()) {
      make_node_executor (&data)(job.typed());
    } else {
      std::get<1>(job.task)();
    }
  }).join();
}

struct FormCase {
  std::string name;
  bool typed_scheduler;
  bool prepared;
  bool replaced;
  bool expect_typed;
  char expect_function;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class DispatchForm : public ::testing::TestWithParam<FormCase> {
 protected:
  void SetUp() override { g_calls.clear(); }
};

// A plain ready task goes typed to a scheduler that takes typed tasks; prepared arguments or
// a replaced function force the boxed form, and the pool takes every task boxed. Either way
// the task reaches its group and priority and runs the function dispatch chose.
TEST_P(DispatchForm, ChoosesTypedOrBoxed) {
  const FormCase& c = GetParam();
  TestState s = make_test_state(compile_nodes({node("p", 4)}), {}, c.typed_scheduler);
  s.rt->graph_cache.node_cache[0].function = fn_a;
  s.rt->graph_cache.node_cache[0].priority = 2;
  s.rt->graph_cache.node_cache[0].group = 5;
  thread_locals::ArgLists args(1);
  if (c.prepared) args[0] = std::vector<CmTypes>{CmTypes::make_u64(41)};
  std::vector<std::optional<func_reg::NodeFn>> functions = {fn_b};
  const NodeInfo t = task(0, 2);
  send_to_scheduler(task_execution::Runner{*s.rt, &s.rt}, s.rt.ctx(), {&t, 1}, args,
                    c.replaced ? &functions : nullptr);
  std::vector<SpawnSeamDouble::Job> jobs = s.seam->take_all();
  ASSERT_EQ(jobs.size(), 1u);
  SpawnSeamDouble::Job& job = jobs[0];
  EXPECT_EQ(job.is_typed(), c.expect_typed);
  EXPECT_EQ(job.group, 5u);
  EXPECT_EQ(job.priority, 2u);
  if (job.is_typed()) {
    EXPECT_EQ(job.typed().info, t);
    EXPECT_EQ(job.typed().func, fn_a);
    EXPECT_TRUE(job.typed().record);
  } else {
    EXPECT_EQ(job.meta, (scheduler::TaskMeta{0, 2, 0, true}));
  }
  run_job(job, *s.rt);
  EXPECT_THAT(g_calls, ElementsAre(std::pair{c.expect_function, c.prepared ? 41 : -1}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchForm,
    ::testing::Values(FormCase{"CustomPlainTyped", true, false, false, true, 'a'},
                      FormCase{"CustomPreparedBoxed", true, true, false, false, 'a'},
                      FormCase{"CustomReplacedBoxed", true, false, true, false, 'b'},
                      FormCase{"PoolPlainBoxed", false, false, false, false, 'a'},
                      FormCase{"PoolPreparedBoxed", false, true, false, false, 'a'}),
    [](const auto& info) { return info.param.name; });

// With `record_stream`, only tasks of the slot holding that stream are flagged; post tasks,
// whose slot row has no stream, never are then (their row indexes no per-slot table).
TEST(Dispatch, RecordFlagFollowsTheRecordedStream) {
  RuntimeSettings settings;
  settings.slots = 2;
  settings.record_stream = 5;
  graph_compiled::GraphCompiled g = compile_nodes({node("p", 4)});
  graph_struct::Node post = node("post", 1);
  post.id = 0;
  g.graph.add_post_node(post);
  TestState s = make_test_state(std::move(g), settings, true);
  s.rt->slot_data.stream_id[1].store(5);
  s.rt->slot_data.stream_id[0].store(4);
  NodeInfo tasks[] = {task(0), task(0), task(0)};
  tasks[1].slot = 1;
  tasks[2].is_post = true;
  tasks[2].slot = 3;  // the post-node row: no stream, no per-slot entry
  thread_locals::ArgLists args(3);
  send_to_scheduler(task_execution::Runner{*s.rt, &s.rt}, s.rt.ctx(), tasks, args, nullptr);
  std::vector<SpawnSeamDouble::Job> jobs = s.seam->take_all();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_FALSE(jobs[0].typed().record);
  EXPECT_TRUE(jobs[1].typed().record);
  ASSERT_TRUE(jobs[2].meta.has_value());
  EXPECT_FALSE(jobs[2].meta->record);
}

// Post tasks look their function up by name; only the registry's names resolve.
TEST(Dispatch, PostTasksNameTheirFunctionThroughTheRegistry) {
  graph_compiled::GraphCompiled g = compile_nodes({node("p", 1)});
  graph_struct::Node good = node("post_ok", 1);
  good.id = 0;
  graph_struct::Node bad = node("post_bad", 1);
  bad.id = 1;
  bad.function = "foo";
  bad.priority = 0;
  g.graph.add_post_node(good);
  g.graph.add_post_node(bad);
  TestState s = make_test_state(std::move(g), {}, true);
  NodeInfo post = task(0);
  post.is_post = true;
  post.slot = 2;  // the post-node row
  post.generation = 77;
  thread_locals::ArgLists args(1);
  send_to_scheduler(task_execution::Runner{*s.rt, &s.rt}, s.rt.ctx(), {&post, 1}, args, nullptr);
  std::vector<SpawnSeamDouble::Job> jobs = s.seam->take_all();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0].is_typed());  // post tasks always go boxed
  EXPECT_EQ(jobs[0].meta, (scheduler::TaskMeta{2, 0, 0, true}));
  // A post task is never stale: it runs, stores its result and reports itself.
  run_job(jobs[0], *s.rt);
  const std::optional<CmTypes> stored = s.rt->exec.result_map->get(post);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->is_none());
  EXPECT_EQ(s.rt->exec.batch_rx->try_recv(), std::optional<NodeInfo>(post));

  post.node = 1;
  EXPECT_THAT(
      [&] {
        send_to_scheduler(task_execution::Runner{*s.rt, &s.rt}, s.rt.ctx(), {&post, 1}, args,
                          nullptr);
      },
      ThrowsMessage<FatalError>(StrEq("Post-node function 'foo' not found in registry")));

  TestState none = make_test_state(compile_nodes({node("p", 1)}), {}, true);
  EXPECT_THAT(
      [&] {
        send_to_scheduler(task_execution::Runner{*none.rt, &none.rt}, none.rt.ctx(), {&post, 1},
                          args, nullptr);
      },
      ThrowsMessage<FatalError>(StrEq("Post nodes not initialized")));
}

struct StaleCase {
  std::string name;
  bool typed;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleDrop : public ::testing::TestWithParam<StaleCase> {
 protected:
  void SetUp() override { g_calls.clear(); }
};

// A task whose slot was recycled after it was queued does not run, on either form.
TEST_P(StaleDrop, TaskOfAnOlderGenerationIsDropped) {
  TestState s = two_nodes({}, GetParam().typed);
  const NodeInfo t = task(0, 3);
  thread_locals::ArgLists args(1);
  send_to_scheduler(task_execution::Runner{*s.rt, &s.rt}, s.rt.ctx(), {&t, 1}, args, nullptr);
  s.rt->slot_data.generation[0].value.store(std::uint64_t{1} << 32 | 4);
  log::testing::Capture capture;
  std::vector<SpawnSeamDouble::Job> jobs = s.seam->take_all();
  ASSERT_EQ(jobs.size(), 1u);
  run_job(jobs[0], *s.rt);
  EXPECT_THAT(g_calls, IsEmpty());
  EXPECT_EQ(
      capture.with_message("Stale task dropped: node 0 slot 0 index 3 gen 0 (current 4)").size(),
      1u);
  EXPECT_EQ(s.rt->slot_data.counters[0].processing_count.load(), 0u);
  EXPECT_EQ(s.rt->exec.batch_rx->len(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleDrop,
                         ::testing::Values(StaleCase{"Typed", true}, StaleCase{"Boxed", false}),
                         [](const auto& info) { return info.param.name; });

// The continuation handed back by execution runs on the same thread, without a spawn; its
// function is its own node's.
TEST(Chain, ContinuationRunsInlineWithItsOwnFunction) {
  g_calls.clear();
  RuntimeSettings settings;
  settings.inline_continuation = true;
  settings.workers = 4;
  graph_compiled::GraphCompiled g = compile_nodes({node("p", 1), node("c", 1, {res(0)})});
  g.node_cache[0].function = fn_a;
  g.node_cache[1].function = fn_b;
  TestState s = make_test_state(std::move(g), settings, true);
  std::thread([&] {
    run_task_chain(task_execution::Runner{*s.rt, &s.rt}, fn_a, task(0), std::nullopt, 0);
  }).join();
  EXPECT_THAT(g_calls, ElementsAre(std::pair{'a', -1}, std::pair{'b', 7}));
  EXPECT_EQ(s.seam->pending(), 0u);
  EXPECT_EQ(s.rt->slot_data.counters[0].pending_tasks.load(), 0u);
  EXPECT_EQ(s.rt->slot_data.counters[0].needs_check.load(), 1u);
}

// A task whose argument wait reaches its park phase on a worker is handed back: re-spawned
// boxed behind everything queued (the double marks it), with its record, group and meta, its
// function not called; once the input is stored the re-spawned task runs and resolves. Typed
// tasks (custom) and boxed ones (pool) alike; a task still missing its input goes back again.
struct GiveBackCase {
  std::string name;
  bool typed;
  int missing_runs;  // runs that find the input missing
};

void PrintTo(const GiveBackCase& c, std::ostream* os) { *os << c.name; }

class GiveBack : public ::testing::TestWithParam<GiveBackCase> {
 protected:
  void SetUp() override { g_calls.clear(); }
};

TEST_P(GiveBack, WaitingTaskIsRespawnedBehindAndRunsLater) {
  const GiveBackCase& c = GetParam();
  TestState s = two_nodes({}, c.typed);
  NodeInfo t = task(1, 1);
  thread_locals::ArgLists args(1);
  send_to_scheduler(task_execution::Runner{*s.rt, &s.rt}, s.rt.ctx(), {&t, 1}, args, nullptr);
  std::optional<SpawnSeamDouble::Job> job = s.seam->take();
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->behind);
  runtime::SlotCounters& counters = s.rt->slot_data.counters[0];
  const std::uint64_t pending = counters.pending_tasks.load();
  for (int r = 0; r < c.missing_runs; ++r) {
    SCOPED_TRACE(r);
    run_job(*job, *s.rt);
    EXPECT_THAT(g_calls, IsEmpty());
    EXPECT_EQ(counters.pending_tasks.load(), pending);
    ASSERT_EQ(s.seam->pending(), 1u);
    job = s.seam->take();
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->behind);
    EXPECT_FALSE(job->is_typed());
    EXPECT_EQ(job->group, 3u);
    EXPECT_EQ(job->meta, (scheduler::TaskMeta{0, 1, 1, true}));
  }
  NodeInfo cell = task(0, 1);
  s.rt->exec.result_map->set(cell, CmTypes::make_u64(5));
  run_job(*job, *s.rt);
  EXPECT_THAT(g_calls, ElementsAre(std::pair{'a', 5}));
  EXPECT_EQ(counters.pending_tasks.load(), pending - 1);
  EXPECT_EQ(counters.processing_count.load(), 0u);
  EXPECT_EQ(s.seam->pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, GiveBack,
                         ::testing::Values(GiveBackCase{"TypedOnce", true, 1},
                                           GiveBackCase{"BoxedOnce", false, 1},
                                           GiveBackCase{"TypedTwice", true, 2},
                                           GiveBackCase{"BoxedTwice", false, 2}),
                         [](const auto& info) { return info.param.name; });

// A bulk task handed back at an instance runs only the instances not run yet when it comes
// back, and counts the whole range off once, at its end.
TEST(GiveBackBulk, ResumesAtTheFirstInstanceNotRun) {
  g_calls.clear();
  TestState s = two_nodes({}, false);
  for (std::uint64_t i = 0; i < 2; ++i) {
    s.rt->exec.result_map->set(task(0, i), CmTypes::make_u64(10 + i));
  }
  runtime::SlotCounters& counters = s.rt->slot_data.counters[0];
  const std::uint64_t pending = counters.pending_tasks.load();
  std::thread([&] {
    run_task_chain(task_execution::Runner{*s.rt, &s.rt}, fn_a, task(1, 0, 4), std::nullopt, 0);
  }).join();
  EXPECT_THAT(g_calls, ElementsAre(std::pair{'a', 10}, std::pair{'a', 11}));
  EXPECT_EQ(counters.pending_tasks.load(), pending);
  std::optional<SpawnSeamDouble::Job> job = s.seam->take();
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->behind);
  EXPECT_EQ(job->meta, (scheduler::TaskMeta{0, 0, 1, true}));
  for (std::uint64_t i = 2; i < 4; ++i) {
    s.rt->exec.result_map->set(task(0, i), CmTypes::make_u64(10 + i));
  }
  run_job(*job, *s.rt);
  EXPECT_THAT(g_calls, ElementsAre(std::pair{'a', 10}, std::pair{'a', 11}, std::pair{'a', 12},
                                   std::pair{'a', 13}));
  EXPECT_EQ(counters.pending_tasks.load(), pending - 4);
  EXPECT_EQ(s.seam->pending(), 0u);
}

namespace rows {

// The rows a run writes: the recorder's CSV lines and the stream slot's timing entries.
struct Rows {
  std::vector<std::vector<std::string>> csv;  // fields of each line
  time_buffer::TaskTimes times;
};

class RowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korva_rows_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Three initial nodes n0, n1, n2 of factor 2 on one slot, with a recorder and timing.
  TestState make(std::optional<std::uint64_t> record_stream) {
    RuntimeSettings settings;
    settings.record_stream = record_stream;
    graph_compiled::GraphCompiled g = compile_nodes({node("n0", 2), node("n1", 2), node("n2", 2)});
    for (auto& e : g.node_cache) e.function = fn_a;
    g.graph.add_post_node([] {
      graph_struct::Node p = node("post", 1);
      p.id = 0;
      return p;
    }());
    TestState s = make_test_state(std::move(g), settings, true);
    s.rt->telemetry.recorder = async_recorder::AsyncRecorder::create(1, 1);
    s.rt->telemetry.timing = std::make_shared<time_buffer::TimeBufferManager>(
        time_buffer::TimeBufferManager::new_async(2, 1, false));
    s.rt->slot_data.stream_id[0].store(4);
    return s;
  }

  // Runs `body` on a thread with the recorder's channel and worker number 7.
  static void on_worker(TestState& s, const std::function<void()>& body) {
    std::thread([&] {
      s.rt->telemetry.recorder->attach_current_thread(0);
      worker_ids::set_worker_id(7);
      body();
      async_recorder::clear_worker_recorder();
    }).join();
  }

  Rows collect(TestState& s) {
    Rows out;
    const auto& timing = *s.rt->telemetry.timing;
    timing.start_slot_processing(0);
    auto stats = timing.finish_slot_processing(0);
    EXPECT_TRUE(stats.has_value());
    if (stats) out.times = stats->task_times;
    const std::string path = (dir_ / "records.csv").string();
    if (s.rt->telemetry.recorder->write_to_csv(path)) {
      std::ifstream in(path);
      std::string line;
      std::getline(in, line);  // the header
      while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string f;
        while (std::getline(ss, f, ',')) fields.push_back(f);
        out.csv.push_back(fields);
      }
    }
    return out;
  }

  std::filesystem::path dir_;
};

// Dispatch times itself as "Preparation" (index all ones), also with nothing to dispatch, and
// records one row with task id 65534 only when it dispatched something; each task writes a
// queue-wait row with task id 65535 - 3 x node and a timing entry under its node's name for
// its worker.
TEST_F(RowTest, DispatchAndTasksWriteTheirRows) {
  TestState s = make(std::nullopt);
  const NodeInfo tasks[] = {task(2, 1)};
  on_worker(s, [&] {
    dispatch_nodes(s.rt, s.rt.ctx(), tasks, 42, 0);
    dispatch_nodes(s.rt, s.rt.ctx(), {}, 42, 0);
  });
  std::vector<SpawnSeamDouble::Job> jobs = s.seam->take_all();
  ASSERT_EQ(jobs.size(), 1u);
  on_worker(s, [&] { make_node_executor (&*s.rt)(jobs[0].typed()); });
  const Rows rows = collect(s);
  ASSERT_EQ(rows.csv.size(), 2u);
  // slot, job_id, start_ns, end_ns, worker, task_id, index
  EXPECT_EQ(rows.csv[0][0], "0");
  EXPECT_EQ(rows.csv[0][4], "42");
  EXPECT_EQ(rows.csv[0][5], "65534");
  EXPECT_EQ(rows.csv[0][6], "0");
  EXPECT_EQ(rows.csv[1][4], "7");
  EXPECT_EQ(rows.csv[1][5], "65529");
  EXPECT_EQ(rows.csv[1][6], "1");
  EXPECT_NE(rows.csv[0][1], rows.csv[1][1]);  // one job id each
  ASSERT_TRUE(rows.times.contains("Preparation"));
  ASSERT_EQ(rows.times.at("Preparation").size(), 2u);
  for (const auto& t : rows.times.at("Preparation")) EXPECT_EQ(t.worker, worker_ids::kNoWorker);
  ASSERT_TRUE(rows.times.contains("n2"));
  ASSERT_EQ(rows.times.at("n2").size(), 1u);
  EXPECT_EQ(rows.times.at("n2")[0].worker, 7u);
}

struct RecordCase {
  std::string name;
  std::optional<std::uint64_t> record_stream;
  bool post;
  std::size_t rows;  // queue-wait rows written
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordStreamTest : public RowTest, public ::testing::WithParamInterface<RecordCase> {};

// With `record_stream`, only tasks of the slot holding that stream write their queue-wait
// row; a post task, whose slot row holds no stream, writes one exactly without it, and is
// never timed.
TEST_P(RecordStreamTest, QueueWaitRowsFollowTheRecordedStream) {
  const RecordCase& c = GetParam();
  TestState s = make(c.record_stream);
  NodeInfo t = task(0, 1);
  if (c.post) {
    t.is_post = true;
    t.slot = 2;
  }
  on_worker(s, [&] {
    std::optional<NodeInfo> cont;
    task_execution::execute_single_task(cont, task_execution::Runner{*s.rt, &s.rt}, s.rt.ctx(),
                                        fn_a, t, std::vector<CmTypes>{}, 0);
  });
  const Rows rows = collect(s);
  EXPECT_EQ(rows.csv.size(), c.rows);
  EXPECT_EQ(rows.times.contains("n0"), !c.post);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordStreamTest,
                         ::testing::Values(RecordCase{"NoRecordStream", std::nullopt, false, 1},
                                           RecordCase{"OtherStream", 5, false, 0},
                                           RecordCase{"ThisStream", 4, false, 1},
                                           RecordCase{"PostWithout", std::nullopt, true, 1},
                                           RecordCase{"PostWithRecordStream", 4, true, 0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace rows

}  // namespace
}  // namespace korva::scheduling
