// Completion protocol under seeded interleavings. One thread runs at a time: the harness
// thread plays the workers, resolution threads of the harness drive batches, and control
// passes between them through one baton, so every seed is one deterministic order. Spawned
// tasks wait in the spawn double, finished tasks in the completion queue, packets in a list;
// each step the seed picks a task to run, a batch to drive or a waiting batch to resume, until
// nothing is left. A slot whose pending counters and `processing_count` read 0 has ended its
// stream.
//
// Waiting jobs go back to the harness. A task whose argument wait reaches its park phase is
// given back as on a worker (re-spawned behind everything queued, into the double); a batch
// whose condition-argument wait reaches its park phase hands the baton back through its park
// hook and stays among the jobs until the seed resumes it. A seed in which every remaining
// job waits, and none gets on when each is tried again, fails with that finding: it never
// hangs.
//
// Every seed checks that each instance ran as often as the graph says (non-condition
// instances once, condition instances at most once and only when they pass), that every
// condition instance was settled, and that the counters ended at 0 without ever wrapping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/batch_resolution.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "runtime/thread_locals.hpp"
#include "support/fatal.hpp"
#include "support/parker.hpp"
#include "support/test_support.hpp"

namespace korva::batch_resolution {
namespace {

using graph_struct::Arg;
using graph_struct::ConditionOp;
using runtime::BatchItem;
using runtime::RuntimeSettings;
using runtime::testing::compile_nodes;
using runtime::testing::make_test_state;
using runtime::testing::node;
using runtime::testing::TestState;
using scheduler::SpawnSeamDouble;
using task::NodeInfo;

constexpr std::size_t kMaxNodes = 6;
constexpr std::size_t kMaxFactor = 8;
constexpr std::uint64_t kPackets = 4;
constexpr int kMaxSteps = 20000;

// Calls per node and instance, and their sum. Only the thread that holds the baton runs a
// node function.
std::array<std::array<std::uint32_t, kMaxFactor>, kMaxNodes> g_calls{};
std::uint64_t g_total_calls = 0;

template <std::size_t N>
KorvaValue record_fn(const KorvaValue* args, std::uint64_t n) {
  const CmTypes* a = reinterpret_cast<const CmTypes*>(args);
  const std::uint64_t index = n > 0 ? a[0].as_usize().value_or(kMaxFactor - 1) : kMaxFactor - 1;
  ++g_calls[N][index % kMaxFactor];
  ++g_total_calls;
  return CmTypes::make_u64(index).into_raw();
}

constexpr std::array<func_reg::NodeFn, kMaxNodes> kFns = {record_fn<0>, record_fn<1>, record_fn<2>,
                                                          record_fn<3>, record_fn<4>, record_fn<5>};

// Condition functions: U64(first argument mod 2) of an index; the first argument itself.
KorvaValue parity_fn(const KorvaValue* args, std::uint64_t n) {
  const CmTypes* a = reinterpret_cast<const CmTypes*>(args);
  return CmTypes::make_u64(n > 0 ? a[0].as_usize().value_or(1) % 2 : 1).into_raw();
}

KorvaValue first_fn(const KorvaValue* args, std::uint64_t n) {
  const CmTypes* a = reinterpret_cast<const CmTypes*>(args);
  return (n > 0 ? CmTypes(a[0]) : CmTypes::make_none()).into_raw();
}

Arg index_arg() { return graph_test_util::constant(CmTypes::make_ref(0)); }

graph_struct::Node with_index(graph_struct::Node n) {
  n.args.insert(n.args.begin(), index_arg());
  return n;
}

graph_struct::Node with_condition(graph_struct::Node n, ConditionOp op, CmTypes expected,
                                  std::vector<Arg> args) {
  n.condition = graph_struct::NodeCondition{op, std::move(expected), "noop", std::move(args)};
  return n;
}

Arg conditional(Arg a, ConditionOp op, CmTypes value) {
  a.condition = std::make_pair(op, std::move(value));
  return a;
}

struct GraphCase {
  std::string name;
  std::vector<graph_struct::Node> nodes;  // node 0 is "$network"
  // Expected runs per node and instance (index kMaxFactor - 1 unused).
  std::vector<std::vector<std::uint32_t>> runs;
  std::uint64_t workers = 2;
  func_reg::NodeFn condition_fn = parity_fn;
  std::uint64_t packets = kPackets;  // delivered to "$network"
  // Some seed gives a task back / parks a batch (the harness's waits are exercised).
  bool tasks_wait = false;
  bool batches_wait = false;
  // Seeds run; a parked batch costs two thread switches, so graphs that park take fewer.
  std::uint64_t seeds = 1500;
};

void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::uint32_t> ones(std::uint64_t n) { return std::vector<std::uint32_t>(n, 1); }

graph_struct::Node network(std::uint64_t factor = kPackets) { return node("$network", factor); }

std::vector<GraphCase> graph_cases() {
  using graph_test_util::barrier;
  using graph_test_util::res;
  std::vector<GraphCase> out;
  out.push_back(
      {"Chain",
       {network(), with_index(node("b", 4, {res(0)})), with_index(node("c", 4, {res(1)}))},
       {{}, ones(4), ones(4)}});
  out.push_back(
      {"FanOut", {network(), with_index(node("b", 4, {res(0)}))}, {{}, ones(4)}, /*workers=*/3});
  out.push_back({"Barrier",
                 {network(), with_index(node("b", 1, {barrier(0, {0, 1, 2, 3})}))},
                 {{}, ones(1)}});
  // b's successor is conditional: b's completions travel through the batch path.
  out.push_back({"NodeCondition",
                 {network(), with_index(node("b", 4, {res(0)})),
                  with_condition(with_index(node("c", 4, {res(1)})), ConditionOp::Eq,
                                 CmTypes::make_u64(0), {index_arg()})},
                 {{}, ones(4), {1, 0, 1, 0}}});
  out.push_back(
      {"ArgumentCondition",
       {network(),
        with_index(node("c", 4, {conditional(res(0), ConditionOp::Neq, CmTypes::make_u64(1))}))},
       {{}, {1, 0, 1, 1}}});
  // Neither edge maps one predecessor instance onto one instance of d: d waits for all five.
  out.push_back({"TwoPredecessors",
                 {network(), with_index(node("p", 1)),
                  with_index(node("d", 1, {res(0, {0, 1, 2, 3}), res(1)}))},
                 {{}, ones(1), ones(1)}});
  // Only c's passing instances (index above 1) feed e, whose two instances read them as a
  // block; c's only successor is unconditional, so c's completions are counted on the worker
  // path.
  {
    GraphCase gc{"NodeConditionFeedsANode",
                 {network(), with_index(node("b", 4, {res(0)})),
                  with_condition(with_index(node("c", 4, {res(1)})), ConditionOp::Gt,
                                 CmTypes::make_usize(1), {index_arg()}),
                  with_index(node("e", 2, {res(2, {2, 3})}))},
                 {{}, ones(4), {0, 0, 1, 1}, ones(2)}};
    gc.condition_fn = first_fn;
    out.push_back(std::move(gc));
  }
  // An argument condition (packet value above 1) feeds a node condition (even index), whose
  // passing instance feeds h: a's completions go through the batch path, g's through the
  // worker path.
  out.push_back(
      {"ArgumentConditionFeedsNodeCondition",
       {network(),
        with_index(node("a", 4, {conditional(res(0), ConditionOp::Gt, CmTypes::make_u64(1))})),
        with_condition(with_index(node("g", 2, {res(1, {2, 3})})), ConditionOp::Eq,
                       CmTypes::make_u64(0), {index_arg()}),
        with_index(node("h", 1, {res(2)}))},
       {{}, {0, 0, 1, 1}, {1, 0}, ones(1)}});
  // c and d join p (initial) and b one to one: the first of the two completions makes the
  // instance ready. d's task then waits for the other result on its worker (given back);
  // c's node condition reads b's result, so an evaluation made by p's completion waits on the
  // resolution thread. c fails for indexes 0 and 1 at both completions, re-armed each time.
  {
    GraphCase gc{
        "TwoPredecessorsNodeCondition",
        {network(), with_index(node("p", 4)), with_index(node("b", 4, {res(0)})),
         with_condition(with_index(node("c", 4, {res(1), res(2)})), ConditionOp::Gt,
                        CmTypes::make_u64(1), {res(2)}),
         with_index(node("d", 4, {res(1), res(2)})), with_index(node("e", 2, {res(3, {2, 3})}))},
        {{}, ones(4), ones(4), {0, 0, 1, 1}, ones(4), ones(2)}};
    gc.condition_fn = first_fn;
    gc.tasks_wait = true;
    gc.batches_wait = true;
    gc.seeds = 500;
    out.push_back(std::move(gc));
  }
  // The same join with the condition (below 2) on c's argument that reads b.
  {
    GraphCase gc{
        "TwoPredecessorsArgumentCondition",
        {network(), with_index(node("p", 4)), with_index(node("b", 4, {res(0)})),
         with_index(
             node("c", 4, {res(1), conditional(res(2), ConditionOp::Lt, CmTypes::make_u64(2))})),
         with_index(node("e", 2, {res(3, {0, 1})}))},
        {{}, ones(4), ones(4), {1, 1, 0, 0}, ones(2)}};
    gc.tasks_wait = true;
    gc.batches_wait = true;
    gc.seeds = 500;
    out.push_back(std::move(gc));
  }
  // p feeds b and c, b feeds c: the completion of p makes b and c ready in one walk, and c's
  // node condition waits for b's result on the resolution thread. b's record is then still in
  // the batch's hands; it must be dispatched before the wait sleeps, or the wait is never
  // answered.
  {
    GraphCase gc{"ConditionReadsASibling",
                 {network(), with_index(node("p", 4)), with_index(node("b", 4, {res(1)})),
                  with_condition(with_index(node("c", 4, {res(1), res(2)})), ConditionOp::Gt,
                                 CmTypes::make_u64(1), {res(2)}),
                  with_index(node("e", 2, {res(3, {2, 3})}))},
                 {{}, ones(4), ones(4), {0, 0, 1, 1}, ones(2)}};
    gc.condition_fn = first_fn;
    gc.batches_wait = true;
    gc.seeds = 500;
    out.push_back(std::move(gc));
  }
  return out;
}

// Graphs whose jobs can only wait: the packets that b needs never come.
std::vector<GraphCase> stalling_cases() {
  using graph_test_util::res;
  std::vector<GraphCase> out;
  // d's tasks, made ready by p, wait for b on the worker.
  out.push_back({"TaskWaitsForever",
                 {network(2), with_index(node("p", 2)), with_index(node("b", 2, {res(0)})),
                  with_index(node("d", 2, {res(1), res(2)}))},
                 {}});
  // c's node condition, evaluated at p's completions, waits for b on the resolution thread.
  out.push_back({"ConditionWaitsForever",
                 {network(2), with_index(node("p", 2)), with_index(node("b", 2, {res(0)})),
                  with_condition(with_index(node("c", 2, {res(1), res(2)})), ConditionOp::Neq,
                                 CmTypes::make_u64(1), {res(2)})},
                 {}});
  for (GraphCase& gc : out) {
    gc.packets = 0;
    gc.condition_fn = first_fn;
  }
  return out;
}

// One thread runs at a time: the one whose id `turn_` holds (0: the harness thread). A
// hand-over is a seq_cst store of the taker's id; the taker's load of it sees everything the
// giver did before. A taker that does not see its id within a few thousand pauses sleeps on
// the word; the giver wakes sleepers only when one announced itself (seq_cst on both sides:
// either the giver sees the sleeper, or the sleeper's re-check sees the new id).
class Baton {
 public:
  void hand_to(std::uint32_t id) {
    turn_.store(id, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) parker::futex_wake(turn_, INT_MAX);
  }

