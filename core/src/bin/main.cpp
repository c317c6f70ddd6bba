// korva-core's executable: puts the system together in one fixed order on the main thread and
// ends the process with the status of its way out (see `run` below):
//   0    the run and its after-run steps are done; --help and --version
//   1    the --dylib library cannot be opened, is a bridge for another Python, or is refused
//        by the registry; the resolution strategy is unknown; the runtime's settings are
//        refused ("Config error: ..."); the run fails ("Runtime error: ...")
//   2    a usage error
//   101  a fatal error on the main thread (logger, --output file, graph file, worker ranges,
//        scheduler, compilation, state-dump watcher) or on any other thread
// Messages of status 1 go straight to standard error and the process ends at once.
#include <fmt/format.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "bin/abi_check.hpp"
#include "bin/after_run.hpp"
#include "bin/cli.hpp"
#include "bin/snapshots.hpp"
#include "graph/func_reg.hpp"
#include "graph/graph_compiled.hpp"
#include "graph/graph_gen.hpp"
#include "graph/worker_range.hpp"
#include "runtime/dump.hpp"
#include "runtime/korva_rt.hpp"
#include "runtime/reporting.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/threading.hpp"
#include "scheduler/async_recorder.hpp"
#include "scheduler/core_alloc.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/task_meta.hpp"
#include "scheduler/worker_affinity.hpp"
#include "support/clock.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/output_redirect.hpp"
#include "support/thread.hpp"
#include "time_buffer/buffer.hpp"

namespace {

using namespace korva;

constexpr std::string_view kTarget = "main";
constexpr std::string_view kStrategy = "multi-slot-batch";
constexpr std::uint64_t kRecorderIntervalMs = 1000;

// A message of status 1: straight to standard error, then the end of the process.
[[noreturn]] void refuse(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  exit_process(1);
}

// With --inits: the loaded graph and its initialisation objects on standard output (so into
// the --output file when there is one).
void print_inits(const graph_gen::GraphSpec& spec) {
  std::fputs("\n", stdout);
  spec.graph.print_graph();
  std::string text = "\nInitialized Objects:\n";
  for (std::size_t position = 0; position < spec.init_values.size(); ++position) {
    fmt::format_to(std::back_inserter(text), "  {}: [", position);
    const auto& values = spec.init_values[position];
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (k != 0) text += ", ";
      values[k].append_debug_text(text);
    }
    text += "]\n";
  }
  text += "\n";
  std::fputs(text.c_str(), stdout);
}

// One record channel for every worker, resolution and receiver thread; a sum beyond 64 bits
// is refused as the usage error it is rather than wrapped into a small recorder.
std::uint64_t recorder_channels(const cli::Args& args) {
  std::uint64_t sum = 0;
  for (const std::uint64_t part : {args.workers, args.system_threads, args.receiver_threads}) {
    if (part > std::numeric_limits<std::uint64_t>::max() - sum) {
      cli::finish(cli::Outcome{
          cli::kUsageExitStatus,
          {},
          fmt::format("error: --workers, --system-threads and --receiver-threads add up to more "
                      "than {}\n\nFor more information, try '--help'.\n",
                      std::numeric_limits<std::uint64_t>::max())});
    }
    sum += part;
  }
  return sum;
}

// The distinct worker sets of all nodes and then all post nodes.
std::unordered_set<worker_range::WorkerRangeSpec> worker_specs(const graph::Graph& graph) {
  std::unordered_set<worker_range::WorkerRangeSpec> specs;
  for (const auto& node : graph.nodes()) {
    if (node.use_workers) specs.insert(*node.use_workers);
  }
  if (graph.post_nodes()) {
    for (const auto& node : *graph.post_nodes()) {
      if (node.use_workers) specs.insert(*node.use_workers);
    }
  }
  return specs;
}

#ifdef KORVA_TEST_HOOKS
// The test build of the executable only: with this variable set, every runtime thread start
// is refused, so the process tests can show the run's failure without exhausting the system.
// The production executable is built without it and reads no such variable.
constexpr const char* kFailThreadStartEnv = "KORVA_TEST_FAIL_THREAD_START";

std::expected<thread::Thread, std::string> refuse_thread_start(std::string,
                                                               std::move_only_function<void()>) {
  return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
}
#endif

