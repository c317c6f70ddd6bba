// The timing channel (time_buffer/mpsc_channel) beside the schedulers' unbounded queue
// (scheduler/mpmc_queue) on the same traffic: the same block-list algorithm, once with the
// single consumer's plain head and the closed bit, once with compare-and-swap on both ends.
// `pair` is one send and one receive on one thread (the uncontended cost of a request);
// `producers/N` is N threads sending 200 000 values each while one consumer drains them
// without sleeping, reported as values per second. The figures are written into the
// channel's header.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "scheduler/mpmc_queue.hpp"
#include "support/thread.hpp"
#include "time_buffer/mpsc_channel.hpp"

namespace {

// A request-sized value (the timing requests fill 72 bytes).
struct Request {
  std::uint64_t words[9];
};

struct Channel {
  korva::time_buffer::MpscChannel<Request> queue;
  void put(Request r) { queue.send(std::move(r), false); }
  bool take(Request& out) {
    return queue.try_recv_with([&](Request& r) { out = r; });
  }
};

struct Queue {
  korva::scheduler::MpmcQueue<Request, 64> queue;
  void put(Request r) { queue.push(r); }
  bool take(Request& out) { return queue.pop(out); }
};

template <class Q>
void BM_Pair(benchmark::State& state) {
  Q q;
  Request r{};
  for (auto _ : state) {
    r.words[0]++;
    q.put(r);
    Request out;
    q.take(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pair<Channel>)->Name("timing_channel/pair");
BENCHMARK(BM_Pair<Queue>)->Name("mpmc_queue/pair");

template <class Q>
void BM_Producers(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr std::uint64_t kPerProducer = 200'000;
  for (auto _ : state) {
    Q q;
    std::atomic<bool> go{false};
    std::vector<korva::thread::Thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.push_back(*korva::thread::spawn("bench-prod", korva::thread::kRuntimeStackSize, [&] {
        while (!go.load(std::memory_order_acquire)) {
        }
        Request r{};
        for (std::uint64_t i = 0; i < kPerProducer; ++i) {
          r.words[0] = i;
          q.put(r);
        }
      }));
    }
    go.store(true, std::memory_order_release);
    const std::uint64_t total = kPerProducer * static_cast<std::uint64_t>(producers);
    Request out;
    for (std::uint64_t got = 0; got < total;) {
      if (q.take(out)) ++got;
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPerProducer) * producers);
}
BENCHMARK(BM_Producers<Channel>)
    ->Name("timing_channel/producers")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Producers<Queue>)
    ->Name("mpmc_queue/producers")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
