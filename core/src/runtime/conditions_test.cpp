#include "runtime/conditions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/batch_resolution.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::conditions {
namespace {

using graph_struct::Arg;
using graph_struct::ConditionOp;
using graph_test_util::barrier;
using graph_test_util::res;
using runtime::BatchItem;
using runtime::RuntimeSettings;
using runtime::testing::compile_nodes;
using runtime::testing::make_test_state;
using runtime::testing::node;
using runtime::testing::TestState;
using task::NodeInfo;

CmTypes g_result;  // what the condition function returns

KorvaValue cond_fn(const KorvaValue*, std::uint64_t) { return CmTypes(g_result).into_raw(); }
KorvaValue node_fn(const KorvaValue*, std::uint64_t) { return CmTypes::make_u64(3).into_raw(); }

const runtime::MultiSlotBatchStrategy kStrategy;

BatchItem item(std::uint16_t node, std::uint64_t index) {
  BatchItem b;
  b.info.index = index;
  b.info.count = 1;
  b.info.node = node;
  return b;
}

std::size_t drive(TestState& s, std::vector<BatchItem> batch) {
  const auto cond_indexes = s.rt->graph.get_condition_indexes();
  batch_resolution::drive_batch(kStrategy, s.rt, batch, 0, 0, 0, cond_indexes, 0);
  return s.seam->take_all().size();
}

// "p" (initial) feeds "c" one to one; "c" runs only when its node condition holds.
TestState node_condition_graph(ConditionOp op, CmTypes expected, std::uint64_t factor = 1,
                               std::vector<Arg> cond_args = {}) {
  graph_struct::Node c = node("c", factor, {res(0)});
  c.condition = graph_struct::NodeCondition{op, std::move(expected), "noop", std::move(cond_args)};
  graph_compiled::GraphCompiled g = compile_nodes({node("p", factor), std::move(c)});
  g.node_cache[1].condition->function = cond_fn;
  for (auto& e : g.node_cache) e.function = node_fn;
  return make_test_state(std::move(g), RuntimeSettings{}, /*typed_spawn=*/true);
}

// "p" (initial) feeds "c", whose first argument `a` carries the condition.
TestState arg_condition_graph(Arg a) {
  graph_compiled::GraphCompiled g = compile_nodes({node("p", 1), node("c", 1, {std::move(a)})});
  for (auto& e : g.node_cache) e.function = node_fn;
  return make_test_state(std::move(g), RuntimeSettings{}, true);
}

Arg with_condition(Arg a, ConditionOp op, CmTypes value) {
  a.condition = std::make_pair(op, std::move(value));
  return a;
}

std::uint64_t pending_cond(const TestState& s) {
  return s.rt->slot_data.counters[0].pending_cond_tasks.load();
}

std::uint32_t remaining(const TestState& s, std::uint16_t node) {
  return runtime::tagged_count(
      s.rt->slot_data.remaining_spawns.at(0, node).load(), s.rt->generation_of(0),
      static_cast<std::uint32_t>(s.rt->graph_cache.node_cache[node].factor));
}

// Runs a spawned task on a fresh thread, as a worker would (a thread keeps its per-node
// template copies for its life).
// p's results, which the tasks read, are stored first.
void run_jobs(TestState& s) {
  for (std::uint64_t i = 0; i < s.rt->graph_cache.node_cache[0].factor; ++i) {
    s.rt->exec.result_map->set(NodeInfo{0, i, 1, 0, 0, 0, false}, CmTypes::make_u64(3));
  }
  for (auto& job : s.seam->take_all()) {
    std::thread([&] { scheduling::make_node_executor (&*s.rt)(job.typed()); }).join();
  }
}

struct NodeCase {
  std::string name;
  ConditionOp op;
  CmTypes expected;
  CmTypes result;
  bool passes;
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class NodeCondition : public ::testing::TestWithParam<NodeCase> {};

// A pass is dispatched and uses up the instance's pass; a failure dispatches nothing and
// settles the instance.
TEST_P(NodeCondition, PassesExactlyWhenTheComparisonHolds) {
  const NodeCase& c = GetParam();
  g_result = c.result;
  TestState s = node_condition_graph(c.op, c.expected);
  EXPECT_EQ(drive(s, {item(0, 0)}), c.passes ? 1u : 0u);
  EXPECT_EQ(pending_cond(s), c.passes ? 1u : 0u);
  EXPECT_EQ(remaining(s, 1), c.passes ? 0u : 1u);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, NodeCondition,
    ::testing::Values(
        NodeCase{"EqU64", ConditionOp::Eq, CmTypes::make_u64(1), CmTypes::make_u64(1), true},
        NodeCase{"EqUsizeIsAnotherKind", ConditionOp::Eq, CmTypes::make_u64(1),
                 CmTypes::make_usize(1), false},
        NodeCase{"EqI32IsAnotherKind", ConditionOp::Eq, CmTypes::make_u64(1), CmTypes::make_i32(1),
                 false},
        NodeCase{"NeqOtherKind", ConditionOp::Neq, CmTypes::make_u64(0), CmTypes::make_usize(0),
                 true},
        NodeCase{"NeqSame", ConditionOp::Neq, CmTypes::make_u64(0), CmTypes::make_u64(0), false},
        NodeCase{"GtLarger", ConditionOp::Gt, CmTypes::make_u64(5), CmTypes::make_u64(6), true},
        NodeCase{"GtEqual", ConditionOp::Gt, CmTypes::make_u64(5), CmTypes::make_u64(5), false},
        NodeCase{"GtMixedKinds", ConditionOp::Gt, CmTypes::make_u64(5), CmTypes::make_f64(6.0),
                 false},
        NodeCase{"GtSignedBelowZero", ConditionOp::Gt, CmTypes::make_i64(-1), CmTypes::make_i64(-2),
                 false},
        NodeCase{"LtSmaller", ConditionOp::Lt, CmTypes::make_f64(1.5), CmTypes::make_f64(1.0),
                 true},
        NodeCase{"LtNaN", ConditionOp::Lt, CmTypes::make_f64(1.5), CmTypes::make_f64(kNaN), false},
        NodeCase{"GtNaN", ConditionOp::Gt, CmTypes::make_f64(1.5), CmTypes::make_f64(kNaN), false},
        NodeCase{"LtNonNumeric", ConditionOp::Lt, CmTypes::make_string("b"),
                 CmTypes::make_string("a"), false}),
    [](const auto& info) { return info.param.name; });

struct ArgCase {
  std::string name;
  Arg arg;
  std::optional<CmTypes> stored;  // p's result, stored before the completion
  bool passes;
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class ArgCondition : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgCondition, FirstCollectedValueDecides) {
  const ArgCase& c = GetParam();
  TestState s = arg_condition_graph(c.arg);
  if (c.stored) s.rt->exec.result_map->set(NodeInfo{0, 0, 1, 0, 0, 0, false}, *c.stored);
  EXPECT_EQ(drive(s, {item(0, 0)}), c.passes ? 1u : 0u);
  EXPECT_EQ(pending_cond(s), c.passes ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgCondition,
    ::testing::Values(
        ArgCase{"EqHolds", with_condition(res(0), ConditionOp::Eq, CmTypes::make_u64(1)),
                CmTypes::make_u64(1), true},
        ArgCase{"EqOtherKind", with_condition(res(0), ConditionOp::Eq, CmTypes::make_u64(1)),
                CmTypes::make_i32(1), false},
        ArgCase{"NeqZeroOtherKind", with_condition(res(0), ConditionOp::Neq, CmTypes::make_u64(0)),
                CmTypes::make_usize(0), true},
        ArgCase{"GtHolds", with_condition(res(0), ConditionOp::Gt, CmTypes::make_u64(5)),
                CmTypes::make_u64(6), true},
        ArgCase{"LtFails", with_condition(res(0), ConditionOp::Lt, CmTypes::make_u64(5)),
                CmTypes::make_u64(6), false},
        // A barrier argument yields no value; an offset list without offsets, an empty list.
        ArgCase{"NoValue", with_condition(barrier(0), ConditionOp::Neq, CmTypes::make_u64(0)),
                std::nullopt, false},
        ArgCase{"EmptyList", with_condition(res(0, {}), ConditionOp::Neq, CmTypes::make_u64(0)),
                CmTypes::make_u64(1), false}),
    [](const auto& info) { return info.param.name; });

// Both instances of a factor-2 node pass: no pass is left, and a further completion of a
// predecessor in the stream is checked, traced and counts nothing.
TEST(RemainingSpawns, UsedUpPassesSkipTheEdge) {
  g_result = CmTypes::make_u64(1);
  TestState s = node_condition_graph(ConditionOp::Eq, CmTypes::make_u64(1), 2);
  EXPECT_EQ(drive(s, {item(0, 0), item(0, 1)}), 2u);
  EXPECT_EQ(remaining(s, 1), 0u);
  log::testing::Capture capture;
  EXPECT_EQ(drive(s, {item(0, 1)}), 0u);
  EXPECT_EQ(capture
                .with_message("COND_CHECK: pred=0 index=1 succ=1 (c) remaining_spawns=0 "
                              "slot_gen=0 stored_gen=0")
                .size(),
            1u);
  EXPECT_TRUE(capture.with_message("DECREMENT: pred=0 index=1 succ=1 (c) ready_count=0").empty());
  EXPECT_EQ(pending_cond(s), 2u);
  // The next stream of the slot starts with the full factor; the word keeps the generation of
  // the last pass.
  s.rt->slot_data.generation[0].value.store(1);
  capture.clear();
  BatchItem next = item(0, 0);
  next.info.generation = 1;
  drive(s, {next});
  EXPECT_EQ(capture
                .with_message("COND_CHECK: pred=0 index=0 succ=1 (c) remaining_spawns=2 "
                              "slot_gen=1 stored_gen=0")
                .size(),
            1u);
}

// Resolution threads evaluating instances of one condition node at once use up its passes
// without loss: each instance passes once and the count ends at 0.
TEST(RemainingSpawns, ConcurrentPassesEndAtZero) {
  g_result = CmTypes::make_u64(1);
  for (int round = 0; round < 20; ++round) {
    TestState s = node_condition_graph(ConditionOp::Eq, CmTypes::make_u64(1), 8);
    const auto cond_indexes = s.rt->graph.get_condition_indexes();
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::uint64_t i = t; i < 8; i += 4) {
          std::vector<BatchItem> b{item(0, i)};
          batch_resolution::drive_batch(kStrategy, s.rt, b, 0, t, 0, cond_indexes, 0);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.seam->pending(), 8u);
    EXPECT_EQ(remaining(s, 1), 0u);
    EXPECT_EQ(pending_cond(s), 8u);
    EXPECT_EQ(s.rt->slot_data.counters[0].processing_count.load(), 0u);
  }
}

struct SettleCase {
  std::string name;
  std::vector<bool> verdicts;  // of the successive evaluations of instance 0
  bool run_on_worker;          // the passing instance then runs and completes on a worker
  std::uint64_t pending_cond;  // 1 before
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class SettleOnce : public ::testing::TestWithParam<SettleCase> {};

// An instance counts off `pending_cond_tasks` once per stream, whether it failed once or
// twice, passed after a failure and ran on a worker, or only ran.
TEST_P(SettleOnce, CountsEachInstanceOnce) {
  const SettleCase& c = GetParam();
  TestState s = node_condition_graph(ConditionOp::Eq, CmTypes::make_u64(1));
  const auto cond_indexes = s.rt->graph.get_condition_indexes();
  // A failure re-arms the instance: the next completion of p 0 evaluates it again.
  for (const bool pass : c.verdicts) {
    g_result = CmTypes::make_u64(pass ? 1 : 0);
    std::vector<BatchItem> b{item(0, 0)};
    batch_resolution::drive_batch(kStrategy, s.rt, b, 0, 0, 0, cond_indexes, 0);
  }
  EXPECT_EQ(s.seam->pending(), c.verdicts.back() ? 1u : 0u);
  if (c.run_on_worker) run_jobs(s);
  EXPECT_EQ(pending_cond(s), c.pending_cond);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettleOnce,
    ::testing::Values(SettleCase{"FailsOnce", {false}, false, 0},
                      SettleCase{"FailsTwice", {false, false}, false, 0},
                      SettleCase{"FailsThenPasses", {false, true}, false, 0},
                      SettleCase{"FailsThenPassesAndRunsOnAWorker", {false, true}, true, 0},
                      SettleCase{"PassesAndRunsOnAWorker", {true}, true, 0},
                      SettleCase{"PassesOnly", {true}, false, 1}),
    [](const auto& info) { return info.param.name; });

TEST(SettleOnce, OnlyRunningOnAWorkerCountsOnce) {
  g_result = CmTypes::make_u64(1);
  TestState s = node_condition_graph(ConditionOp::Eq, CmTypes::make_u64(1));
  const auto cond_indexes = s.rt->graph.get_condition_indexes();
  std::vector<BatchItem> b{item(0, 0)};
  batch_resolution::drive_batch(kStrategy, s.rt, b, 0, 0, 0, cond_indexes, 0);
  EXPECT_EQ(pending_cond(s), 1u);
  run_jobs(s);
  EXPECT_EQ(pending_cond(s), 0u);
}

// A count-down below 0 is fatal and names slot, node, generation and value.
TEST(SettleOnce, ExtraCountDownIsFatal) {
  TestState s = node_condition_graph(ConditionOp::Eq, CmTypes::make_u64(1));
  s.rt->slot_data.counters[0].pending_cond_tasks.store(0);
  try {
    settle_instance(s.rt->slot_data, 0, 1, 0, 0);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "pending_cond_tasks of slot 0 would fall below 0 (node 1, generation 0, value 0)");
  }
  EXPECT_EQ(s.rt->slot_data.counters[0].pending_cond_tasks.load(), 0u) << "never wrapped";
  // Its bit is set: the same instance never counts again.
  s.rt->slot_data.counters[0].pending_cond_tasks.store(1);
  EXPECT_EQ(settle_instance(s.rt->slot_data, 0, 1, 0, 0), std::nullopt);
  EXPECT_EQ(s.rt->slot_data.counters[0].pending_cond_tasks.load(), 1u);
}

struct GiveUpCase {
  std::string name;
  bool recycle;  // else shut down
  bool node_condition;
  bool during_wait;  // else before the wait starts
};

void PrintTo(const GiveUpCase& c, std::ostream* os) { *os << c.name; }

// Counts the parks of this thread's waits and, at the first one, runs `move`.
class MoveOnPark final : public arg_resolution::ParkHook {
 public:
  explicit MoveOnPark(std::function<void()> move)
      : move_(std::move(move)), previous_(arg_resolution::set_park_hook(this)) {}
  ~MoveOnPark() { arg_resolution::set_park_hook(previous_); }
  void park() override {
    if (parks++ == 0) move_();
  }
  int parks = 0;