  // Waits until `id` holds the baton (true), `*quit` is set, or the deadline passes (false).
  bool await(std::uint32_t id, const std::atomic<bool>* quit,
             std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (int i = 0; i < 4096; ++i) {
      if (turn_.load(std::memory_order_seq_cst) == id) return true;
      parker::cpu_relax();
    }
    for (;;) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      const std::uint32_t seen = turn_.load(std::memory_order_seq_cst);
      const bool mine = seen == id;
      const bool give_up = (quit != nullptr && quit->load(std::memory_order_seq_cst)) ||
                           (deadline && std::chrono::steady_clock::now() > *deadline);
      if (!mine && !give_up) parker::futex_wait(turn_, seen, std::chrono::milliseconds(10));
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      if (mine) return true;
      if (give_up) return false;
    }
  }

  void wake_all() { parker::futex_wake(turn_, INT_MAX); }

 private:
  std::atomic<std::uint32_t> turn_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

// The harness thread's wait for a resolution thread that holds the baton: a batch either
// ends or parks at once, so a lapse means a wait that bypassed the park hook; nothing can
// safely go on then.
void harness_await(Baton& baton) {
  if (!baton.await(0, nullptr, std::chrono::steady_clock::now() + test_support::kWaitLimit)) {
    std::fprintf(stderr, "a resolution thread of the harness neither finished nor parked\n");
    std::abort();
  }
}

// A resolution thread of the harness: drives the batches the harness hands it, and parks
// through the hook, handing the baton back, when a condition-argument wait would sleep.
class ResolutionThread final : public arg_resolution::ParkHook {
 public:
  enum class State { Idle, Running, Waiting };

