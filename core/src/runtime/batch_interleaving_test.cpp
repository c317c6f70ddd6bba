// Completion protocol under seeded interleavings: one thread plays workers and resolution
// threads at once. Spawned tasks wait in the spawn double, finished tasks in the completion
// queue, packets in a list; each step the seed picks a task to run or a batch to drive, until
// nothing is left. A slot whose pending counters and `processing_count` read 0 has ended its
// stream. Every seed checks that each instance ran as often as the graph says (non-condition
// instances once, condition instances at most once and only when they pass), that every
// condition instance was settled, and that the counters ended at 0 without ever wrapping.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/batch_resolution.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/shared_data_test_util.hpp"

namespace korva::batch_resolution {
namespace {

using graph_struct::Arg;
using graph_struct::ConditionOp;
using runtime::BatchItem;
using task::NodeInfo;
using runtime::RuntimeSettings;
using runtime::testing::compile_nodes;
using runtime::testing::make_test_state;
using runtime::testing::node;
using runtime::testing::TestState;

constexpr std::size_t kMaxNodes = 6;
constexpr std::size_t kMaxFactor = 8;
constexpr std::uint64_t kPackets = 4;

// Calls per node and instance on the harness thread.
thread_local std::array<std::array<std::uint32_t, kMaxFactor>, kMaxNodes> t_calls{};

template <std::size_t N>
KorvaValue record_fn(const KorvaValue* args, std::uint64_t n) {
  const CmTypes* a = reinterpret_cast<const CmTypes*>(args);
  const std::uint64_t index = n > 0 ? a[0].as_usize().value_or(kMaxFactor - 1) : kMaxFactor - 1;
  ++t_calls[N][index % kMaxFactor];
  return CmTypes::make_u64(index).into_raw();
}

constexpr std::array<func_reg::NodeFn, kMaxNodes> kFns = {record_fn<0>, record_fn<1>, record_fn<2>,
                                                          record_fn<3>, record_fn<4>, record_fn<5>};

// The condition function: U64(first argument mod 2).
KorvaValue parity_fn(const KorvaValue* args, std::uint64_t n) {
  const CmTypes* a = reinterpret_cast<const CmTypes*>(args);
  return CmTypes::make_u64(n > 0 ? a[0].as_usize().value_or(1) % 2 : 1).into_raw();
}

Arg index_arg() { return graph_test_util::constant(CmTypes::make_ref(0)); }

graph_struct::Node with_index(graph_struct::Node n) {
  n.args.insert(n.args.begin(), index_arg());
  return n;
}

struct GraphCase {
  std::string name;
  std::vector<graph_struct::Node> nodes;  // node 0 is "$network", fed kPackets packets
  // Expected runs per node and instance (index kMaxFactor - 1 unused).
  std::vector<std::vector<std::uint32_t>> runs;
  std::uint64_t workers = 2;
};

std::vector<std::uint32_t> ones(std::uint64_t n) { return std::vector<std::uint32_t>(n, 1); }

std::vector<GraphCase> graph_cases() {
  using graph_test_util::barrier;
  using graph_test_util::res;
  std::vector<GraphCase> out;
  const auto network = [] { return node("$network", kPackets); };
  out.push_back(
      {"Chain",
       {network(), with_index(node("b", 4, {res(0)})), with_index(node("c", 4, {res(1)}))},
       {{}, ones(4), ones(4)}});
  out.push_back(
      {"FanOut", {network(), with_index(node("b", 4, {res(0)}))}, {{}, ones(4)}, /*workers=*/3});
  out.push_back({"Barrier",
                 {network(), with_index(node("b", 1, {barrier(0, {0, 1, 2, 3})}))},
                 {{}, ones(1)}});
  {
    // b's successor is conditional: b's completions travel through the batch path.
    graph_struct::Node c = with_index(node("c", 4, {res(1)}));
    c.condition =
        graph_struct::NodeCondition{ConditionOp::Eq, CmTypes::make_u64(0), "noop", {index_arg()}};
    out.push_back({"NodeCondition",
                   {network(), with_index(node("b", 4, {res(0)})), std::move(c)},
                   {{}, ones(4), {1, 0, 1, 0}}});
  }
  {
    Arg a = res(0);
    a.condition = std::make_pair(ConditionOp::Neq, CmTypes::make_u64(1));
    out.push_back({"ArgumentCondition",
                   {network(), with_index(node("c", 4, {std::move(a)}))},
                   {{}, {1, 0, 1, 1}}});
  }
  // Neither edge maps one predecessor instance onto one instance of d: d waits for all five.
  out.push_back({"TwoPredecessors",
                 {network(), with_index(node("p", 1)),
                  with_index(node("d", 1, {res(0, {0, 1, 2, 3}), res(1)}))},
                 {{}, ones(1), ones(1)}});
  return out;
}

struct Outcome {
  std::string failure;  // empty: every check held
};

// One seed over one graph, on the calling thread.
std::string run_seed(const GraphCase& gc, std::uint64_t seed) {
  t_calls = {};
  graph_compiled::GraphCompiled g = compile_nodes(gc.nodes);
  for (std::size_t i = 0; i < g.node_cache.size(); ++i) {
    g.node_cache[i].function = kFns[i];
    if (g.node_cache[i].condition) g.node_cache[i].condition->function = parity_fn;
  }
  RuntimeSettings settings;
  settings.workers = gc.workers;
  settings.sched_flush_threshold = seed % 3;
  settings.inline_continuation = seed % 5 == 0;
  TestState s = make_test_state(std::move(g), settings, /*typed_spawn=*/true,
                                /*batch_queue_capacity=*/1024);
  runtime::SharedData& data = *s.rt;
  const runtime::MultiSlotBatchStrategy strategy;
  const CondIndexList cond_indexes = data.graph.get_condition_indexes();
  const auto executor = scheduling::make_node_executor(&data);
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };

