#include "runtime/task_execution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::task_execution {
namespace {

using graph_test_util::constant;
using graph_test_util::res;
using runtime::RuntimeSettings;
using runtime::SharedData;
using runtime::testing::compile_nodes;
using runtime::testing::make_test_state;
using runtime::testing::node;
using runtime::testing::TestState;
using scheduler::SpawnSeamDouble;
using task::NodeInfo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Call {
  char fn;
  std::vector<Kind> kinds;  // of the arguments
  std::uint64_t first = 0;  // bulk: first instance
  std::uint64_t end = 0;    // bulk: end instance
  friend bool operator==(const Call&, const Call&) = default;
};
std::vector<Call> g_calls;
SharedData* g_data = nullptr;  // for the function that recycles its own slot

std::vector<Kind> kinds_of(const KorvaValue* args, std::uint64_t n) {
  std::vector<Kind> out;
  for (std::uint64_t i = 0; i < n; ++i)
    out.push_back(reinterpret_cast<const CmTypes*>(args)[i].kind());
  return out;
}

KorvaValue fn_u64(const KorvaValue* args, std::uint64_t n) {
  g_calls.push_back({'u', kinds_of(args, n)});
  return CmTypes::make_u64(11).into_raw();
}
KorvaValue fn_recycles(const KorvaValue* args, std::uint64_t n) {
  g_calls.push_back({'r', kinds_of(args, n)});
  g_data->slot_data.generation[0].value.fetch_add(1);
  return CmTypes::make_u64(12).into_raw();
}
KorvaValue fn_bulk(std::uint64_t first, std::uint64_t end, const KorvaValue* args,
                   std::uint64_t n) {
  g_calls.push_back({'b', kinds_of(args, n), first, end});
  return CmTypes::make_string("released unread").into_raw();
}

NodeInfo task(std::uint16_t node, std::uint64_t index = 0, std::uint64_t count = 1,
              std::uint32_t generation = 0) {
  NodeInfo t;
  t.node = node;
  t.index = index;
  t.count = count;
  t.generation = generation;
  return t;
}

class TaskExecution : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }

  // p (initial, factor 4) -> c (factor 4) reading p's result; both run fn_u64.
  TestState chain(RuntimeSettings settings = {}, bool typed = true) {
    graph_compiled::GraphCompiled g = compile_nodes({node("p", 4), node("c", 4, {res(0)})});
    for (auto& e : g.node_cache) e.function = fn_u64;
    return make_test_state(std::move(g), settings, typed);
  }

  // On a thread of its own: a thread keeps its copy of each node's template for its life, and
  // every test compiles a graph of its own.
  static void single(TestState& s, const NodeInfo& t, std::optional<NodeInfo>* cont = nullptr) {
    std::optional<NodeInfo> c;
    std::thread([&] {
      execute_single_task(c, Runner{*s.rt, &s.rt}, s.rt.ctx(),
                          s.rt->graph_cache.node_cache[t.node].function, t, std::nullopt, 0);
    }).join();
    if (cont != nullptr) *cont = c;
  }
};

// A task whose predecessor result is missing when its slot moves on gives up its wait, and
// stores, reports and counts nothing.
TEST_F(TaskExecution, StaleWhileCollectingStoresNothing) {
  TestState s = chain();
  s.rt->slot_data.generation[0].value.store(1);
  log::testing::Capture capture;
  single(s, task(1, 2));
  EXPECT_THAT(g_calls, IsEmpty());
  EXPECT_EQ(
      capture.with_message("Stale task dropped during arg collection: node 1 slot 0 index 2 gen 0")
          .size(),
      1u);
  EXPECT_FALSE(s.rt->exec.result_map->is_present(0, 1, 2));
  EXPECT_EQ(s.rt->slot_data.counters[0].pending_tasks.load(), 4u);
  EXPECT_EQ(s.seam->pending(), 0u);
  EXPECT_EQ(s.rt->exec.batch_rx->len(), 0u);
}