  ResolutionThread(Baton& baton, std::uint32_t id)
      : baton_(baton), id_(id), thread_([this] { body(); }) {}

  ~ResolutionThread() {
    quit_.store(true, std::memory_order_seq_cst);
    baton_.wake_all();
    thread_.join();
  }

  // Harness side: drives `batch` here until it ends or parks.
  void start(const runtime::KorvaRt& rt, const CondIndexList& cond_indexes,
             std::vector<BatchItem> batch) {
    rt_ = &rt;
    cond_indexes_ = &cond_indexes;
    batch_ = std::move(batch);
    resume();
  }

  // Harness side: lets a parked batch look at its cell again, until it ends or parks again.
  void resume() {
    state_ = State::Running;
    baton_.hand_to(id_);
    harness_await(baton_);
  }

  State state() const { return state_; }
  std::uint64_t parks() const { return parks_; }
  // The harness's count of stored results when the batch last parked.
  std::uint64_t parked_at = 0;
  // The fatal error a batch ended with, if any (taken).
  std::string take_error() { return std::exchange(error_, {}); }

 private:
  void body() {
    arg_resolution::set_park_hook(this);
    const runtime::MultiSlotBatchStrategy strategy;
    while (baton_.await(id_, &quit_, std::nullopt)) {
      try {
        strategy.drive_batch(*rt_, batch_, 0, id_, 0, *cond_indexes_, 0);
      } catch (const FatalError& e) {
        error_ = e.what();
      }
      state_ = State::Idle;
      baton_.hand_to(0);
    }
    arg_resolution::set_park_hook(nullptr);
  }

