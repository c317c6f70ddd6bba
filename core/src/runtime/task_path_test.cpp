// The task path on real schedulers: streams of a small graph dispatched, run and resolved on
// the workers of the pool and of the custom scheduler, slot recycled by hand between streams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/counter_figures.hpp"
#include "runtime/korva_rt.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "scheduler/scheduler.hpp"

namespace korva::scheduling {
namespace {

using graph_test_util::barrier;
using graph_test_util::res;
using runtime::testing::node;

std::atomic<std::uint64_t> g_last_runs{0};

KorvaValue add_one(const KorvaValue* args, std::uint64_t n) {
  const CmTypes* v = reinterpret_cast<const CmTypes*>(args);
  const std::uint64_t x = n != 0 && v[0].is(Kind::U64) ? *v[0].as_u64() : 0;
  return CmTypes::make_u64(x + 1).into_raw();
}
// The sum of two U64 arguments (a missing or other argument counts 0).
KorvaValue add_both(const KorvaValue* args, std::uint64_t n) {
  const CmTypes* v = reinterpret_cast<const CmTypes*>(args);
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < n && i < 2; ++i) sum += v[i].is(Kind::U64) ? *v[i].as_u64() : 0;
  return CmTypes::make_u64(sum).into_raw();
}
KorvaValue count_last(const KorvaValue*, std::uint64_t) {
  g_last_runs.fetch_add(1);
  return CmTypes::make_none().into_raw();
}

struct PathCase {
  std::string name;
  scheduler::SchedulerKind kind;
  std::uint64_t workers;
  bool inline_continuation;
  bool coalesce;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// A scheduler of the case's kind and the runtime state of `g` on it, one slot.
struct Running {
  std::shared_ptr<scheduler::SchedulerImpl> sched;
  std::optional<runtime::KorvaRt> rt;
  ~Running() {
    if (sched) sched->shutdown();
  }
};

void start(Running& run, const PathCase& pc, graph_compiled::GraphCompiled g) {
  scheduler::SchedulerConfig cfg;
  cfg.kind = pc.kind;
  cfg.workers = pc.workers;
  cfg.system_threads = 1;
  cfg.start_time = clock::Monotonic::now();
  run.sched = std::make_shared<scheduler::SchedulerImpl>(scheduler::create_scheduler(cfg));
  runtime::StateParts parts;
  parts.settings.workers = run.sched->num_workers();
  parts.settings.inline_continuation = pc.inline_continuation;
  parts.settings.coalesce_barriers = pc.coalesce;
  parts.seam = run.sched;
  parts.scheduler = run.sched;
  const auto figures = runtime::node_counter_figures(g.graph, g.node_cache);
  parts.dependency_counter =
      std::make_shared<runtime::MultiThreadedCounter>(1, g.dependency_counts, figures);
  std::vector<std::uint64_t> factors;
  for (const auto& e : g.node_cache) factors.push_back(e.factor);
  parts.result_map = std::make_shared<runtime::LockFreeResultMap>(factors, 3);
  parts.compiled = std::move(g);
  parts.start_time = cfg.start_time;
  run.rt = runtime::KorvaRt::create(std::move(parts));
  if (const auto* custom = run.sched->custom()) {
    custom->set_node_executor(make_node_executor(&**run.rt));
  }
}

// Recycles slot 0 by hand for the next stream and dispatches `initial` of factor 64 each;
// true once the stream's tasks are all counted off, false at the deadline.
bool run_stream(runtime::KorvaRt& rt, std::initializer_list<std::uint16_t> initial) {
  runtime::SharedData& d = *rt;
  runtime::SlotCounters& counters = d.slot_data.counters[0];
  d.exec.result_map->reinit_slot(0);
  const auto gen = static_cast<std::uint32_t>(d.slot_data.generation[0].value.fetch_add(1) + 1);
  counters.pending_tasks.store(d.graph_cache.total_tasks_per_stream);
  std::vector<task::NodeInfo> tasks;
  for (const std::uint16_t n : initial) {
    for (std::uint64_t i = 0; i < 64; ++i) tasks.push_back({0, i, 1, 0, gen, n, false});
  }
  dispatch_nodes(rt, rt.ctx(), tasks, 0, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (counters.pending_tasks.load() != 0 || counters.processing_count.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class TaskPath : public ::testing::TestWithParam<PathCase> {};

// p (initial, 64) -> c (64, reads p) -> d (64, reads c) -> e (1, barrier on d): every stream
// completes, each c instance holds 2 (p adds one to nothing, c one to p's), and e runs once
// per stream.
TEST_P(TaskPath, StreamsCompleteOnRealWorkers) {
  graph_compiled::GraphCompiled g =
      runtime::testing::compile_nodes({node("p", 64), node("c", 64, {res(0)}),
                                       node("d", 64, {res(1)}), node("e", 1, {barrier(2)})});
  for (auto& e : g.node_cache) e.function = add_one;
  g.node_cache[3].function = count_last;
  Running run;
  start(run, GetParam(), std::move(g));
  runtime::SharedData& d = **run.rt;
  g_last_runs.store(0);
  constexpr int kStreams = 20;
  for (int s = 0; s < kStreams; ++s) {
    ASSERT_TRUE(run_stream(*run.rt, {0})) << "stream " << s;
    for (std::uint64_t i = 0; i < 64; ++i) {
      task::NodeInfo cell{0, i, 1, 0, 0, 1, false};
      const auto v = d.exec.result_map->get(cell);
      ASSERT_TRUE(v.has_value()) << "stream " << s << " c " << i;
      EXPECT_EQ(v->as_u64(), std::optional<std::uint64_t>(2)) << i;
    }
  }
  EXPECT_EQ(g_last_runs.load(), static_cast<std::uint64_t>(kStreams));
}

// a, b (initial, 64) -> j (64, reads a and b one to one) -> k (64, reads j) -> e (1, barrier
// on k). j's instance becomes ready when the first of its two predecessors completes, and
// its worker then waits for the other, queued behind it: with one worker that wait holds the
// only thread unless the task is handed back. Every stream completes and j sees both inputs.
TEST_P(TaskPath, JoinOfTwoInitialNodesCompletes) {
  graph_compiled::GraphCompiled g = runtime::testing::compile_nodes(
      {node("a", 64), node("b", 64), node("j", 64, {res(0), res(1)}), node("k", 64, {res(2)}),
       node("e", 1, {barrier(3)})});
  for (auto& e : g.node_cache) e.function = add_one;
  g.node_cache[2].function = add_both;
  g.node_cache[4].function = count_last;
  Running run;
  start(run, GetParam(), std::move(g));
  runtime::SharedData& d = **run.rt;
  g_last_runs.store(0);
  constexpr int kStreams = 5;
  for (int s = 0; s < kStreams; ++s) {
    ASSERT_TRUE(run_stream(*run.rt, {0, 1})) << "stream " << s;
    for (std::uint64_t i = 0; i < 64; ++i) {
      task::NodeInfo cell{0, i, 1, 0, 0, 2, false};
      const auto v = d.exec.result_map->get(cell);
      ASSERT_TRUE(v.has_value()) << "stream " << s << " j " << i;
      EXPECT_EQ(v->as_u64(), std::optional<std::uint64_t>(2)) << i;
    }
  }
  EXPECT_EQ(g_last_runs.load(), static_cast<std::uint64_t>(kStreams));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskPath,
    ::testing::Values(
        PathCase{"PoolOneWorker", scheduler::SchedulerKind::WorkStealing, 1, false, false},
        PathCase{"PoolFourWorkers", scheduler::SchedulerKind::WorkStealing, 4, false, true},
        PathCase{"PoolInline", scheduler::SchedulerKind::Fifo, 4, true, false},
        PathCase{"CustomOneWorker", scheduler::SchedulerKind::Custom, 1, false, false},
        PathCase{"CustomFourWorkers", scheduler::SchedulerKind::Custom, 4, false, true},
        PathCase{"CustomInline", scheduler::SchedulerKind::Custom, 4, true, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korva::scheduling
