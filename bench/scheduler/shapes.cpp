// The task shapes the runtime gives a scheduler, run on the pool scheduler (WorkStealing), the
// custom scheduler and oneTBB side by side in one process (`bench_scheduler --shapes`), every
// scheduler with 8 workers and every task one relaxed fetch-and-add:
//   S1  one task, submitter -> worker -> submitter (round trip, back to back);
//   S2  a chain whose successor is spawned from the worker: per hop =
//       (p50(chain 256) - p50(chain 1)) / 255;
//   S3  1 -> 64 -> 1, the 64 spawned one by one by the first task;
//   S4  64 diamonds (1 -> 8 -> 1) in flight, a finished diamond starting the next: tasks/s;
//   S5  the first task after 100 ms idle (spawn to start), beside the bare wake of a thread
//       pinned to the first worker core and parked on a futex, timed from the waking call to
//       the woken thread's first instruction with the same clock; a bare sample after 100 ms
//       of idle precedes each of the scheduler's samples (S5 / bare wake per run);
//   S6  process CPU per idle second, less the same second with no scheduler.
// oneTBB runs S1 and S5 through task_arena::enqueue (the strict hand-off), S2-S4 as
// continue_node graphs in that arena. The suite runs 5 times; the table gives the median of
// the 5 runs (p50 and p99 per run), the median ratio ours / oneTBB and its spread (min-max).
// Allocations are counted by the shared counting allocator, which this file replaces malloc,
// calloc, realloc, the aligned forms and operator new with for the whole executable: S1 and S2
// of both our kinds print the allocations of 12 consecutive windows after warm-up, with an
// 8-byte closure.
#define KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS
#include "support/test_support.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/distribution.hpp"
#include "scheduler/core_alloc.hpp"
#include "scheduler/custom_scheduler/custom_scheduler.hpp"
#include "scheduler/pool_scheduler.hpp"
#include "support/clock.hpp"
#include "support/parker.hpp"

#if defined(KORVA_HAVE_TBB)
#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#endif

// Set while an allocation window runs: a debugger breaks on `malloc if korva_bench_window`
// to see what allocates.
extern "C" {
volatile int korva_bench_window = 0;
}

namespace korva::bench {
namespace {

using custom_scheduler::CustomScheduler;
using custom_scheduler::CustomSchedulerBuilder;
using custom_scheduler::WorkerGroupConfig;
using scheduler::PoolScheduler;
using scheduler::SchedulerKind;

constexpr std::uint64_t kWorkers = 8;
constexpr int kRuns = 5;
constexpr int kRoundTrips = 20'000;
constexpr int kChainSamples = 1'000;
constexpr int kChainLong = 256;
constexpr int kFanSamples = 2'000;
constexpr int kFanOut = 64;
constexpr int kDiamonds = 64;
constexpr int kDiamondWidth = 8;
constexpr int kDiamondRounds = 20'000;  // diamonds finished per S4 measurement
constexpr int kIdleSamples = 10;
constexpr std::chrono::milliseconds kIdleGap{100};
constexpr std::chrono::milliseconds kIdleWindow{1000};
constexpr int kAllocWindows = 12;
constexpr int kAllocWindowTasks = 2'000;
// Our workers take cores 2-9 (main core 0, resolution core 1). The submitter stays unpinned:
// oneTBB's threads inherit the affinity of the thread that starts them.
constexpr std::uint64_t kFirstWorkerCore = 2;

std::int64_t now_ns() { return clock::Monotonic::now().time_since_epoch().count(); }

void spin_until(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) parker::cpu_relax();
}

struct Quantiles {
  double p50 = 0;
  double p99 = 0;
};

Quantiles quantiles(std::vector<std::int64_t>& v) {
  std::sort(v.begin(), v.end());
  return {sorted_quantile(v, 0.50), sorted_quantile(v, 0.99)};
}

std::int64_t process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// CPU the process spends over one idle window, in milliseconds.
double idle_cpu_ms() {
  const std::int64_t before = process_cpu_ns();
  std::this_thread::sleep_for(kIdleWindow);
  return static_cast<double>(process_cpu_ns() - before) / 1e6;
}

// The bare wake of S5: the time from the futex wake call to the woken thread's first
// instruction, for a thread asleep on the first worker core since its last sample.
class BareWake {
 public:
  BareWake()
      : sleeper_([this] {
          (void)core_alloc::pin_to_core(kFirstWorkerCore);
          parker::set_parking_timer_slack();
          while (!stop_.load(std::memory_order_acquire)) {
            while (word_.load(std::memory_order_acquire) == 0) {
              parker::futex_wait(word_, 0, std::chrono::nanoseconds(-1));
            }
            woke_.store(now_ns(), std::memory_order_release);
            word_.store(0, std::memory_order_release);
          }
        }) {}
  BareWake(const BareWake&) = delete;
  BareWake& operator=(const BareWake&) = delete;
  ~BareWake() {
    stop_.store(true, std::memory_order_release);
    word_.store(1, std::memory_order_release);
    parker::futex_wake(word_, 1);
    sleeper_.join();
  }