  void park() override {
    state_ = State::Waiting;
    ++parks_;
    baton_.hand_to(0);
    (void)baton_.await(id_, &quit_, std::nullopt);
  }

  Baton& baton_;
  const std::uint32_t id_;
  std::atomic<bool> quit_{false};
  const runtime::KorvaRt* rt_ = nullptr;
  const CondIndexList* cond_indexes_ = nullptr;
  std::vector<BatchItem> batch_;
  State state_ = State::Idle;
  std::uint64_t parks_ = 0;
  std::string error_;
  std::thread thread_;
};

// On the harness thread every wait must give its task back; one that would park instead
// would hold the only worker for good. It is reported and ended through the shutdown flag.
class WorkerParkGuard final : public arg_resolution::ParkHook {
 public:
  void park() override {
    parked = true;
    if (shutdown != nullptr) shutdown->store(true);
  }
  std::atomic<bool>* shutdown = nullptr;
  bool parked = false;
};

struct Figures {
  std::uint64_t tasks_given_back = 0;  // runs of a task that was given back before
  std::uint64_t batch_parks = 0;
};

class Harness {
 public:
  Harness() { previous_hook_ = arg_resolution::set_park_hook(&guard_); }
  ~Harness() { arg_resolution::set_park_hook(previous_hook_); }