// The slot recycled while the function ran: the result belongs to no stream any more.
TEST_F(TaskExecution, StaleBeforeStoringStoresNothing) {
  TestState s = chain();
  s.rt->graph_cache.node_cache[0].function = fn_recycles;
  g_data = &*s.rt;
  log::testing::Capture capture;
  single(s, task(0, 1));
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(
      capture.with_message("Stale task dropped during arg collection: node 0 slot 0 index 1 gen 0")
          .size(),
      1u);
  EXPECT_FALSE(s.rt->exec.result_map->is_present(0, 0, 1));
  EXPECT_EQ(s.seam->pending(), 0u);
  EXPECT_EQ(s.rt->slot_data.counters[0].needs_check.load(), 0u);
}

// Results are stored exactly when a successor reads them; an unconditional node resolves its
// successors here, a node with a conditional successor reports itself on the completion queue.
TEST_F(TaskExecution, StoresWhatIsReadAndHandsOnByItsSuccessors) {
  graph_compiled::GraphCompiled g =
      compile_nodes({node("p", 2), node("c", 2, {res(0)}),
                     node("guarded", 2, {graph_test_util::conditional(res(0))})});
  ASSERT_FALSE(g.node_cache[0].successors_unconditional);
  for (auto& e : g.node_cache) e.function = fn_u64;
  TestState s = make_test_state(std::move(g), {}, true);
  single(s, task(0, 1));
  EXPECT_EQ(s.rt->exec.result_map->get(task(0, 1))->as_u64(), 11u);
  EXPECT_EQ(s.rt->exec.batch_rx->try_recv(), std::optional<NodeInfo>(task(0, 1)));
  EXPECT_EQ(s.seam->pending(), 0u);

  single(s, task(1, 1));  // nobody reads c: released, and resolved here (no successors)
  EXPECT_FALSE(s.rt->exec.result_map->is_present(0, 1, 1));
  EXPECT_EQ(s.rt->exec.batch_rx->len(), 0u);
  EXPECT_EQ(s.rt->slot_data.counters[0].pending_tasks.load(), 1u);
  EXPECT_EQ(s.rt->slot_data.counters[0].needs_check.load(), 1u);
}

// A full completion queue after shutdown: nobody drains it any more, so the record is given
// up instead of waited with.
TEST_F(TaskExecution, CompletionSendGivesUpAtShutdown) {
  graph_compiled::GraphCompiled g =
      compile_nodes({node("p", 2), node("guarded", 2, {graph_test_util::conditional(res(0))})});
  for (auto& e : g.node_cache) e.function = fn_u64;
  TestState s = make_test_state(std::move(g), {}, true, /*batch_queue_capacity=*/1);
  ASSERT_TRUE(s.rt->exec.batch_tx->try_send(task(0, 0)).has_value());
  s.rt->shutdown->store(true);
  single(s, task(0, 1));
  EXPECT_EQ(s.rt->exec.batch_rx->len(), 1u);
  EXPECT_EQ(s.rt->exec.batch_rx->try_recv(), std::optional<NodeInfo>(task(0, 0)));
}

TEST(QueueWaitRow, TaskIdWrapsInSixteenBits) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 65535}, {2, 65529}, {21845, 0}, {21846, 65533}, {65535, 2}};
  for (const auto& [node, id] : cases) EXPECT_EQ(queue_wait_task_id(node), id) << node;
}

// A finished task of a recycled slot touches no counter but marks the slot for a check.
TEST_F(TaskExecution, WorkerResolveOfAStaleTaskOnlyMarksTheSlot) {
  TestState s = chain();
  s.rt->slot_data.generation[0].value.store(3);
  std::optional<NodeInfo> cont;
  worker_resolve_successors(cont, Runner{*s.rt, &s.rt}, s.rt.ctx(), task(0, 0, 1, 2));
  EXPECT_FALSE(cont.has_value());
  const runtime::SlotCounters& c = s.rt->slot_data.counters[0];
  EXPECT_EQ(c.processing_count.load(), 0u);
  EXPECT_EQ(c.needs_check.load(), 1u);
  EXPECT_EQ(c.pending_tasks.load(), 4u);
  EXPECT_EQ(s.seam->pending(), 0u);
}

