// Calls per second of a trivial Python callable through the bridge's py_call_any_cm from 1, 4
// and 8 threads, beside the same call made straight on the CPython API (lock, call, unlock)
// as the peer: the ratio is what the bridge adds (argument conversion, handle result and its
// deferred release). The interpreter is embedded and the bridge opened with dlopen, exactly
// as the executable does. After the Google Benchmark runs, a latency pass prints p50/p99/max
// per call for both from the same thread counts, once on plain worker threads (CPython
// creates and deletes a thread state around every call of such a thread) and once on workers
// that keep a Python thread state of their own for their whole life.
//
// Note: Google Benchmark runs its one-thread case on the main thread, which holds the thread
// state of the interpreter's initialisation, so it shows the kept-thread-state cost.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "../common/distribution.hpp"
#include "korva/plugin.h"
#include "support/thread.hpp"

namespace {

using NodeFn = KorvaValue (*)(const KorvaValue*, std::uint64_t);

NodeFn g_call_any = nullptr;
KorvaValue g_callable;     // handle to the trivial callable
PyObject* g_raw_callable;  // the same function, for the peer

void call_bridge(std::int64_t i) {
  KorvaValue args[2] = {g_callable, korva_value_i64(i)};
  KorvaValue result = g_call_any(args, 2);
  korva_value_release(&result);
}

void call_raw(std::int64_t i) {
  PyGILState_STATE state = PyGILState_Ensure();
  PyObject* arg = PyLong_FromLongLong(i);
  PyObject* result = PyObject_CallOneArg(g_raw_callable, arg);
  Py_XDECREF(result);
  Py_DECREF(arg);
  PyGILState_Release(state);
}

template <void (*Call)(std::int64_t)>
void BM_Call(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) Call(++i);
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Call<call_bridge>)
    ->Name("bridge/py_call_any_cm")
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Call<call_raw>)
    ->Name("peer/raw_c_api")
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

struct Latency {
  double p50, p99, max, calls_per_second;
};

template <void (*Call)(std::int64_t)>
Latency measure(int threads, int calls_per_thread, bool keep_thread_state) {
  std::vector<std::vector<std::int64_t>> samples(threads);
  std::barrier start(threads + 1);
  std::vector<korva::thread::Thread> workers;
  for (int t = 0; t < threads; ++t) {
    auto spawned = korva::thread::spawn("bench", korva::thread::kWorkerStackSize, [&, t] {
      samples[t].reserve(calls_per_thread);
      PyGILState_STATE kept{};
      PyThreadState* detached = nullptr;
      if (keep_thread_state) {
        kept = PyGILState_Ensure();
        detached = PyEval_SaveThread();
      }
      start.arrive_and_wait();
      for (int i = 0; i < calls_per_thread; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        Call(i);
        samples[t].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - begin)
                                 .count());
      }
      if (keep_thread_state) {
        PyEval_RestoreThread(detached);
        PyGILState_Release(kept);
      }
    });
    if (!spawned) std::abort();
    workers.push_back(std::move(*spawned));
  }
  start.arrive_and_wait();
  const auto begin = std::chrono::steady_clock::now();
  for (auto& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::vector<std::int64_t> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  return {korva::bench::sorted_quantile(all, 0.50), korva::bench::sorted_quantile(all, 0.99),
          static_cast<double>(all.back()), static_cast<double>(all.size()) / seconds};
}

void latency_report() {
  constexpr int kCalls = 20000;
  static_assert(korva::bench::has_p99(kCalls), "p99 is printed");
  std::printf("\nlatency per call (ns), %d calls per thread\n", kCalls);
  std::printf("%-8s %-14s %-16s %9s %9s %11s %12s %7s\n", "threads", "form", "thread state", "p50",
              "p99", "max", "calls/s", "ratio");
  for (bool keep : {false, true}) {
    const char* state = keep ? "kept" : "per call";
    for (int threads : {1, 4, 8}) {
      const Latency bridge = measure<call_bridge>(threads, kCalls, keep);
      const Latency peer = measure<call_raw>(threads, kCalls, keep);
      std::printf("%-8d %-14s %-16s %9.0f %9.0f %11.0f %12.0f %7.2f\n", threads, "py_call_any_cm",
                  state, bridge.p50, bridge.p99, bridge.max, bridge.calls_per_second,
                  bridge.calls_per_second / peer.calls_per_second);
      std::printf("%-8d %-14s %-16s %9.0f %9.0f %11.0f %12.0f %7s\n", threads, "raw C API", state,
                  peer.p50, peer.p99, peer.max, peer.calls_per_second, "1.00");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Py_InitializeEx(0);
  PyRun_SimpleString("def trivial(x):\n    return x\n");
  g_raw_callable = PyObject_GetAttrString(PyImport_AddModule("__main__"), "trivial");
  PyEval_SaveThread();  // as the executable does before its workers start

  void* library = dlopen(KORVA_BRIDGE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot open the bridge: %s\n", dlerror());
    return 1;
  }
  auto load = reinterpret_cast<NodeFn>(dlsym(library, "py_load_callable_cm"));
  g_call_any = reinterpret_cast<NodeFn>(dlsym(library, "py_call_any_cm"));
  KorvaValue names[2] = {korva_value_string("__main__", 8), korva_value_string("trivial", 7)};
  g_callable = load(names, 2);
  korva_value_release(&names[0]);
  korva_value_release(&names[1]);

  benchmark::Initialize(&argc, argv);
  // --skip_latency: only the Google Benchmark runs (e.g. under a profiler).
  const bool skip_latency = argc > 1 && std::string_view(argv[1]) == "--skip_latency";
  if (!skip_latency && benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!skip_latency) latency_report();
  korva_value_release(&g_callable);
  return 0;
}
