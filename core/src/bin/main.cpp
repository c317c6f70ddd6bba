// korva-core's executable: puts the system together in one fixed order on the main thread and
// ends the process with the status of its way out (see `run` below):
//   0    the run and its after-run steps are done; --help and --version
//   1    the --dylib library cannot be opened, is a bridge for another Python, or is refused
//        by the registry; the resolution strategy is unknown; (the runtime's settings are
//        refused, the run fails)
//   2    a usage error
//   101  a fatal error on the main thread (logger, --output file, graph file, worker ranges,
//        scheduler, compilation) or on any other thread
// Messages of status 1 go straight to standard error and the process ends at once.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "bin/abi_check.hpp"
#include "bin/cli.hpp"
#include "graph/func_reg.hpp"
#include "graph/graph_compiled.hpp"
#include "graph/graph_gen.hpp"
#include "graph/worker_range.hpp"
#include "scheduler/async_recorder.hpp"
#include "scheduler/core_alloc.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/task_meta.hpp"
#include "scheduler/worker_affinity.hpp"
#include "support/clock.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/output_redirect.hpp"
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

// The distinct worker specifications of all nodes and then all post nodes.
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

  // ---- The runtime's place ---------------------------------------------------------------
  // The runtime engine composes here, in this order, once its builder and run exist:
  //  1. runtime::KorvaRtBuilder from the options (slots, streams, thread counts, wait
  //     settings, switches, queue and socket sizes, `start_time`, `recorder`, timing on with
  //     --timing, `use_rdtsc`, `record`), taking `scheduler` and `compiled` over; a refusal
  //     is refuse("Config error: <text>\n").
  //  2. With `dump_path`: snapshots::block_sigusr1() on this thread, then
  //     snapshots::spawn_state_dump_watcher(*dump_path, <the runtime's StateDumper::dump>).
  //  3. The run, without a stop predicate; an error is refuse("Runtime error: <text>\n").
  //  4. after_run::write_run_outputs(args, <RunOutputs from the runtime>): final dump,
  //     statistics text, scheduler and runtime records, report.
  // Until then start-up ends here, with the graph compiled and nothing run.
  static_cast<void>(compiled);
  static_cast<void>(dump_path);

  // No worker or collector runs once this returns: the process ends through exit_process,
  // and no static object is destroyed under a live thread.
  scheduler.shutdown();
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