// With inline continuation, of three ready instances the last runs on this worker and the
// other two are dispatched, each stamped with the slot's generation.
TEST_F(TaskExecution, InlineContinuationKeepsTheLastReadyInstance) {
  RuntimeSettings settings;
  settings.inline_continuation = true;
  settings.workers = 4;
  graph_compiled::GraphCompiled g =
      compile_nodes({node("p", 1), node("c", 3, {graph_test_util::barrier(0)})});
  for (auto& e : g.node_cache) e.function = fn_u64;
  TestState s = make_test_state(std::move(g), settings, true);
  s.rt->slot_data.generation[0].value.store(5);
  std::optional<NodeInfo> cont;
  single(s, task(0, 0, 1, 5), &cont);
  ASSERT_TRUE(cont.has_value());
  EXPECT_EQ(cont->node, 1u);
  EXPECT_EQ(cont->index, 2u);
  EXPECT_EQ(cont->generation, 5u);
  std::vector<SpawnSeamDouble::Job> jobs = s.seam->take_all();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].typed().info.index, 0u);
  EXPECT_EQ(jobs[1].typed().info.index, 1u);
  EXPECT_EQ(jobs[1].typed().info.generation, 5u);
}

// A continuation is kept only for the global group or this worker's own.
TEST_F(TaskExecution, NoContinuationIntoAnotherWorkerGroup) {
  RuntimeSettings settings;
  settings.inline_continuation = true;
  settings.workers = 4;
  graph_compiled::GraphCompiled g = compile_nodes({node("p", 1), node("c", 1, {res(0)})});
  for (auto& e : g.node_cache) e.function = fn_u64;
  g.node_cache[1].group = 2;
  TestState s = make_test_state(std::move(g), settings, true);
  std::optional<NodeInfo> cont;
  single(s, task(0), &cont);
  EXPECT_FALSE(cont.has_value());
  std::vector<SpawnSeamDouble::Job> jobs = s.seam->take_all();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].group, 2u);
}

struct BulkCase {
  std::string name;
  bool results_read;
  std::vector<Call> calls;
};

void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name; }

class BulkTask : public ::testing::TestWithParam<BulkCase> {
 protected:
  void SetUp() override { g_calls.clear(); }
};

KorvaTypeId probe_type_id() { return korva_type_id_from_name("bulk probe"); }
constexpr KorvaBoxVTable kProbeVTable = {nullptr, 0, 0, probe_type_id};

// A node with a bulk entry point whose results nobody reads runs its range in one call; read
// results take one call per instance. A CustomType constant reaches them as AnyHeld.
TEST_P(BulkTask, RunsTheRangeOnceOrPerInstance) {
  const BulkCase& c = GetParam();
  graph_compiled::GraphCompiled g = compile_nodes(
      {node("b", 8, {constant(CmTypes::make_custom_type(KorvaBoxed{nullptr, &kProbeVTable}))}),
       node("r", 8, {graph_test_util::dep(0)})});
  g.node_cache[0].bulk = fn_bulk;
  g.node_cache[0].function = fn_u64;
  g.node_cache[0].result_read = c.results_read;
  TestState s = make_test_state(std::move(g), {}, true);
  std::optional<NodeInfo> cont;
  execute_bulk_task(cont, Runner{*s.rt, &s.rt}, s.rt.ctx(), fn_u64, task(0, 2, 3));
  EXPECT_EQ(g_calls, c.calls);
  for (std::uint64_t i = 0; i < 8; ++i) {
    EXPECT_EQ(s.rt->exec.result_map->is_present(0, 0, i), c.results_read && i >= 2 && i < 5) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BulkTask,
    ::testing::Values(
        BulkCase{"OneBulkCall", false, {{'b', {Kind::AnyHeld}, 2, 5}}},
        BulkCase{"PerInstance",
                 true,
                 {{'u', {Kind::AnyHeld}}, {'u', {Kind::AnyHeld}}, {'u', {Kind::AnyHeld}}}}),
    [](const auto& info) { return info.param.name; });

// A single task passes the same constant as the CustomType it is.
TEST_F(TaskExecution, SingleTaskKeepsCustomType) {
  graph_compiled::GraphCompiled g = compile_nodes(
      {node("b", 2, {constant(CmTypes::make_custom_type(KorvaBoxed{nullptr, &kProbeVTable}))})});
  g.node_cache[0].function = fn_u64;
  TestState s = make_test_state(std::move(g), {}, true);
  single(s, task(0, 1));
  EXPECT_EQ(g_calls, (std::vector<Call>{{'u', {Kind::CustomType}}}));
}

}  // namespace
}  // namespace korva::task_execution
