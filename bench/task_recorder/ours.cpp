// Cost of recording one task on a worker: `send_record` into the thread's own channel while
// the collector drains every 100 us, against a push into a shared unbounded MPMC queue
// (oneTBB concurrent_queue) as the peer. Each sender thread times batches of 256 sends;
// the table shows the per-send cost of the batches (p50, p99, max) and the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../common/distribution.hpp"
#include "scheduler/async_recorder.hpp"
#include "support/thread.hpp"

#ifdef KORVA_HAVE_TBB
#include <tbb/concurrent_queue.h>
#endif

namespace {

using korva::async_recorder::AsyncRecorder;
using korva::async_recorder::Record;

constexpr int kBatch = 256;
constexpr int kBatchesPerThread = 1000;  // 256k records, 20 MiB, per thread
static_assert(korva::bench::has_p99(kBatchesPerThread), "p99 is printed");

struct Distribution {
  double p50, p99, max;
};

Distribution summarise(std::vector<double>& per_send) {
  std::sort(per_send.begin(), per_send.end());
  return {korva::bench::sorted_quantile(per_send, 0.50),
          korva::bench::sorted_quantile(per_send, 0.99), per_send.back()};
}

// `pause`: idle time after each batch. Zero sends flat out, far faster than any worker that
// runs tasks, so the collector falls behind and every block is fresh memory; a pause of
// 200 us (a burst of 256 tasks, then idle) lets it drain and hand blocks back, which is the
// steady state of a run.
template <class Setup, class Send>
Distribution run(int threads, std::chrono::microseconds pause, Setup setup, Send send) {
  std::vector<std::vector<double>> samples(threads);
  std::atomic<int> ready{0};
  std::vector<korva::thread::Thread> pool;
  for (int t = 0; t < threads; ++t) {
    auto spawned = korva::thread::spawn("bench-sender", korva::thread::kRuntimeStackSize, [&, t] {
      setup(t);
      ready.fetch_add(1);
      while (ready.load() < threads) {
      }
      samples[t].reserve(kBatchesPerThread);
      std::uint64_t job = 0;
      for (int b = 0; b < kBatchesPerThread; ++b) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i, ++job) {
          send(Record{job & 63, job, job, job + 1, static_cast<std::uint64_t>(t), 7, job});
        }
        auto end = std::chrono::steady_clock::now();
        samples[t].push_back(std::chrono::duration<double, std::nano>(end - start).count() /
                             kBatch);
        if (pause.count() > 0) {
          auto resume = end + pause;
          while (std::chrono::steady_clock::now() < resume) {
          }
        }
      }
    });
    if (!spawned) std::abort();
    pool.push_back(std::move(*spawned));
  }
  for (auto& thread : pool) thread.join();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  return summarise(all);
}

void report(const char* name, std::chrono::microseconds pause, int threads,
            const Distribution& ours, const Distribution* peer) {
  std::printf("%s pause=%3dus threads=%d  ours p50 %6.1f ns  p99 %6.1f ns  max %8.1f ns", name,
              static_cast<int>(pause.count()), threads, ours.p50, ours.p99, ours.max);
  if (peer != nullptr) {
    std::printf("  | peer p50 %6.1f ns  p99 %6.1f ns  max %8.1f ns  | p50 ratio %.2fx", peer->p50,
                peer->p99, peer->max, peer->p50 / ours.p50);
  }
  std::printf("\n");
}

void side_by_side(int threads, std::chrono::microseconds pause) {
  Distribution ours;
  {
    auto recorder = AsyncRecorder::create(threads, 100);
    ours = run(
        threads, pause, [&](int t) { recorder->attach_current_thread(t); },
        [](const Record& r) { korva::async_recorder::send_record(r); });
  }
#ifdef KORVA_HAVE_TBB
  tbb::concurrent_queue<Record> queue;
  std::atomic<bool> stop{false};
  std::vector<Record> kept;  // the peer keeps its records as the recorder does
  auto drainer = korva::thread::spawn("bench-drain", korva::thread::kRuntimeStackSize, [&] {
    Record r;
    while (!stop.load()) {
      while (queue.try_pop(r)) kept.push_back(r);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    while (queue.try_pop(r)) kept.push_back(r);
  });
  if (!drainer) std::abort();
  Distribution peer = run(
      threads, pause, [](int) {}, [&](const Record& r) { queue.push(r); });
  stop.store(true);
  drainer->join();
  benchmark::DoNotOptimize(kept.data());
  report("send_record", pause, threads, ours, &peer);
#else
  report("send_record", pause, threads, ours, nullptr);
#endif
}

}  // namespace

int main() {
  for (auto pause : {std::chrono::microseconds(200), std::chrono::microseconds(0)}) {
    for (int threads : {1, 4, 8}) side_by_side(threads, pause);
  }
  return 0;
}