// The runtime from the options, taking the scheduler and the compiled graph over, then the
// state-dump watcher (with --dump-state) and the run. A refusal of the settings and a failed
// run end the process with status 1 at once.
runtime::KorvaRt run_graph(const cli::Args& args, graph_compiled::GraphCompiled compiled,
                           scheduler::SchedulerImpl scheduler,
                           std::shared_ptr<async_recorder::AsyncRecorder> recorder,
                           clock::TimePoint start_time,
                           const std::optional<std::string>& dump_path) {
  runtime::KorvaRtBuilder builder;
  if (args.max_runtime != 0) builder.max_runtime = args.max_runtime;
  builder.record_stream = args.record_stream;
  builder.slots = args.slots;
  builder.max_streams = args.max_streams;
  builder.system_threads = args.system_threads;
  builder.receiver_threads = args.receiver_threads;
  builder.workers = args.workers;
  builder.system_core_start = args.core_offset;
  builder.recv_pool_size = args.recv_pool_size;
  builder.spin_wait_park_ns = args.spin_wait_park_ns;
  builder.spin_wait_spin_iters = args.spin_wait_spin_iters;
  builder.spin_wait_yield_iters = args.spin_wait_yield_iters;
  builder.batching_size = args.batching_size;
  builder.batching_limit = args.batching_limit;
  builder.sched_flush_threshold = args.sched_flush_threshold;
  builder.spin_iterations = args.spin_iterations;
  builder.slot_priority = args.slot_priority;
  builder.coalesce_barriers = args.coalesce_barriers;
  builder.inline_continuation = args.inline_continuation;
  builder.no_fanout_bulk = args.no_fanout_bulk;
  builder.batch_queue_capacity = args.batch_queue_capacity;
  builder.socket_recv_buf_bytes = args.socket_recv_buf_bytes;
  builder.start_time = start_time;
  builder.timing_enabled = args.timing.has_value();
  builder.use_rdtsc = args.use_rdtsc;
  builder.record = args.record;
  builder.graph = std::move(compiled);
  builder.scheduler = std::make_shared<scheduler::SchedulerImpl>(std::move(scheduler));
  builder.recorder = std::move(recorder);
  // Kept for a refusal, after which the process ends without destroying anything: the
  // workers stop before the message, as on every other way out.
  const std::shared_ptr<scheduler::SchedulerImpl> workers = builder.scheduler;
  auto built = std::move(builder).build();
  if (!built) {
    workers->shutdown();
    refuse(fmt::format("Config error: {}\n", built.error().display()));
  }
  runtime::KorvaRt rt = std::move(*built);

  if (dump_path) {
    // Blocked here before the watcher exists, so the signal is never taken by this thread.
    snapshots::block_sigusr1();
    snapshots::spawn_state_dump_watcher(*dump_path,
                                        [rt] { return runtime::StateDumper::dump(rt); });
  }

#ifdef KORVA_TEST_HOOKS
  if (std::getenv(kFailThreadStartEnv) != nullptr) threading::set_spawner(refuse_thread_start);
#endif
  if (auto ran = runtime::KorvaRt::run_impl(rt); !ran) {
    // The threads already started are detached; the workers stop before the process ends.
    rt->exec.scheduler->shutdown();
    refuse(fmt::format("Runtime error: {}\n", ran.error().display()));
  }
  return rt;
}