  std::vector<BatchItem> packets;
  for (std::uint64_t i = 0; i < kPackets; ++i) {
    BatchItem b;
    b.info.index = i;
    b.info.count = 1;
    b.value = CmTypes::make_u64(i);
    packets.push_back(std::move(b));
  }
  std::vector<NodeInfo> initial;
  for (const std::uint16_t n : data.graph.initial_nodes()) {
    for (std::uint64_t i = 0; i < data.graph_cache.node_cache[n].factor; ++i) {
      initial.push_back(NodeInfo{0, i, 1, 0, 0, n, false});
    }
  }
  scheduling::dispatch_nodes(s.rt, s.rt.ctx(), initial, 0, 0);

  const auto& counters = data.slot_data.counters[0];
  const std::uint64_t total = data.graph_cache.total_tasks_per_stream;
  const std::uint64_t total_cond = data.graph_cache.total_cond_tasks_per_stream;
  bool ended = false;
  auto calls_at_end = t_calls;
  for (int step = 0; step < 10000; ++step) {
    const std::size_t jobs = s.seam->pending();
    const std::uint64_t queued = data.exec.batch_rx->len();
    if (jobs == 0 && queued == 0 && packets.empty()) break;
    const bool run_job = jobs != 0 && (queued == 0 && packets.empty() ? true : pick(2) == 0);
    if (run_job) {
      auto job = s.seam->take(pick(jobs));
      executor(job->typed());
    } else {
      std::vector<BatchItem> batch;
      const std::uint64_t size = 1 + pick(3);
      while (batch.size() < size) {
        const bool from_packets =
            !packets.empty() && (data.exec.batch_rx->len() == 0 || pick(2) == 0);
        if (from_packets) {
          const std::size_t at = pick(packets.size());
          batch.push_back(std::move(packets[at]));
          packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (auto done = data.exec.batch_rx->try_recv()) {
          batch.push_back(BatchItem{*done, {}});
        } else {
          break;
        }
      }
      strategy.drive_batch(s.rt, batch, 0, 0, 0, cond_indexes, 0);
    }
    const std::uint64_t pending = counters.pending_tasks.load();
    const std::uint64_t pending_cond = counters.pending_cond_tasks.load();
    if (pending > total || pending_cond > total_cond) {
      return "a pending counter wrapped at step " + std::to_string(step);
    }
    if (!ended && pending == 0 && pending_cond == 0 && counters.processing_count.load() == 0) {
      ended = true;
      calls_at_end = t_calls;
    }
  }
  if (s.seam->pending() != 0 || data.exec.batch_rx->len() != 0 || !packets.empty()) {
    return "work left after 10000 steps";
  }
  if (!ended) {
    return "the stream never ended: pending " + std::to_string(counters.pending_tasks.load()) +
           ", conditional " + std::to_string(counters.pending_cond_tasks.load());
  }
  if (calls_at_end != t_calls) return "tasks ran after the stream had ended";
  for (std::size_t n = 1; n < gc.runs.size(); ++n) {
    for (std::size_t i = 0; i < gc.runs[n].size(); ++i) {
      if (t_calls[n][i] != gc.runs[n][i]) {
        return "node " + std::to_string(n) + " instance " + std::to_string(i) + " ran " +
               std::to_string(t_calls[n][i]) + " times, expected " + std::to_string(gc.runs[n][i]);
      }
    }
  }
  for (std::size_t n = 0; n < data.graph_cache.node_cache.size(); ++n) {
    if (!data.graph_cache.node_cache[n].is_conditional) continue;
    for (std::uint64_t i = 0; i < data.graph_cache.node_cache[n].factor; ++i) {
      const auto bit = data.slot_data.cond_settled.bit(0, n, i);
      if (!bit || (bit->first->load() & bit->second) == 0) {
        return "condition instance " + std::to_string(n) + "/" + std::to_string(i) +
               " never settled";
      }
    }
  }
  if (counters.needs_check.load() != 1) return "the slot was never marked for its check";
  return {};
}

class Interleaving : public ::testing::TestWithParam<GraphCase> {};

TEST_P(Interleaving, EverySeedRunsEachInstanceOnceAndEndsAtZero) {
  const GraphCase& gc = GetParam();
  for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
    std::string failure;
    // A fresh thread per seed: a thread keeps its copies of node templates for its life.
    std::thread([&] { failure = run_seed(gc, seed); }).join();
    ASSERT_EQ(failure, "") << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Graphs, Interleaving, ::testing::ValuesIn(graph_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korva::batch_resolution