 private:
  std::function<void()> move_;
  arg_resolution::ParkHook* previous_;
};

class WatchedWait : public ::testing::TestWithParam<GiveUpCase> {};

// A condition whose predecessor value never comes gives up when its slot is recycled or the
// run shuts down, before or while it waits: the instance fails (settled, re-armed) and
// nothing is dispatched.
TEST_P(WatchedWait, GivesUpAndFails) {
  const GiveUpCase& c = GetParam();
  TestState s =
      c.node_condition
          ? node_condition_graph(ConditionOp::Eq, CmTypes::make_u64(1), 1, {res(0)})
          : arg_condition_graph(with_condition(res(0), ConditionOp::Eq, CmTypes::make_u64(1)));
  g_result = CmTypes::make_u64(1);
  const auto move_on = [&] {
    if (c.recycle) {
      s.rt->slot_data.generation[0].value.store(1);
    } else {
      s.rt->shutdown->store(true);
    }
  };
  if (!c.during_wait) move_on();
  MoveOnPark hook(move_on);
  log::testing::Capture capture;
  std::vector<NodeInfo> ready;
  evaluate_instance(*s.rt, NodeInfo{0, 0, 1, 0, 0, 1, false}, 0,
                    s.rt->graph.get_condition_indexes(), ready);
  EXPECT_EQ(hook.parks, c.during_wait ? 1 : 0);
  EXPECT_TRUE(ready.empty());
  EXPECT_EQ(pending_cond(s), 0u);
  EXPECT_EQ(capture.with_message("EVAL_COND stale: node=1 index=0 slot=0").size(),
            c.node_condition ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchedWait,
    ::testing::Values(GiveUpCase{"ArgRecycled", true, false, false},
                      GiveUpCase{"ArgShutDown", false, false, false},
                      GiveUpCase{"NodeRecycled", true, true, false},
                      GiveUpCase{"NodeShutDown", false, true, false},
                      GiveUpCase{"ArgRecycledWhileWaiting", true, false, true},
                      GiveUpCase{"ArgShutDownWhileWaiting", false, false, true},
                      GiveUpCase{"NodeRecycledWhileWaiting", true, true, true},
                      GiveUpCase{"NodeShutDownWhileWaiting", false, true, true}),
    [](const auto& info) { return info.param.name; });

// p feeds b and c, and c's node condition reads b: p's completion makes b 0 and c 0 ready in
// one walk, and the evaluation of c 0 waits for b 0. Before that wait sleeps, the batch hands
// b 0 to the scheduler: held back until the end of the batch, its result could never come.
TEST(WaitInABatch, DispatchesWhatTheBatchHoldsBeforeSleeping) {
  graph_struct::Node c = node("c", 2, {res(0), res(1)});
  c.condition =
      graph_struct::NodeCondition{ConditionOp::Eq, CmTypes::make_u64(1), "noop", {res(1)}};
  RuntimeSettings settings;
  settings.sched_flush_threshold = 32;
  graph_compiled::GraphCompiled g =
      compile_nodes({node("p", 2), node("b", 2, {res(0)}), std::move(c)});
  g.node_cache[2].condition->function = cond_fn;
  for (auto& e : g.node_cache) e.function = node_fn;
  TestState s = make_test_state(std::move(g), settings, /*typed_spawn=*/true);
  g_result = CmTypes::make_u64(1);
  std::vector<std::pair<std::uint16_t, std::uint64_t>> held_at_park;
  MoveOnPark hook([&] {
    for (auto& job : s.seam->take_all()) {
      held_at_park.emplace_back(job.typed().info.node, job.typed().info.index);
    }
    // b 0 runs and stores its result; the wait then finds it.
    s.rt->exec.result_map->set(NodeInfo{0, 0, 1, 0, 0, 1, false}, CmTypes::make_u64(3));
  });
  std::vector<BatchItem> batch{item(0, 0)};
  log::testing::Capture capture;
  batch_resolution::drive_batch(kStrategy, s.rt, batch, 0, 0, 0,
                                s.rt->graph.get_condition_indexes(), 0);
  EXPECT_EQ(hook.parks, 1);
  // The item's trace lists its whole ready list, the part sent early included.
  EXPECT_EQ(
      capture.with_message("Thread 0 -- Processed node 0 in slot 0, scheduled: [(1, 0), (2, 0)]")
          .size(),
      1u);
  EXPECT_EQ(held_at_park, (std::vector<std::pair<std::uint16_t, std::uint64_t>>{{1, 0}}));
  const auto after = s.seam->take_all();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].typed().info.node, 2u);
  EXPECT_EQ(after[0].typed().info.index, 0u);
}

// Completions of a condition node are traced while the count before is below 11 or a
// multiple of 100.
TEST(CondCompletedTrace, WrittenBelowElevenAndAtHundreds) {
  TestState s = node_condition_graph(ConditionOp::Eq, CmTypes::make_u64(1), 250);
  std::vector<BatchItem> batch;
  for (std::uint64_t i = 0; i < 250; ++i) batch.push_back(item(1, i));
  log::testing::Capture capture;
  drive(s, std::move(batch));
  std::vector<std::string> written;
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("COND task completed")) written.push_back(e.message);
  }
  std::vector<std::string> expected;
  for (const std::uint64_t prev : {200, 100, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}) {
    expected.push_back(
        fmt::format("COND task completed: slot=0, node_id=1 (c), prev_pending_cond={}, new={}",
                    prev, prev - 1));
  }
  EXPECT_EQ(written, expected);
  EXPECT_EQ(pending_cond(s), 0u);
}

}  // namespace
}  // namespace korva::conditions