int run(int argc, char** argv) {
  const cli::Args args = cli::parse_or_exit(argc, argv);
  log::install(args.debug ? log::Level::Debug : log::Level::Info, args.output == "stdout");
  std::optional<output_redirect::Redirect> redirect;
  if (args.output != "stdout") redirect.emplace(output_redirect::redirect_stdout(args.output));

  // Set while no other thread exists, and before the interpreter starts, so Python code run
  // by node functions sees it in os.environ. Nothing here reads it back.
  ::setenv("PLUGIN_LIB", args.dylib.c_str(), 1);
  abi_check::check_python_bridge_abi(args.dylib);
  abi_check::line_buffer_python_stdout();

  // Loading binds the network functions and compilation the node functions, so the registry
  // is complete before either. It opens the library with immediate binding: a library the
  // lazy pre-check let through can still be refused here.
  auto registry = func_reg::FuncRegistry::with_library(args.dylib);
  if (!registry) {
    refuse(fmt::format("korva: failed to load plug-in library: {}\n", registry.error().text));
  }
  func_reg::install(std::move(*registry));

  const scheduler::SchedulerKind kind =
      scheduler::scheduler_kind_from_options(args.fifo, args.custom);

  log::debug(kTarget, "starting graph initialization");
  auto loaded = graph_gen::from_json(args.json, args.workers);
  if (!loaded) fatal("Failed to parse graph from JSON file: {}", loaded.error().debug());
  graph_gen::GraphSpec spec = std::move(*loaded);
  log::debug(kTarget, "graph initialized");
  if (args.inits) print_inits(spec);
  log::debug(kTarget, "objects initialized");

  if (args.use_rdtsc) static_cast<void>(time_buffer::monotonic_epoch());

  if (args.resolution_strategy != kStrategy) {
    refuse(fmt::format("Unknown resolution strategy '{}'. Available: {}\n",
                       args.resolution_strategy, kStrategy));
  }
  log::info(kTarget, "Strategy: multi-slot-batch (default)");

  const std::optional<std::string> dump_path = args.dump_state;

  std::shared_ptr<async_recorder::AsyncRecorder> recorder;
  if (args.record) {
    recorder = async_recorder::AsyncRecorder::create(recorder_channels(args), kRecorderIntervalMs);
  }

  const clock::TimePoint start_time = clock::Monotonic::now();
  std::optional<scheduler::WorkerAffinityConfig> affinity;
  if (const auto specs = worker_specs(spec.graph); !specs.empty()) {
    log::info(kTarget, {{"count", specs.size()}}, "detected unique worker specs");
    for (const auto& ws : specs) log::debug(kTarget, {{"ws", log::display(ws)}}, "worker spec");
    affinity = scheduler::WorkerAffinityConfig::from_worker_specs(specs, args.workers);
  }

  scheduler::SchedulerConfig config;
  config.affinity = std::move(affinity);
  config.start_time = start_time;
  config.core_offset = args.core_offset;
  config.workers = args.workers;
  config.recorder = recorder;
  config.system_threads = args.system_threads;
  config.receiver_threads = args.receiver_threads;
  config.record = args.record;
  config.kind = kind;
  scheduler::SchedulerImpl scheduler = scheduler::create_scheduler(std::move(config));

  if (const auto core = scheduler.main_core()) {
    static_cast<void>(core_alloc::pin_to_core(core->id));  // a refused binding changes nothing
    log::info(kTarget, {{"core", core->id}}, "pinned main thread");
  }

  graph_compiled::GraphCompiled compiled =
      graph_compiled::compile(std::move(spec), scheduler, func_reg::installed(),
                              graph_compiled::compile_options_from_env());

  runtime::KorvaRt rt =
      run_graph(args, std::move(compiled), std::move(scheduler), recorder, start_time, dump_path);

  after_run::RunOutputs outputs;
  outputs.state_dump = [&rt] { return runtime::StateDumper::dump(rt); };
  if (const auto timing = rt->telemetry.timing) {
    outputs.print_stats = [timing](std::string_view file_name, const std::string& path,
                                   std::size_t exclude_streams) {
      timing->print_stats(file_name, path, exclude_streams);
    };
  }
  outputs.write_scheduler_record = [&rt](const std::string& path) {
    rt->exec.scheduler->write_record(path);
  };
  outputs.write_runtime_record = [&rt] { reporting::write_runtime_record(rt); };
  outputs.write_json_report = [&rt](const std::string& path, std::size_t exclude_streams) {
    reporting::write_json_report(rt, path, exclude_streams);
  };
  after_run::write_run_outputs(args, outputs);

  // The workers stop here; the process then ends through exit_process, which destroys no
  // static object under the threads still alive (timing controller, recorder collector). With
  // --dump-state the watcher keeps its reference and may still write snapshots until then.
  rt->exec.scheduler->shutdown();
  // Python's buffered print() output belongs to the --output file, so it goes before the
  // redirection is undone.
  abi_check::flush_python_streams();
  if (redirect) output_redirect::restore_stdout(std::move(*redirect));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can write: a reader that goes away must show up as a failed write that
  // each writer handles, never as a signal that kills the run with an unrelated status.
  std::signal(SIGPIPE, SIG_IGN);
  // Log lines and reports reach a pipe or a redirected file line by line, so a consumer that
  // follows the output sees each line when it is complete, not when a 4 KiB buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Every ending (this thread's, a worker's fatal error) writes out what Python still buffers.
  korva::set_exit_hook(korva::abi_check::flush_python_streams);

  // Start-up's fatal-error boundary: whatever escapes is reported as "fatal error in thread
  // 'main': ..." after the stack has unwound, and the process ends with 101.
  korva::run_main([&] { return run(argc, argv); });
}