  std::int64_t sample() {
    woke_.store(0, std::memory_order_relaxed);
    const std::int64_t t0 = now_ns();
    word_.store(1, std::memory_order_release);
    parker::futex_wake(word_, 1);
    std::int64_t t1;
    while ((t1 = woke_.load(std::memory_order_acquire)) == 0) parker::cpu_relax();
    while (word_.load(std::memory_order_acquire) != 0) parker::cpu_relax();
    return t1 - t0;
  }

 private:
  std::atomic<std::uint32_t> word_{0};
  std::atomic<std::int64_t> woke_{0};
  std::atomic<bool> stop_{false};
  std::thread sleeper_;
};

// One run's figures of one scheduler. Rows hold p50 and p99, or one value.
struct Figures {
  std::map<std::string, double> values;
  double bare_wake_p50 = 0;  // the bare wake sampled between the scheduler's S5 samples
  void set(const std::string& key, double v) { values[key] = v; }
};

// S5 of every scheduler: p50 from `start` handing over a task after kIdleGap of idle to the
// task's first instruction, over kIdleSamples samples. A bare wake is sampled after the same
// gap before each of them, so that both see the host in the same state: how fast a virtual
// CPU that has idled wakes moves with the host's load from minute to minute (20 to 130 us on
// the build host), more than any scheduler's own path does.
template <class Start>
void idle_start(Figures& f, Start&& start) {
  BareWake bare;
  std::vector<std::int64_t> v;
  std::vector<std::int64_t> b;
  std::atomic<std::int64_t> started{0};
  for (int i = 0; i < kIdleSamples; ++i) {
    std::this_thread::sleep_for(kIdleGap);
    b.push_back(bare.sample());
    std::this_thread::sleep_for(kIdleGap);
    started.store(0, std::memory_order_relaxed);
    const std::int64_t t0 = now_ns();
    start([p = &started] { p->store(now_ns(), std::memory_order_release); });
    std::int64_t t1;
    while ((t1 = started.load(std::memory_order_acquire)) == 0) parker::cpu_relax();
    v.push_back(t1 - t0);
  }
  f.set("S5 p50", quantiles(v).p50);
  f.bare_wake_p50 = quantiles(b).p50;
}

// ---- our schedulers: one spawn for outside and inside callers -----------------------------

struct PoolKind {
  static constexpr const char* kName = "pool";
  PoolScheduler scheduler{SchedulerKind::WorkStealing, 0, kWorkers, false, nullptr,
                          clock::Monotonic::now(),     1, 0};
  template <class F>
  void spawn(F f) {
    scheduler.spawn_task_with_meta(std::nullopt, std::move(f));
  }
};

struct CustomKind {
  static constexpr const char* kName = "custom";
  CustomScheduler scheduler = [] {
    CustomSchedulerBuilder builder;
    builder.start_time = clock::Monotonic::now();
    builder.system_threads = 1;
    builder.group_configs.push_back(
        WorkerGroupConfig{kWorkers, custom_scheduler::kDefaultSpinCount});
    return std::move(builder).build();
  }();
  template <class F>
  void spawn(F f) {
    scheduler.spawn_with_meta_priority(1, std::nullopt, std::move(f));
  }
};

alignas(64) std::atomic<std::uint64_t> g_work{0};
inline void work() { g_work.fetch_add(1, std::memory_order_relaxed); }

// S1 of every scheduler: one round trip, `start` handing over a task that does the work and
// sets `flag`, timed until the submitter sees it.
template <class Start>
auto round_trip(std::atomic<bool>& flag, Start start) {
  return [&flag, start]() mutable {
    flag.store(false, std::memory_order_relaxed);
    const std::int64_t t0 = now_ns();
    start([p = &flag] {
      work();
      p->store(true, std::memory_order_release);
    });
    spin_until(flag);
    return now_ns() - t0;
  };
}

template <class K>
struct Chain {
  K* kind;
  int length = 0;
  int hops = 0;  // one task at a time: ordered by the spawns
  alignas(64) std::atomic<bool> done{false};
};

template <class K>
struct ChainStep {
  Chain<K>* chain;  // the whole closure: 8 bytes
  void operator()() const {
    work();
    if (++chain->hops < chain->length) {
      chain->kind->spawn(ChainStep{chain});
    } else {
      chain->done.store(true, std::memory_order_release);
    }
  }
};
static_assert(sizeof(ChainStep<PoolKind>) == 8);

// One chain of `length` tasks from the submitter; returns its duration.
template <class K>
std::int64_t run_chain(K& kind, Chain<K>& chain, int length) {
  chain.length = length;
  chain.hops = 0;
  chain.done.store(false, std::memory_order_relaxed);
  const std::int64_t t0 = now_ns();
  kind.spawn(ChainStep<K>{&chain});
  spin_until(chain.done);
  return now_ns() - t0;
}

template <class K>
struct Fan {
  K* kind;
  alignas(64) std::atomic<int> join{0};
  alignas(64) std::atomic<bool> done{false};
};

template <class K>
void run_fan_root(Fan<K>* fan) {
  work();
  for (int i = 0; i < kFanOut; ++i) {
    fan->kind->spawn([fan] {
      work();
      if (fan->join.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        fan->kind->spawn([fan] {
          work();
          fan->done.store(true, std::memory_order_release);
        });
      }
    });
  }
}

template <class K>
struct Diamonds {
  K* kind;
  struct alignas(64) One {
    std::atomic<int> join{0};
  };
  std::array<One, kDiamonds> diamonds;
  alignas(64) std::atomic<int> started{0};
  alignas(64) std::atomic<int> finished{0};
  alignas(64) std::atomic<bool> done{false};
};

template <class K>
void diamond_source(Diamonds<K>* d, int i) {
  work();
  d->diamonds[static_cast<std::size_t>(i)].join.store(kDiamondWidth, std::memory_order_relaxed);
  for (int m = 0; m < kDiamondWidth; ++m) {
    d->kind->spawn([d, i] {
      work();
      if (d->diamonds[static_cast<std::size_t>(i)].join.fetch_sub(1, std::memory_order_acq_rel) ==
          1) {
        d->kind->spawn([d, i] {
          work();
          if (d->started.fetch_add(1, std::memory_order_relaxed) < kDiamondRounds) {
            diamond_source(d, i);  // the sink starts the next diamond in its place
          } else if (d->finished.fetch_add(1, std::memory_order_acq_rel) + 1 == kDiamonds) {
            d->done.store(true, std::memory_order_release);
          }
        });
      }
    });
  }
}

struct AllocFigures {
  std::uint64_t max_window = 0;
  std::uint64_t total = 0;
  std::uint64_t tasks = 0;
  std::uint64_t first_run = 0;  // the total of the first run's windows
  int runs = 0;
};

void merge(AllocFigures& all, const AllocFigures& run) {
  if (all.runs++ == 0) all.first_run = run.total;
  all.max_window = std::max(all.max_window, run.max_window);
  all.total += run.total;
  all.tasks += run.tasks;
}

template <class K>
void run_ours(Figures& f, std::map<std::string, AllocFigures>& allocs) {
  K kind;
  // S1
  {
    std::atomic<bool> flag{false};
    auto one = round_trip(flag, [&](auto task) { kind.spawn(std::move(task)); });
    // Warm-up: every worker that runs a task strands up to a batch of its blocks.
    for (int i = 0; i < kRoundTrips; ++i) one();
    AllocFigures a;
    for (int w = 0; w < kAllocWindows; ++w) {
      const std::uint64_t before = test_support::allocation_counts().allocations;
      korva_bench_window = 1;
      for (int i = 0; i < kAllocWindowTasks; ++i) one();
      korva_bench_window = 0;
      const std::uint64_t n = test_support::allocation_counts().allocations - before;
      a.max_window = std::max(a.max_window, n);
      a.total += n;
      a.tasks += kAllocWindowTasks;
    }
    merge(allocs["S1"], a);
    std::vector<std::int64_t> v;
    v.reserve(kRoundTrips);
    for (int i = 0; i < kRoundTrips; ++i) v.push_back(one());
    const Quantiles q = quantiles(v);
    f.set("S1 p50", q.p50);
    f.set("S1 p99", q.p99);
  }
  // S2
  {
    Chain<K> chain{&kind};
    // Warm-up: each chain's first task comes from the submitter and is released on a worker,
    // one block per chain until the workers' caches and outgoing batches are covered.
    for (int i = 0; i < kChainSamples; ++i) run_chain(kind, chain, kChainLong);
    AllocFigures a;
    constexpr int kChainsPerWindow = kAllocWindowTasks / kChainLong + 1;
    for (int w = 0; w < kAllocWindows; ++w) {
      const std::uint64_t before = test_support::allocation_counts().allocations;
      korva_bench_window = 1;
      for (int i = 0; i < kChainsPerWindow; ++i) run_chain(kind, chain, kChainLong);
      korva_bench_window = 0;
      const std::uint64_t n = test_support::allocation_counts().allocations - before;
      a.max_window = std::max(a.max_window, n);
      a.total += n;
      a.tasks += kChainsPerWindow * kChainLong;
    }
    merge(allocs["S2"], a);
    std::vector<std::int64_t> one, many;
    one.reserve(kChainSamples);
    many.reserve(kChainSamples);
    for (int i = 0; i < kChainSamples; ++i) {
      one.push_back(run_chain(kind, chain, 1));
      many.push_back(run_chain(kind, chain, kChainLong));
    }
    const Quantiles q1 = quantiles(one);
    const Quantiles qn = quantiles(many);
    f.set("S2 per hop", (qn.p50 - q1.p50) / (kChainLong - 1));
  }
  // S3
  {
    Fan<K> fan{&kind};
    std::vector<std::int64_t> v;
    v.reserve(kFanSamples);
    for (int i = 0; i < kFanSamples; ++i) {
      fan.join.store(kFanOut, std::memory_order_relaxed);
      fan.done.store(false, std::memory_order_relaxed);
      const std::int64_t t0 = now_ns();
      kind.spawn([p = &fan] { run_fan_root(p); });
      spin_until(fan.done);
      v.push_back(now_ns() - t0);
    }
    const Quantiles q = quantiles(v);
    f.set("S3 p50", q.p50);
    f.set("S3 p99", q.p99);
  }
  // S4
  {
    auto d = std::make_unique<Diamonds<K>>();
    d->kind = &kind;
    d->started.store(kDiamonds, std::memory_order_relaxed);
    const std::int64_t t0 = now_ns();
    for (int i = 0; i < kDiamonds; ++i) kind.spawn([p = d.get(), i] { diamond_source(p, i); });
    spin_until(d->done);
    const double seconds = static_cast<double>(now_ns() - t0) / 1e9;
    f.set("S4 Mtasks/s",
          static_cast<double>(kDiamondRounds + kDiamonds) * (2 + kDiamondWidth) / seconds / 1e6);
  }
  // S5
  idle_start(f, [&](auto task) { kind.spawn(std::move(task)); });
  // S6
  f.set("S6 ms", idle_cpu_ms());
}

#if defined(KORVA_HAVE_TBB)
namespace flow = tbb::flow;

void run_tbb(Figures& f) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kWorkers + 1);
  tbb::task_arena arena(static_cast<int>(kWorkers), 0);
  arena.initialize();
  // S1: the strict hand-off.
  {
    std::atomic<bool> flag{false};
    auto one = round_trip(flag, [&](auto task) { arena.enqueue(std::move(task)); });
    for (int i = 0; i < kRoundTrips / 4; ++i) one();
    std::vector<std::int64_t> v;
    v.reserve(kRoundTrips);
    for (int i = 0; i < kRoundTrips; ++i) v.push_back(one());
    const Quantiles q = quantiles(v);
    f.set("S1 p50", q.p50);
    f.set("S1 p99", q.p99);
  }
  // S2-S4: continue_node graphs built in the arena, started by one enqueued try_put.
  using Node = flow::continue_node<flow::continue_msg>;
  {
    std::atomic<bool> done{false};
    std::unique_ptr<flow::graph> g;
    std::vector<std::unique_ptr<Node>> chain;
    std::unique_ptr<Node> single;
    arena.execute([&] {
      g = std::make_unique<flow::graph>();
      for (int i = 0; i < kChainLong; ++i) {
        const bool last = i + 1 == kChainLong;
        chain.push_back(std::make_unique<Node>(*g, [&done, last](const flow::continue_msg&) {
          work();
          if (last) done.store(true, std::memory_order_release);
        }));
        if (i > 0) flow::make_edge(*chain[static_cast<std::size_t>(i - 1)], *chain.back());
      }
      single = std::make_unique<Node>(*g, [&done](const flow::continue_msg&) {
        work();
        done.store(true, std::memory_order_release);
      });
    });
    auto run = [&](Node& first) {
      done.store(false, std::memory_order_relaxed);
      const std::int64_t t0 = now_ns();
      arena.enqueue([&first] { first.try_put(flow::continue_msg()); });
      spin_until(done);
      return now_ns() - t0;
    };
    for (int i = 0; i < kChainSamples / 4; ++i) run(*chain.front());
    std::vector<std::int64_t> one, many;
    for (int i = 0; i < kChainSamples; ++i) {
      one.push_back(run(*single));
      many.push_back(run(*chain.front()));
    }
    const Quantiles q1 = quantiles(one);
    const Quantiles qn = quantiles(many);
    f.set("S2 per hop", (qn.p50 - q1.p50) / (kChainLong - 1));
    arena.execute([&] {
      g->wait_for_all();
      chain.clear();
      single.reset();
      g.reset();
    });
  }
  {
    std::atomic<bool> done{false};
    std::unique_ptr<flow::graph> g;
    std::unique_ptr<Node> root, sink;
    std::vector<std::unique_ptr<Node>> mid;
    arena.execute([&] {
      g = std::make_unique<flow::graph>();
      root = std::make_unique<Node>(*g, [](const flow::continue_msg&) { work(); });
      sink = std::make_unique<Node>(*g, [&done](const flow::continue_msg&) {
        work();
        done.store(true, std::memory_order_release);
      });
      for (int i = 0; i < kFanOut; ++i) {
        mid.push_back(std::make_unique<Node>(*g, [](const flow::continue_msg&) { work(); }));
        flow::make_edge(*root, *mid.back());
        flow::make_edge(*mid.back(), *sink);
      }
    });
    std::vector<std::int64_t> v;
    for (int i = 0; i < kFanSamples; ++i) {
      done.store(false, std::memory_order_relaxed);
      const std::int64_t t0 = now_ns();
      arena.enqueue([&] { root->try_put(flow::continue_msg()); });
      spin_until(done);
      v.push_back(now_ns() - t0);
    }
    const Quantiles q = quantiles(v);
    f.set("S3 p50", q.p50);
    f.set("S3 p99", q.p99);
    arena.execute([&] {
      g->wait_for_all();
      mid.clear();
      root.reset();
      sink.reset();
      g.reset();
    });
  }
  {
    std::atomic<int> started{kDiamonds};
    std::atomic<int> finished{0};
    std::atomic<bool> done{false};
    std::unique_ptr<flow::graph> g;
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<Node*> sources;
    arena.execute([&] {
      g = std::make_unique<flow::graph>();
      for (int d = 0; d < kDiamonds; ++d) {
        auto source = std::make_unique<Node>(*g, [](const flow::continue_msg&) { work(); });
        Node* src = source.get();
        auto sink = std::make_unique<Node>(*g, [&, src](const flow::continue_msg&) {
          work();
          if (started.fetch_add(1, std::memory_order_relaxed) < kDiamondRounds) {
            src->try_put(flow::continue_msg());
          } else if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == kDiamonds) {
            done.store(true, std::memory_order_release);
          }
        });
        for (int m = 0; m < kDiamondWidth; ++m) {
          auto mid = std::make_unique<Node>(*g, [](const flow::continue_msg&) { work(); });
          flow::make_edge(*source, *mid);
          flow::make_edge(*mid, *sink);
          nodes.push_back(std::move(mid));
        }
        sources.push_back(src);
        nodes.push_back(std::move(source));
        nodes.push_back(std::move(sink));
      }
    });
    const std::int64_t t0 = now_ns();
    arena.enqueue([&] {
      for (Node* s : sources) s->try_put(flow::continue_msg());
    });
    spin_until(done);
    const double seconds = static_cast<double>(now_ns() - t0) / 1e9;
    f.set("S4 Mtasks/s",
          static_cast<double>(kDiamondRounds + kDiamonds) * (2 + kDiamondWidth) / seconds / 1e6);
    arena.execute([&] {
      g->wait_for_all();
      nodes.clear();
      g.reset();
    });
  }
  // S5: enqueue after 100 ms idle.
  idle_start(f, [&](auto task) { arena.enqueue(std::move(task)); });
  f.set("S6 ms", idle_cpu_ms());
}
#endif

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int run_shapes() {
  const std::vector<std::string> kinds = {"pool", "custom", "tbb"};
  // runs[kind][row] = one value per run
  std::map<std::string, std::map<std::string, std::vector<double>>> runs;
  std::map<std::string, std::map<std::string, std::vector<double>>> ratios;
  // Per kind: the bare wake beside its S5, and S5 over that bare wake, one value per run.
  std::map<std::string, std::vector<double>> bare;
  std::map<std::string, std::vector<double>> over_bare;
  std::map<std::string, std::map<std::string, AllocFigures>> allocs;
  for (int r = 0; r < kRuns; ++r) {
    std::map<std::string, Figures> figures;
    const double baseline_ms = idle_cpu_ms();
    run_ours<PoolKind>(figures["pool"], allocs["pool"]);
    run_ours<CustomKind>(figures["custom"], allocs["custom"]);
#if defined(KORVA_HAVE_TBB)
    run_tbb(figures["tbb"]);
#endif
    for (const std::string& kind : kinds) {
      auto& values = figures[kind].values;
      if (auto it = values.find("S6 ms"); it != values.end()) {
        it->second = std::max(0.0, it->second - baseline_ms);
      }
      for (const auto& [row, value] : values) runs[kind][row].push_back(value);
      if (const double b = figures[kind].bare_wake_p50; b > 0) {
        bare[kind].push_back(b);
        over_bare[kind].push_back(values["S5 p50"] / b);
      }
    }
    for (const std::string kind : {"pool", "custom"}) {
      for (const auto& [row, value] : figures[kind].values) {
        auto it = figures["tbb"].values.find(row);
        if (it != figures["tbb"].values.end() && it->second != 0) {
          // Throughput rows are inverted, so that below 1 is better on every row.
          const bool rate = row.find("/s") != std::string::npos;
          ratios[kind][row].push_back(rate ? it->second / value : value / it->second);
        }
      }
    }
    fmt::print(stderr, "run {} of {} done\n", r + 1, kRuns);
  }

  fmt::print("S1-S6, {} workers, median of {} runs (ratio ours / oneTBB: median [min-max])\n",
             kWorkers, kRuns);
  fmt::print("{:<14} {:>12} {:>22} {:>12} {:>22} {:>12}\n", "row", "pool", "pool ratio", "custom",
             "custom ratio", "oneTBB");
  for (const auto& [row, values] : runs["pool"]) {
    std::string line = fmt::format("{:<14} {:>12.1f}", row, median(values));
    for (const std::string kind : {"pool", "custom"}) {
      if (kind != "pool") line += fmt::format(" {:>12.1f}", median(runs[kind][row]));
      const auto& rs = ratios[kind][row];
      if (rs.empty()) {
        line += fmt::format(" {:>22}", "-");
      } else {
        line += fmt::format(" {:>22}", fmt::format("{:.2f} [{:.2f}-{:.2f}]", median(rs),
                                                   *std::min_element(rs.begin(), rs.end()),
                                                   *std::max_element(rs.begin(), rs.end())));
      }
    }
    const auto& t = runs["tbb"][row];
    line += t.empty() ? fmt::format(" {:>12}", "-") : fmt::format(" {:>12.1f}", median(t));
    fmt::print("{}\n", line);
  }
  for (const std::string& kind : kinds) {
    const auto& o = over_bare[kind];
    if (o.empty()) continue;
    fmt::print("S5 {}: bare wake beside it {:.1f} ns, S5 / bare wake {:.2f} [{:.2f}-{:.2f}]\n",
               kind, median(bare[kind]), median(o), *std::min_element(o.begin(), o.end()),
               *std::max_element(o.begin(), o.end()));
  }
  fmt::print("units: S1-S3, S5 in ns; S4 in M tasks/s (its ratio is oneTBB / ours); S6 ms CPU/s\n");
  if constexpr (!test_support::kCountingAllocator) {
    fmt::print("allocations: not counted in sanitizer builds\n");
  } else {
    for (const std::string kind : {"pool", "custom"}) {
      for (const auto& [row, a] : allocs[kind]) {
        fmt::print(
            "allocations {} {} ({} windows per run, {} runs): max per window {}, {} over {} "
            "tasks, {} in the first run\n",
            kind, row, kAllocWindows, a.runs, a.max_window, a.total, a.tasks, a.first_run);
      }
    }
  }
  return 0;
}

}  // namespace korva::bench