namespace korva::conditions {
namespace {

// The parity of the first argument, as U64.
KorvaValue parity_fn(const KorvaValue* args, std::uint64_t n) {
  const CmTypes* a = reinterpret_cast<const CmTypes*>(args);
  return CmTypes::make_u64(n > 0 ? a[0].as_usize().value_or(1) % 2 : 1).into_raw();
}

std::vector<std::string> resolution_traces(const log::testing::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target != "korva_core::debug") continue;
    for (const char* prefix :
         {"COND", "EVAL_COND", "Condition passed", "DECREMENT", "SUCC_FILTER", "Thread "}) {
      if (e.message.starts_with(prefix)) {
        out.push_back(e.message);
        break;
      }
    }
  }
  return out;
}

// One stream of "$network" (2 packets) -> "b" -> "c" (node condition: even index), with "e"
// reading only packet 1, traced at DEBUG from the packets to the last completion.
TEST(GoldenTrace, SmallRunAtDebug) {
  graph_struct::Node c = node("c", 2, {res(1)});
  c.condition = graph_struct::NodeCondition{ConditionOp::Eq,
                                            CmTypes::make_u64(0),
                                            "noop",
                                            {graph_test_util::constant(CmTypes::make_ref(0))}};
  graph_compiled::GraphCompiled g = compile_nodes(
      {node("$network", 2), node("b", 2, {res(0)}), std::move(c), node("e", 1, {res(0, {1})})});
  for (auto& e : g.node_cache) e.function = node_fn;
  g.node_cache[2].condition->function = parity_fn;
  RuntimeSettings settings;
  settings.no_fanout_bulk = true;
  TestState s = make_test_state(std::move(g), settings, true);
  const auto cond_indexes = s.rt->graph.get_condition_indexes();
  log::testing::Capture capture;
  std::vector<BatchItem> batch;
  for (std::uint64_t i = 0; i < 2; ++i) {
    BatchItem p = item(0, i);
    p.value = CmTypes::make_u64(i);
    batch.push_back(std::move(p));
  }
  batch_resolution::drive_batch(kStrategy, s.rt, batch, 0, 3, 0, cond_indexes, 0);
  // b 0, b 1 and e 0 run; b's successor is conditional, so b reports on the completion queue.
  for (auto& job : s.seam->take_all()) {
    std::thread([&] { scheduling::make_node_executor (&*s.rt)(job.typed()); }).join();
  }
  while (auto done = s.rt->exec.batch_rx->try_recv()) batch.push_back(BatchItem{*done, {}});
  batch_resolution::drive_batch(kStrategy, s.rt, batch, 0, 3, 0, cond_indexes, 0);
  for (auto& job : s.seam->take_all()) {
    std::thread([&] { scheduling::make_node_executor (&*s.rt)(job.typed()); }).join();
  }
  const std::vector<std::string> expected = {
      "DECREMENT: pred=0 index=0 succ=1 (b) ready_count=1",
      "SUCC_FILTER: pred=0 index=0 succ=3 FILTERED",
      "Thread 3 -- Processed node 0 in slot 0, scheduled: [(1, 0)]",
      "DECREMENT: pred=0 index=1 succ=1 (b) ready_count=1",
      "DECREMENT: pred=0 index=1 succ=3 (e) ready_count=1",
      "Thread 3 -- Processed node 0 in slot 0, scheduled: [(1, 1), (3, 0)]",
      "COND_CHECK: pred=1 index=0 succ=2 (c) remaining_spawns=2 slot_gen=0 stored_gen=0",
      "DECREMENT: pred=1 index=0 succ=2 (c) ready_count=1",
      "EVAL_COND: node=2 index=0 slot=0 args=[Usize(0)] result=U64(0) passed=true",
      "Condition passed for node 2 (c) index 0: remaining spawns 2 -> 1",
      "Thread 3 -- Processed node 1 in slot 0, scheduled: [(2, 0)]",
      "COND_CHECK: pred=1 index=1 succ=2 (c) remaining_spawns=1 slot_gen=0 stored_gen=0",
      "DECREMENT: pred=1 index=1 succ=2 (c) ready_count=1",
      "EVAL_COND: node=2 index=1 slot=0 args=[Usize(1)] result=U64(1) passed=false",
      "Thread 3 -- Processed node 1 in slot 0, scheduled: []",
  };
  EXPECT_EQ(resolution_traces(capture), expected);
}

}  // namespace
}  // namespace korva::conditions
