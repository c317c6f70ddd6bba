// The per-task path of the runtime: what one task costs between dispatch and the resolution
// of its successors, in heap allocations (every malloc-family call of the process counted by
// interposition, alloc_count.hpp) and in the executor's access to the runtime state.
//
//   1. `set` of a None result (every noop and post-node result): inline, no box.
//   2. The node executor's state access per task on 1, 4 and 8 threads at once: a weak
//      reference upgraded and released per task (one shared count, contended by every
//      worker) against one load of a plain pointer, beside the clone a boxed task carries.
//   3. A boxed spawn through dispatch on the pool scheduler, run to completion: the boxed
//      state is recycled, the task an 8-byte pointer inside the function object's buffer.
//   4. Steady state, both schedulers, results U64 and None, timing off: streams of a two-node
//      graph (an initial node of factor 64 feeding a reader of factor 64), each stream
//      dispatched, run and resolved on the workers, then recycled by hand; allocations per
//      task over the later streams.
//
// Allocation figures are exact counts; the access costs are wall-clock means and vary with
// the host. The scheduler recycling and queue block reuse that figures 3 and 4 rely on belong
// to the schedulers; whatever they still allocate shows up here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "alloc_count.hpp"
#include "graph/graph_compiled.hpp"
#include "runtime/counter_figures.hpp"
#include "runtime/korva_rt.hpp"
#include "runtime/result_map.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/shared_data.hpp"
#include "scheduler/scheduler.hpp"
#include "support/thread.hpp"

namespace korva::bench {
namespace {

using Clock = std::chrono::steady_clock;
using alloc_count::Scope;

double per(std::uint64_t n, std::uint64_t of) { return of == 0 ? 0.0 : double(n) / double(of); }

// ---- 1. set of None --------------------------------------------------------------------------
void set_none() {
  const std::uint64_t factors[] = {1024};
  runtime::LockFreeResultMap map(factors, 1);
  constexpr std::uint64_t kOps = 1 << 20;
  runtime::NodeInfo cell;
  std::uint64_t none_allocs = 0;
  std::uint64_t boxed_allocs = 0;
  {
    Scope scope;
    for (std::uint64_t i = 0; i < kOps; ++i) {
      cell.index = i % 1024;
      map.set(cell, CmTypes::make_none());
    }
    none_allocs = scope.count();
  }
  {
    // A heap-held kind for comparison: what None cost when it was boxed.
    Scope scope;
    for (std::uint64_t i = 0; i < kOps; ++i) {
      cell.index = i % 1024;
      map.set(cell, CmTypes::make_init());
    }
    boxed_allocs = scope.count();
  }
  std::printf("result map set, allocations per set:  None %.2f   (heap-held Init %.2f)\n",
              per(none_allocs, kOps), per(boxed_allocs, kOps));
}

// ---- 2. executor state access ----------------------------------------------------------------
struct State {
  std::uint64_t value = 1;
};

template <class Access>
double access_ns(unsigned threads, Access access) {
  constexpr std::uint64_t kOps = 2'000'000;
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> ns(threads);
  std::vector<std::optional<thread::Thread>> workers;
  for (unsigned t = 0; t < threads; ++t) {
    auto th = thread::spawn("bench-access", thread::kRuntimeStackSize, [&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      std::uint64_t sink = 0;
      const auto start = Clock::now();
      for (std::uint64_t i = 0; i < kOps; ++i) sink += access();
      const auto end = Clock::now();
      ns[t] = std::chrono::duration<double, std::nano>(end - start).count() / double(kOps);
      if (sink == 0) std::printf(" ");
    });
    if (!th) return -1;
    workers.push_back(std::move(*th));
  }
  while (ready.load() != threads) std::this_thread::yield();
  go.store(true);
  for (auto& w : workers) w->join();
  double sum = 0;
  for (double v : ns) sum += v;
  return sum / threads;
}

void executor_access() {
  auto shared = std::make_shared<State>();
  const std::weak_ptr<State> weak = shared;
  std::atomic<State*> plain{shared.get()};
  std::printf("executor state access per task (ns):\n");
  for (unsigned threads : {1u, 4u, 8u}) {
    const double upgrade = access_ns(threads, [&] {
      std::shared_ptr<State> s = weak.lock();
      return s ? s->value : 0;
    });
    const double load =
        access_ns(threads, [&] { return plain.load(std::memory_order_acquire)->value; });
    // What a boxed task pays instead: the clone it carries, taken and released once.
    const double clone = access_ns(threads, [&] {
      std::shared_ptr<State> s = shared;
      return s->value;
    });
    std::printf("  %u workers: weak upgrade %.1f   plain load %.1f   boxed clone %.1f\n", threads,
                upgrade, load, clone);
  }
}

// ---- 3 and 4. spawns and streams ---------------------------------------------------------------
KorvaValue produce_u64(const KorvaValue*, std::uint64_t) { return korva_value_u64(5); }
KorvaValue produce_none(const KorvaValue*, std::uint64_t) { return korva_value_none(); }

struct Run {
  std::shared_ptr<scheduler::SchedulerImpl> sched;
  std::optional<runtime::KorvaRt> rt;