  // One seed over one graph; empty when every check held.
  std::string run_seed(const GraphCase& gc, std::uint64_t seed, Figures& figures);

 private:
  ResolutionThread& idle_thread() {
    for (auto& t : threads_) {
      if (t->state() == ResolutionThread::State::Idle) return *t;
    }
    threads_.push_back(std::make_unique<ResolutionThread>(
        baton_, static_cast<std::uint32_t>(threads_.size() + 1)));
    return *threads_.back();
  }

  std::vector<ResolutionThread*> waiting() {
    std::vector<ResolutionThread*> out;
    for (auto& t : threads_) {
      if (t->state() == ResolutionThread::State::Waiting) out.push_back(t.get());
    }
    return out;
  }

  // Ends every parked batch: with the shutdown flag set, its waits give up at once.
  void release_waiting(runtime::SharedData& data) {
    data.shutdown->store(true);
    for (ResolutionThread* t : waiting()) {
      for (int i = 0; i < 100 && t->state() == ResolutionThread::State::Waiting; ++i) t->resume();
    }
  }

  std::string steps(const GraphCase& gc, std::uint64_t seed, TestState& s, Figures& figures);

  Baton baton_;
  std::vector<std::unique_ptr<ResolutionThread>> threads_;
  WorkerParkGuard guard_;
  arg_resolution::ParkHook* previous_hook_ = nullptr;
};

std::string Harness::run_seed(const GraphCase& gc, std::uint64_t seed, Figures& figures) {
  g_calls = {};
  g_total_calls = 0;
  // The thread keeps filled copies of node templates by node id; this seed's graph is new.
  thread_locals::node_arg_templates()->clear();
  graph_compiled::GraphCompiled g = compile_nodes(gc.nodes);
  for (std::size_t i = 0; i < g.node_cache.size(); ++i) {
    g.node_cache[i].function = kFns[i];
    if (g.node_cache[i].condition) g.node_cache[i].condition->function = gc.condition_fn;
  }
  RuntimeSettings settings;
  settings.workers = gc.workers;
  settings.sched_flush_threshold = seed % 3;
  settings.inline_continuation = seed % 5 == 0;
  // Waits reach their park phase (give-back, or the park hook) at their first miss.
  settings.spin_wait_spin_iters = 1;
  settings.spin_wait_yield_iters = 1;
  TestState s = make_test_state(std::move(g), settings, /*typed_spawn=*/true,
                                /*batch_queue_capacity=*/1024);
  guard_.shutdown = s.rt->shutdown.get();
  guard_.parked = false;
  std::string failure;
  try {
    failure = steps(gc, seed, s, figures);
  } catch (const FatalError& e) {
    failure = std::string("fatal error: ") + e.what();
  }
  if (guard_.parked && failure.empty()) failure = "a task's wait parked instead of giving back";
  release_waiting(*s.rt);
  for (auto& t : threads_) {
    if (std::string e = t->take_error(); !e.empty() && failure.empty()) {
      failure = "fatal error in a batch: " + e;
    }
  }
  guard_.shutdown = nullptr;
  return failure;
}

std::string Harness::steps(const GraphCase& gc, std::uint64_t seed, TestState& s,
                           Figures& figures) {
  runtime::SharedData& data = *s.rt;
  const CondIndexList cond_indexes = data.graph.get_condition_indexes();
  const auto executor = scheduling::make_node_executor(&data);
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };
  const auto run_job = [&](SpawnSeamDouble::Job job) {
    if (job.behind) ++figures.tasks_given_back;
    if (job.is_typed()) {
      executor(job.typed());
    } else {
      std::get<task::BoxedNodeTask>(job.task)();
    }
  };
  const auto parks = [&] {
    std::uint64_t n = 0;
    for (const auto& t : threads_) n += t->parks();
    return n;
  };
  const std::uint64_t parks_before = parks();

