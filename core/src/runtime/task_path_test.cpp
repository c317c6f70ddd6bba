// The task path on real schedulers: streams of a small graph dispatched, run and resolved on
// the workers of the pool and of the custom scheduler, slot recycled by hand between streams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

class TaskPath : public ::testing::TestWithParam<PathCase> {};

// p (initial, 64) -> c (64, reads p) -> d (64, reads c) -> e (1, barrier on d): every stream
// completes, each c instance holds 2 (p adds one to nothing, c one to p's), and e runs once
// per stream.
TEST_P(TaskPath, StreamsCompleteOnRealWorkers) {
  const PathCase& pc = GetParam();
  scheduler::SchedulerConfig cfg;
  cfg.kind = pc.kind;
  cfg.workers = pc.workers;
  cfg.system_threads = 1;
  cfg.start_time = clock::Monotonic::now();
  auto sched = std::make_shared<scheduler::SchedulerImpl>(scheduler::create_scheduler(cfg));
  graph_compiled::GraphCompiled g =
      runtime::testing::compile_nodes({node("p", 64), node("c", 64, {res(0)}),
                                       node("d", 64, {res(1)}), node("e", 1, {barrier(2)})});
  for (auto& e : g.node_cache) e.function = add_one;
  g.node_cache[3].function = count_last;
  runtime::StateParts parts;
  parts.settings.workers = sched->num_workers();
  parts.settings.inline_continuation = pc.inline_continuation;
  parts.settings.coalesce_barriers = pc.coalesce;
  parts.seam = sched;
  parts.scheduler = sched;
  const auto figures = runtime::node_counter_figures(g.graph, g.node_cache);
  parts.dependency_counter =
      std::make_shared<runtime::MultiThreadedCounter>(1, g.dependency_counts, figures);
  std::vector<std::uint64_t> factors;
  for (const auto& e : g.node_cache) factors.push_back(e.factor);
  parts.result_map = std::make_shared<runtime::LockFreeResultMap>(factors, 3);
  parts.compiled = std::move(g);
  parts.start_time = cfg.start_time;
  runtime::KorvaRt rt = runtime::KorvaRt::create(std::move(parts));
  if (const auto* custom = sched->custom()) custom->set_node_executor(make_node_executor(&*rt));

  runtime::SharedData& d = *rt;
  runtime::SlotCounters& counters = d.slot_data.counters[0];
  g_last_runs.store(0);
  constexpr int kStreams = 20;
  for (int s = 0; s < kStreams; ++s) {
    d.exec.result_map->reinit_slot(0);
    const auto gen = static_cast<std::uint32_t>(d.slot_data.generation[0].value.fetch_add(1) + 1);
    counters.pending_tasks.store(d.graph_cache.total_tasks_per_stream);
    std::vector<task::NodeInfo> tasks;
    for (std::uint64_t i = 0; i < 64; ++i) tasks.push_back({0, i, 1, 0, gen, 0, false});
    dispatch_nodes(rt, rt.ctx(), tasks, 0, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (counters.pending_tasks.load() != 0 || counters.processing_count.load() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stream " << s;
      std::this_thread::yield();
    }
    for (std::uint64_t i = 0; i < 64; ++i) {
      task::NodeInfo cell{0, i, 1, 0, 0, 1, false};
      const auto v = d.exec.result_map->get(cell);
      ASSERT_TRUE(v.has_value()) << "stream " << s << " c " << i;
      EXPECT_EQ(v->as_u64(), std::optional<std::uint64_t>(2)) << i;
    }
  }
  EXPECT_EQ(g_last_runs.load(), static_cast<std::uint64_t>(kStreams));
  sched->shutdown();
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