  ~Run() {
    if (sched) sched->shutdown();
  }
};

void make_run(Run& run, scheduler::SchedulerKind kind, unsigned workers, KorvaNodeFn fn) {
  graph::Graph g;
  graph_struct::Node p;
  p.name = "p";
  p.factor = 64;
  p.function = "noop";
  graph_struct::Node c = p;
  c.name = "c";
  graph_struct::Arg read;
  read.value = CmTypes::make_res(0);
  read.predecessor = graph_struct::PredecessorRef{0, {0}, std::nullopt};
  c.args = {read};
  c.id = 1;
  g.add_node(p);
  g.add_node(c);
  scheduler::SchedulerConfig cfg;
  cfg.kind = kind;
  cfg.workers = workers;
  cfg.system_threads = 1;
  cfg.start_time = clock::Monotonic::now();
  run.sched = std::make_shared<scheduler::SchedulerImpl>(scheduler::create_scheduler(cfg));
  graph_gen::GraphCompiled compiled = graph_gen::compile(
      std::move(g), {{CmTypes::make_usize(0)}, {CmTypes::make_usize(1)}}, *run.sched);
  for (auto& e : compiled.node_cache) e.function = fn;
  runtime::StateParts parts;
  parts.settings.workers = run.sched->num_workers();
  parts.seam = run.sched;
  parts.scheduler = run.sched;
  const auto figures = runtime::node_counter_figures(compiled.graph, compiled.node_cache);
  parts.dependency_counter =
      std::make_shared<runtime::MultiThreadedCounter>(1, compiled.dependency_counts, figures);
  std::vector<std::uint64_t> factors;
  for (const auto& e : compiled.node_cache) factors.push_back(e.factor);
  parts.result_map = std::make_shared<runtime::LockFreeResultMap>(factors, 3);
  parts.compiled = std::move(compiled);
  parts.start_time = cfg.start_time;
  run.rt = runtime::KorvaRt::create(std::move(parts));
  if (const auto* custom = run.sched->custom()) {
    custom->set_node_executor(scheduling::make_node_executor(&**run.rt));
  }
}

// Runs one stream on slot 0: recycles the slot by hand (generation, counters, cells), then
// dispatches the 64 initial tasks and waits until every successor completed.
bool one_stream(runtime::KorvaRt& rt) {
  runtime::SharedData& d = *rt;
  runtime::SlotCounters& c = d.slot_data.counters[0];
  d.exec.result_map->reinit_slot(0);
  const std::uint64_t gen = d.slot_data.generation[0].value.fetch_add(1) + 1;
  c.pending_tasks.store(d.graph_cache.total_tasks_per_stream);
  runtime::NodeInfo tasks[64];
  for (std::uint64_t i = 0; i < 64; ++i) {
    tasks[i] = runtime::NodeInfo{0, i, 1, 0, static_cast<std::uint32_t>(gen), 0, false};
  }
  scheduling::dispatch_nodes(rt, rt.ctx(), tasks, 0, 1);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (c.pending_tasks.load() != 0 || c.processing_count.load() != 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void streams(scheduler::SchedulerKind kind, const char* kind_name, KorvaNodeFn fn,
             const char* result) {
  Run run;
  make_run(run, kind, 4, fn);
  for (int warm = 0; warm < 200; ++warm) {
    if (!one_stream(*run.rt)) {
      std::printf("  %s %s: stream did not complete\n", kind_name, result);
      return;
    }
  }
  constexpr int kStreams = 500;
  std::uint64_t allocs = 0;
  {
    Scope scope;
    for (int s = 0; s < kStreams; ++s) {
      if (!one_stream(*run.rt)) {
        std::printf("  %s %s: stream did not complete\n", kind_name, result);
        return;
      }
    }
    allocs = scope.count();
  }
  std::printf("  %-6s %-4s: %.3f allocations per task (%d streams of 128 tasks)\n", kind_name,
              result, per(allocs, kStreams * 128ull), kStreams);
}

void boxed_spawns() {
  Run run;
  make_run(run, scheduler::SchedulerKind::WorkStealing, 1, produce_none);
  for (int warm = 0; warm < 200; ++warm) one_stream(*run.rt);
  std::uint64_t allocs = 0;
  constexpr int kStreams = 500;
  {
    Scope scope;
    for (int s = 0; s < kStreams; ++s) one_stream(*run.rt);
    allocs = scope.count();
  }
  std::printf("pool boxed spawn + run, allocations per task: %.3f\n",
              per(allocs, kStreams * 128ull));
}

}  // namespace
}  // namespace korva::bench

int main() {
  using namespace korva::bench;
  // One thread started first so that reference counts take their atomic path throughout.
  if (auto t = korva::thread::spawn("bench-mt", korva::thread::kRuntimeStackSize, [] {}); t) {
    t->join();
  }
  std::printf("task path (allocations: malloc, calloc, realloc and aligned forms interposed)\n");
  set_none();
  executor_access();
  boxed_spawns();
  std::printf("steady state, timing off:\n");
  streams(korva::scheduler::SchedulerKind::WorkStealing, "pool", produce_u64, "U64");
  streams(korva::scheduler::SchedulerKind::WorkStealing, "pool", produce_none, "None");
  streams(korva::scheduler::SchedulerKind::Custom, "custom", produce_u64, "U64");
  streams(korva::scheduler::SchedulerKind::Custom, "custom", produce_none, "None");
  return 0;
}