  std::vector<BatchItem> packets;
  for (std::uint64_t i = 0; i < gc.packets; ++i) {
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
  auto calls_at_end = g_calls;
  // The harness's job queue, in spawn order: what the double received since the last step
  // joins it at the start of each step, tasks given back included.
  std::vector<SpawnSeamDouble::Job> queue;
  const auto collect = [&] {
    for (SpawnSeamDouble::Job& j : s.seam->take_all()) queue.push_back(std::move(j));
  };
  // Results stored so far (task runs and packets): a parked batch is worth resuming only
  // once this has moved since it parked.
  const auto stored = [&] { return g_total_calls + (gc.packets - packets.size()); };
  const auto drive = [&](ResolutionThread& t, auto&& how) {
    how(t);
    if (t.state() == ResolutionThread::State::Waiting) t.parked_at = stored();
  };
  int step = 0;
  for (; step < kMaxSteps; ++step) {
    collect();
    const std::uint64_t queued = data.exec.batch_rx->len();
    const std::vector<ResolutionThread*> parked = waiting();
    if (queue.empty() && queued == 0 && packets.empty() && parked.empty()) break;
    std::vector<ResolutionThread*> resumable;
    for (ResolutionThread* t : parked) {
      if (t->parked_at != stored()) resumable.push_back(t);
    }
    const bool fresh =
        queued != 0 || !packets.empty() ||
        std::any_of(queue.begin(), queue.end(), [](const auto& j) { return !j.behind; });
    if (!fresh) {
      // Only waiting jobs are left: each is tried once more, in an order of the seed.
      const std::uint64_t calls_before = g_total_calls;
      std::vector<SpawnSeamDouble::Job> given_back = std::exchange(queue, {});
      std::vector<std::size_t> order(given_back.size() + parked.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      for (const std::size_t i : order) {
        if (i < given_back.size()) {
          run_job(std::move(given_back[i]));
        } else {
          drive(*parked[i - given_back.size()], [](ResolutionThread& t) { t.resume(); });
        }
      }
      collect();
      if (g_total_calls == calls_before && queue.size() == given_back.size() &&
          waiting().size() == parked.size() && data.exec.batch_rx->len() == 0) {
        return "every remaining job waits: " + std::to_string(given_back.size()) +
               " tasks given back and " + std::to_string(parked.size()) +
               " batches parked, and none got on when tried again";
      }
    } else {
      std::vector<int> kinds;
      if (!queue.empty()) kinds.push_back(0);
      if (queued != 0 || !packets.empty()) kinds.push_back(1);
      if (!resumable.empty()) kinds.push_back(2);
      switch (kinds[pick(kinds.size())]) {
        case 0: {
          const auto at = queue.begin() + static_cast<std::ptrdiff_t>(pick(queue.size()));
          SpawnSeamDouble::Job job = std::move(*at);
          queue.erase(at);
          run_job(std::move(job));
          break;
        }
        case 1: {
          // As the resolution loop builds them: packets, or completions, never both.
          std::vector<BatchItem> batch;
          const std::uint64_t size = 1 + pick(3);
          const bool from_packets = !packets.empty() && (queued == 0 || pick(2) == 0);
          while (batch.size() < size) {
            if (from_packets) {
              if (packets.empty()) break;
              const std::size_t at = pick(packets.size());
              batch.push_back(std::move(packets[at]));
              packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(at));
            } else if (auto done = data.exec.batch_rx->try_recv()) {
              batch.push_back(BatchItem{*done, {}});
            } else {
              break;
            }
          }
          drive(idle_thread(),
                [&](ResolutionThread& t) { t.start(s.rt, cond_indexes, std::move(batch)); });
          break;
        }
        default:
          drive(*resumable[pick(resumable.size())], [](ResolutionThread& t) { t.resume(); });
      }
    }
    const std::uint64_t pending = counters.pending_tasks.load();
    const std::uint64_t pending_cond = counters.pending_cond_tasks.load();
    if (pending > total || pending_cond > total_cond) {
      return "a pending counter wrapped at step " + std::to_string(step);
    }
    if (!ended && pending == 0 && pending_cond == 0 && counters.processing_count.load() == 0) {
      ended = true;
      calls_at_end = g_calls;
    }
  }
  figures.batch_parks += parks() - parks_before;
  if (step == kMaxSteps) return "work left after " + std::to_string(kMaxSteps) + " steps";
  if (!ended) {
    return "the stream never ended: pending " + std::to_string(counters.pending_tasks.load()) +
           ", conditional " + std::to_string(counters.pending_cond_tasks.load());
  }
  // Initial nodes count nothing: one whose successors did not need it may still run after
  // the end (its task would be dropped as stale once the slot moved on).
  for (std::size_t n = 0; n < data.graph_cache.node_cache.size(); ++n) {
    if (!data.graph_cache.node_cache[n].is_initial && calls_at_end[n] != g_calls[n]) {
      return "node " + std::to_string(n) + " ran after the stream had ended";
    }
  }
  for (std::size_t n = 1; n < gc.runs.size(); ++n) {
    for (std::size_t i = 0; i < gc.runs[n].size(); ++i) {
      if (g_calls[n][i] != gc.runs[n][i]) {
        return "node " + std::to_string(n) + " instance " + std::to_string(i) + " ran " +
               std::to_string(g_calls[n][i]) + " times, expected " + std::to_string(gc.runs[n][i]);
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
  if (counters.pending_tasks.load() != 0 || counters.pending_cond_tasks.load() != 0) {
    return "the pending counters did not end at 0";
  }
  if (counters.needs_check.load() != 1) return "the slot was never marked for its check";
  return {};
}

class Interleaving : public ::testing::TestWithParam<GraphCase> {};

TEST_P(Interleaving, EverySeedRunsEachInstanceOnceAndEndsAtZero) {
  const GraphCase& gc = GetParam();
  Harness harness;
  Figures figures;
  for (std::uint64_t seed = 1; seed <= gc.seeds; ++seed) {
    ASSERT_EQ(harness.run_seed(gc, seed, figures), "") << "seed " << seed;
  }
  if (gc.tasks_wait) {
    EXPECT_GT(figures.tasks_given_back, 0u) << "no task was ever given back";
  }
  if (gc.batches_wait) {
    EXPECT_GT(figures.batch_parks, 0u) << "no batch ever parked";
  }
}

INSTANTIATE_TEST_SUITE_P(Graphs, Interleaving, ::testing::ValuesIn(graph_cases()),
                         [](const auto& info) { return info.param.name; });

class Stall : public ::testing::TestWithParam<GraphCase> {};

// Every seed of a graph whose jobs can only wait fails with that finding, and returns.
TEST_P(Stall, EverySeedIsReported) {
  Harness harness;
  Figures figures;
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    EXPECT_THAT(harness.run_seed(GetParam(), seed, figures),
                ::testing::StartsWith("every remaining job waits"))
        << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Graphs, Stall, ::testing::ValuesIn(stalling_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korva::batch_resolution
