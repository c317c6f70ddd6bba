// The run: the bounded wait on a scripted clock, a refused thread start, and whole runs in
// process on real schedulers (unbounded, by predicate, with post nodes, with state dumps).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/dump.hpp"
#include "runtime/korva_rt.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "runtime/threading.hpp"
#include "scheduler/scheduler.hpp"
#include "support/log.hpp"
#include "support/test_support.hpp"

namespace korva::scheduler {
// Checks how a run waits, starts and ends. The wait is tested alone against a clock that advances
// only when the wait sleeps, so polls can be counted exactly and no real time passes. A refusing
// spawner covers the early error return of `run_impl`. The remaining tests build a runtime from a
// small graph, mostly through `RunRig`, let `run_impl` reach its end on real threads and then read
// counters, result cells and logged events. Node functions report through global atomics, so a
// test that relies on one resets it before its run.
void PrintTo(SchedulerKind kind, std::ostream* os) {
  *os << (kind == SchedulerKind::Fifo     ? "Fifo"
          : kind == SchedulerKind::Custom ? "Custom"
                                          : "WorkStealing");
}
}  // namespace korva::scheduler

namespace korva::runtime {
namespace {

using namespace std::chrono_literals;
using log::testing::Capture;
using testing::node;

// Time moves only by the run's own sleeps; `on_sleep` sees the time after each one.
class ScriptedClock final : public RunClock {
 public:
  // An empty callback is allowed: tests that set the counters up front pass null, and `sleep`
  // checks before calling.
  explicit ScriptedClock(std::function<void(std::chrono::nanoseconds)> on_sleep)
      : on_sleep_(std::move(on_sleep)) {}
  // Readings count from `TimePoint{}`, the same instant the tests pass as `start`, so the elapsed
  // time is the sum of the sleeps plus any shift.
  clock::TimePoint now() override { return clock::TimePoint{} + offset_ + now_; }
  // The time advances before the callback runs, and both happen before `wait_for_end` loads
  // `streams_completed`. A completion due at 1 s is therefore already visible in the poll whose
  // sleep ends at 10 s.
  void sleep(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    now_ += d;
    if (on_sleep_) on_sleep_(now_);
  }
  // Moves the clock's reading against the start instant.
  void shift(std::chrono::nanoseconds by) { offset_ += by; }
  // `wait_for_end` sleeps once at the top of each loop pass, so the length of this list is the
  // number of polls.
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  std::function<void(std::chrono::nanoseconds)> on_sleep_;
  std::chrono::nanoseconds now_{0};
  // Kept apart from `now_` so that a shift changes what the wait reads but not the time handed to
  // `on_sleep_`.
  std::chrono::nanoseconds offset_{0};
};

// One run of the bounded wait: the limits it is given, when the stream count jumps, and the end,
// poll count and log message that must follow.
struct WaitCase {
  std::string name;
  std::optional<std::uint64_t> max_runtime;
  bool predicate;
  std::chrono::nanoseconds complete_at;  // streams_completed reaches `completed` then
  std::uint64_t completed;               // max_streams is 4
  RunEnd end;
  // Counts the poll that ends the wait too. Polls are 10 s apart without a predicate and 10 ms
  // apart with one.
  std::size_t polls;
  std::string message;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name instead of
// the raw bytes of the struct.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class BoundedWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(BoundedWait, EndsAtItsPollWithItsEvent) {
  const WaitCase& c = GetParam();
  RuntimeSettings s;
  s.slots = 2;
  s.max_streams = 4;
  s.max_runtime = c.max_runtime;
  const testing::TestState t = testing::make_test_state(testing::compile_nodes({node("a", 1)}), s);
  std::atomic<std::uint64_t>& completed = *t.rt->telemetry.streams_completed;
  // Plays the part of the resolution threads, which are not started here: the count changes from
  // inside the wait's own sleep, on the same thread, so the poll that sees it is fixed.
  ScriptedClock clock([&](std::chrono::nanoseconds now) {
    if (now >= c.complete_at) completed.store(c.completed);
  });
  std::vector<RunProgress> seen;
  // Always declines, so it cannot end the wait itself. It records the progress it is shown, which
  // proves the predicate is consulted on polls where no other end applies.
  RunUntil never = [&](const RunProgress& p) {
    seen.push_back(p);
    return false;
  };
  Capture capture;
  const RunEnd end =
      KorvaRt::wait_for_end(t.rt, c.predicate ? &never : nullptr, clock, clock::TimePoint{});
  EXPECT_EQ(end, c.end);
  EXPECT_EQ(clock.sleeps.size(), c.polls);
  for (const auto d : clock.sleeps) EXPECT_EQ(d, c.predicate ? 10ms : 10s);
  // An ASSERT, because the next two lines index element 0 and must not run on an empty list.
  ASSERT_EQ(capture.with_message(c.message).size(), 1u);
  EXPECT_EQ(capture.with_message(c.message)[0].target, "korva_core::runtime");
  EXPECT_EQ(capture.with_message(c.message)[0].level, log::Level::Info);
  // Empty without a predicate. With one, the ending poll is missing from `seen` when the stream
  // count ends the wait, as that test comes first: completion at 25 ms gives polls at 10, 20 and
  // 30 ms but entries only for 10 and 20 ms.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].max_streams, 4u);
    EXPECT_EQ(seen[i].elapsed, std::chrono::nanoseconds(10ms) * static_cast<int>(i + 1));
  }
}

// Used as a run time in seconds: no unsigned 64-bit value is strictly above it, so only the other
// tests can end that wait.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedWait,
    ::testing::Values(
        // 30 is not above 30: the poll at 40 s ends the run.
        WaitCase{"NeverCompleteMaxThirty", 30, false, 1000s, 0, RunEnd::MaxRuntime, 4,
                 "Max runtime reached, exiting"},
        WaitCase{"CompleteAfterOneSecondMaxSixty", 60, false, 1s, 4, RunEnd::AllStreamsCompleted, 1,
                 "All streams completed, exiting"},
        // Both hold at the first poll; the run time is tested first.
        WaitCase{"CompleteAfterOneSecondMaxFive", 5, false, 1s, 4, RunEnd::MaxRuntime, 1,
                 "Max runtime reached, exiting"},
        // Dropped streams counted: the count passes max_streams between two polls.
        WaitCase{"CountPassesMaxStreams", 60, false, 15s, 6, RunEnd::AllStreamsCompleted, 2,
                 "All streams completed, exiting"},
        // The largest run time neither wraps nor ends the run at once.
        WaitCase{"LargestRunTimeWithPredicate", kMax, true, 25ms, 4, RunEnd::AllStreamsCompleted, 3,
                 "All streams completed, exiting"}),
    [](const auto& info) { return info.param.name; });

TEST(BoundedWait, PredicateSeesTheCountersAndEndsTheRun) {
  RuntimeSettings s;
  s.slots = 4;
  s.max_streams = 9;
  const testing::TestState t = testing::make_test_state(testing::compile_nodes({node("a", 1)}), s);
  // Three is below the nine streams asked for and no maximum run time is set, so neither earlier
  // test fires and the predicate decides.
  t.rt->telemetry.streams_completed->store(3);
  // Bits 0, 1 and 3 are set. `active_slots` must be their number, 3, and not the highest slot
  // index or the bitmap's value.
  t.rt->slot_data.active_bitmap->value.store(0b1011);
  ScriptedClock clock(nullptr);
  std::optional<RunProgress> got;
  RunUntil stop = [&](const RunProgress& p) {
    got = p;
    return true;
  };
  Capture capture;
  EXPECT_EQ(KorvaRt::wait_for_end(t.rt, &stop, clock, clock::TimePoint{}), RunEnd::Predicate);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->streams_completed, 3u);
  EXPECT_EQ(got->max_streams, 9u);
  EXPECT_EQ(got->active_slots, 3u);
  EXPECT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(capture.with_message("run_until predicate satisfied, exiting").size(), 1u);
}

TEST(BoundedWait, ClockBeforeTheStartSkipsTheRunTimeAndShowsZero) {
  RuntimeSettings s;
  s.slots = 1;
  s.max_streams = 1;
  // Zero is the strictest limit for this check. After the first sleep the clock reads 10 ms - 100
  // s, before the start. Were that negative difference cast to unsigned seconds, it would become a
  // huge value above 0 and end the run as MaxRuntime; `since` returns nothing instead, and the
  // test is skipped.
  s.max_runtime = 0;
  const testing::TestState t = testing::make_test_state(testing::compile_nodes({node("a", 1)}), s);
  ScriptedClock clock(nullptr);
  clock.shift(-100s);
  std::optional<RunProgress> got;
  RunUntil stop = [&](const RunProgress& p) {
    got = p;
    return true;
  };
  EXPECT_EQ(KorvaRt::wait_for_end(t.rt, &stop, clock, clock::TimePoint{}), RunEnd::Predicate);
  ASSERT_TRUE(got.has_value());
  // The predicate is still called when the elapsed time is unknown; it is shown zero, never a
  // negative duration.
  EXPECT_EQ(got->elapsed, 0ns);
}

// Names passed to `refuse`, in call order. Global because the spawner is installed as a plain
// function pointer and can capture nothing.
std::vector<std::string> g_started;
// A spawner that starts nothing: it notes the requested name, drops the thread's body unrun and
// answers with an error text, which must come back unchanged as `os_error`.
std::expected<thread::Thread, std::string> refuse(std::string name,
                                                  std::move_only_function<void()>) {
  g_started.push_back(std::move(name));
  return std::unexpected(std::string("Resource temporarily unavailable"));
}

TEST(RunStart, RefusedResolutionThreadReturnsTheErrorAndLeavesTheFlagUnset) {
  RuntimeSettings s;
  s.slots = 1;
  s.max_streams = 1;
  // Makes this a bounded run, the kind that sets the shutdown flag and runs post nodes at its end.
  // The checks below show that the refusal returns before any of that.
  s.max_runtime = 1;
  const testing::TestState t = testing::make_test_state(testing::compile_nodes({node("a", 1)}), s);
  g_started.clear();
  threading::set_spawner(&refuse);
  Capture capture;
  const auto result = KorvaRt::run_impl(t.rt);
  // Reset before the first ASSERT, which leaves the test on failure; otherwise `refuse` would stay
  // installed for the tests that follow.
  threading::set_spawner(nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "thread spawn failed: Resource temporarily unavailable");
  EXPECT_EQ(g_started, std::vector<std::string>{"resolution-0"});
  // The unwind guard in `run_impl` sets the flag only when an exception is passing through. A
  // refusal is an ordinary return, so the flag keeps its initial value.
  EXPECT_FALSE(t.rt->shutdown->load());
  EXPECT_TRUE(capture.with_message("Max runtime check started").empty());
  EXPECT_TRUE(capture.with_message("Processing possible post-nodes").empty());
}

// ---- Whole runs --------------------------------------------------------------------------

std::atomic<std::uint64_t> g_initial_runs{0};
// Atomic because instances run in parallel on several workers. The total tells both a lost
// instance (too low) and a repeated one (too high).
KorvaValue count_initial(const KorvaValue*, std::uint64_t) {
  g_initial_runs.fetch_add(1);
  return CmTypes::make_u64(1).into_raw();
}
KorvaValue pass(const KorvaValue*, std::uint64_t) { return CmTypes::make_u64(2).into_raw(); }

// For a post node the id names the graph node whose cells take its results. `build` refuses an id
// outside the graph or a factor above that node's, so `post("first", 0, 3)` fits node "a" with its
// 4 cells.
graph_struct::Node post(std::string name, std::uint16_t id, std::uint64_t factor) {
  graph_struct::Node n = node(std::move(name), factor);
  n.id = id;
  return n;
}

// Settings of a whole run with defaults that work as they stand; a test changes the fields it
// cares about and then calls `build`. With the defaults, 6 streams of 4 initial instances give 24
// runs of `count_initial`.
struct RunRig {
  std::uint64_t slots = 2;
  std::uint64_t max_streams = 6;
  std::uint64_t system_threads = 1;
  std::uint64_t workers = 2;
  std::uint64_t batch_queue_capacity = 65536;
  std::optional<std::uint64_t> max_runtime;
  std::optional<std::vector<graph_struct::Node>> post_nodes;
  scheduler::SchedulerKind kind = scheduler::SchedulerKind::WorkStealing;
  // a (initial, 4) -> b (4, reads a) -> c (1, barrier on b).
  std::vector<graph_struct::Node> nodes = {node("a", 4), node("b", 4, {graph_test_util::res(0)}),
                                           node("c", 1, {graph_test_util::barrier(1)})};
  // Functions in place of the defaults (node 0 counts its runs, the others pass), by node.
  std::vector<std::pair<std::size_t, func_reg::NodeFn>> functions;

  // Leaves the rig untouched and makes a new scheduler and graph on each call. The thread counts
  // go into the scheduler's configuration, not the builder, because `KorvaRtBuilder::build`
  // overwrites its own thread figures with the scheduler's.
  KorvaRt build() const {
    scheduler::SchedulerConfig cfg;
    cfg.kind = kind;
    cfg.workers = workers;
    cfg.system_threads = system_threads;
    cfg.start_time = clock::Monotonic::now();
    KorvaRtBuilder b;
    b.slots = slots;
    b.max_streams = max_streams;
    b.max_runtime = max_runtime;
    b.batch_queue_capacity = batch_queue_capacity;
    b.spin_iterations = 32;
    b.graph = testing::compile_nodes(nodes);
    if (post_nodes) {
      // Added to the graph after compilation, so post nodes get no entry in `node_cache` and the
      // function loop below does not touch them.
      for (const graph_struct::Node& n : *post_nodes) b.graph.graph.add_post_node(n);
    }
    // The order matters: `pass` goes to every node, then the counter to node 0, then the test's
    // own choices, so an entry in `functions` for node 0 replaces the counter.
    for (auto& e : b.graph.node_cache) e.function = pass;
    b.graph.node_cache[0].function = count_initial;
    for (const auto& [n, f] : functions) b.graph.node_cache[n].function = f;
    b.scheduler = std::make_shared<scheduler::SchedulerImpl>(scheduler::create_scheduler(cfg));
    b.start_time = cfg.start_time;
    auto built = std::move(b).build();
    if (!built) {
      ADD_FAILURE() << built.error().display();
      // `ADD_FAILURE` only records the failure. There is no runtime to return at this point, so
      // the process stops here.
      std::abort();
    }
    return std::move(*built);
  }
};

// Runs on its own thread so that a hang fails the test at its deadline.
std::expected<void, RuntimeError> run_with_deadline(const KorvaRt& rt,
                                                    std::optional<RunUntil> until = {}) {
  std::atomic<bool> done{false};
  std::optional<std::expected<void, RuntimeError>> result;
  thread::Thread runner = test_support::start_thread("run", [&] {
    // The result is written before `done` is stored with release order. The waiting side loads
    // `done` with acquire order, so it sees a complete `result` once the flag is true.
    result.emplace(KorvaRt::run_impl(rt, std::move(until)));
    done.store(true, std::memory_order_release);
  });
  if (!test_support::wait_until([&] { return done.load(std::memory_order_acquire); },
                                std::chrono::seconds(60))) {
    ADD_FAILURE() << "the run did not end; state:\n" << StateDumper::dump(rt);
    // A hung runner could not be joined, so the process ends at once without running destructors.
    // The dump above is printed first, as it is the only trace of where the run stood.
    std::_Exit(1);
  }
  runner.join();
  return std::move(*result);
}

// Serves as both the extract and the id function, without either of which `build` refuses a
// network configuration. The constant 0 assigns each packet to stream 0.
KorvaValue stream_zero(const KorvaValue*, std::uint64_t) { return CmTypes::make_u64(0).into_raw(); }

// Packets of stream 0 wait in the packet channel before the threads start; the second
// resolution thread may take them before thread 0 has prepared the stream's slot. Instances of
// an initial node are not counted towards the stream's completion, so `joined` waits for all
// of `init`: otherwise the stream could end first and its late instances be dropped as stale.
TEST(WholeRun, QueuedPacketsBeforeStartRunEachInitialInstanceOnce) {
  scheduler::SchedulerConfig cfg;
  cfg.kind = scheduler::SchedulerKind::WorkStealing;
  cfg.workers = 2;
  cfg.system_threads = 2;
  cfg.start_time = clock::Monotonic::now();
  KorvaRtBuilder b;
  b.slots = 1;
  b.max_streams = 1;
  // Node indices follow the list: 0 `$network`, 1 `reader`, 2 `init`, 3 `joined`. `res(0)` and
  // `barrier(2)` below, and the counter placed on entry 2, rely on this order.
  b.graph =
      testing::compile_nodes({node("$network", 2), node("reader", 2, {graph_test_util::res(0)}),
                              node("init", 4), node("joined", 1, {graph_test_util::barrier(2)})});
  graph_struct::GraphNetworkConfig net;
  // No socket is bound, so the packets of this run are exactly those the test puts into the
  // channel itself.
  net.num_sockets = 0;
  net.packet_length = 8;
  // Equals the factor of `$network` and the number of messages sent below, so the queued packets
  // are just enough for one stream. The channel's capacity is max(4 x 2, 65536) = 65536, so
  // `try_send` finds room for both.
  net.stream_packets = 2;
  net.address = "127.0.0.1";
  net.extract_packet_func = func_reg::NodeFn(stream_zero);
  net.id_function = func_reg::NodeFn(stream_zero);
  b.graph.graph.set_network_config(net);
  for (auto& e : b.graph.node_cache) e.function = pass;
  b.graph.node_cache[2].function = count_initial;
  b.scheduler = std::make_shared<scheduler::SchedulerImpl>(scheduler::create_scheduler(cfg));
  b.start_time = cfg.start_time;
  auto built = std::move(b).build();
  ASSERT_TRUE(built.has_value()) << built.error().display();
  const KorvaRt rt = std::move(*built);
  ASSERT_EQ(rt->settings.system_threads, 2u);
  for (int i = 0; i < 2; ++i) {
    const std::uint8_t bytes[8] = {};
    network::PacketMessage m;
    m.buffer = OwnedBytes::copy_of(bytes);
    m.received_at = clock::Monotonic::now();
    ASSERT_TRUE(rt->network.packet_tx->try_send(std::move(m)));
  }
  g_initial_runs.store(0);
  Capture capture;
  ASSERT_TRUE(run_with_deadline(rt).has_value());
  EXPECT_EQ(rt->telemetry.streams_completed->load(), 1u);
  // One stream times the 4 instances of `init`. A second preparation of the slot by the other
  // thread would push the count above 4.
  EXPECT_EQ(g_initial_runs.load(), 4u);
  EXPECT_EQ(capture.with_message("network receiver infrastructure ready").size(), 1u);
  EXPECT_TRUE(capture.with_message("no packets dropped").empty());  // no receiver thread
}

TEST(WholeRun, UnboundedRunEndsWhenEveryStreamCompletedOnTwoResolutionThreads) {
  RunRig rig;
  rig.system_threads = 2;
  // Given only to show that an unbounded run leaves them alone; the last check of this test looks
  // for their results.
  rig.post_nodes = std::vector<graph_struct::Node>{post("first", 0, 3)};
  const KorvaRt rt = rig.build();
  ASSERT_EQ(rt->settings.system_threads, 2u);
  g_initial_runs.store(0);
  Capture capture;
  ASSERT_TRUE(run_with_deadline(rt).has_value());
  EXPECT_EQ(rt->telemetry.streams_completed->load(), 6u);
  // Each instance of the initial node ran once per stream: never twice for one stream.
  EXPECT_EQ(g_initial_runs.load(), 4u * 6u);
  std::size_t preparations = 0;
  for (const auto& e : capture.events()) {
    if (e.message.find("performing initial preparation") != std::string::npos) {
      ++preparations;
      // `rfind` with position 0 can match only at the start, so this is a prefix test: the
      // preparation must be done by thread 0.
      EXPECT_EQ(e.message.rfind("Thread 0 in Core ", 0), 0u) << e.message;
    }
  }
  EXPECT_EQ(preparations, 1u);
  EXPECT_EQ(capture.with_message("2 Resolution threads spawned").size(), 1u);
  EXPECT_TRUE(
      capture.with_message("Shutdown flag set - signaling resolution threads to exit").empty());
  EXPECT_TRUE(capture.with_message("Processing possible post-nodes").empty());
  // Without a maximum run time or predicate `run_impl` skips the branch that sets the flag, and
  // the resolution threads end by themselves.
  EXPECT_FALSE(rt->shutdown->load());
  // An unbounded run never runs the post nodes.
  const std::uint64_t p = rt->settings.slots + rt->settings.system_threads;
  EXPECT_FALSE(rt->exec.result_map->is_present(p, 0, 0));
}

TEST(WholeRun, PredicateEndsABoundedRunAndDumpsDuringItAllParse) {
  RunRig rig;
  // Set far above what the test needs, so that the predicate and not the stream count is what ends
  // the run.
  rig.max_streams = 1000000;
  rig.system_threads = 2;
  const KorvaRt rt = rig.build();
  std::atomic<bool> stop{false};
  std::atomic<int> dumps{0};
  thread::Thread dumper = test_support::start_thread("dumper", [&] {
    // Runs beside the workers and resolution threads, so each dump reads state that is changing.
    // The fixed number of rounds means this thread ends whatever the run does.
    for (int i = 0; i < 50; ++i) {
      const std::string text = StateDumper::dump(rt);
      // The third argument turns parse exceptions off: malformed text gives a discarded value,
      // which the check reports along with the text, instead of an exception that would escape the
      // thread.
      EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << text;
      dumps.fetch_add(1);
    }
    stop.store(true);
  });
  Capture capture;
  const auto result = run_with_deadline(
      rt, RunUntil([&](const RunProgress& p) { return stop.load() && p.streams_completed >= 2; }));
  // Joined before the ASSERT, since leaving the test early would destroy the locals that the
  // dumper's lambda refers to.
  dumper.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(dumps.load(), 50);
  EXPECT_EQ(capture.with_message("run_until predicate satisfied, exiting").size(), 1u);
  EXPECT_EQ(capture.with_message("All post-nodes completed").size(), 0u);  // no post-node list
  EXPECT_TRUE(rt->shutdown->load());
  EXPECT_TRUE(StateDumper::dump_value(rt)["progress"]["shutdown"].get<bool>());
}

// A stream completes without waiting for an initial node that nothing reads, so the run's
// unbounded end comes while such a task still runs: `lingering` holds on until the run has
// returned (or its deadline passed), and `reader` keeps the stream open until it has begun.
std::atomic<bool> g_lingering_began{false};
// Read by the run's thread right after `run_impl` returns; false at that moment means the run left
// a task behind.
std::atomic<bool> g_lingering_ended{false};
std::atomic<bool> g_run_returned{false};
// When the run waits as it must, `g_run_returned` cannot become true before this function ends, so
// the wait lasts its full 200 ms. If the run returned early, this task would still be inside that
// wait and `g_lingering_ended` still false.
KorvaValue lingering(const KorvaValue*, std::uint64_t) {
  g_lingering_began.store(true);
  (void)test_support::wait_until([] { return g_run_returned.load(); }, 200ms);
  g_lingering_ended.store(true);
  return CmTypes::make_u64(1).into_raw();
}
// Holds its worker until `lingering` has begun, so the stream cannot complete before the lingering
// task is running. This takes a second worker, which the rig has by default.
KorvaValue reader(const KorvaValue*, std::uint64_t) {
  (void)test_support::wait_until([] { return g_lingering_began.load(); });
  return CmTypes::make_u64(2).into_raw();
}

class RunReturn : public ::testing::TestWithParam<scheduler::SchedulerKind> {};

TEST_P(RunReturn, ReturnsOnlyOnceEveryTaskOfTheRunHasFinished) {
  RunRig rig;
  rig.kind = GetParam();
  rig.slots = 1;
  rig.max_streams = 1;
  rig.nodes = {node("lingering", 1), node("source", 1),
               node("reader", 1, {graph_test_util::res(1)})};
  // By index: 0 is `lingering`, in place of the rig's counter, and 2 is `reader`. `source` keeps
  // `pass`.
  rig.functions = {{0, lingering}, {2, reader}};
  const KorvaRt rt = rig.build();
  // The three flags are global and this test runs once per scheduler kind, so values left by the
  // previous kind must go.
  g_lingering_began.store(false);
  g_lingering_ended.store(false);
  g_run_returned.store(false);
  std::atomic<bool> done{false};
  bool ended_at_return = false;
  thread::Thread runner = test_support::start_thread("run", [&] {
    EXPECT_TRUE(KorvaRt::run_impl(rt).has_value());
    // Must come straight after `run_impl` and before `g_run_returned` is set: setting that flag
    // lets `lingering` finish, and a later read could see true even for a run that returned too
    // soon.
    ended_at_return = g_lingering_ended.load();
    g_run_returned.store(true);
    done.store(true);
  });
  ASSERT_TRUE(test_support::wait_until([&] { return done.load(); }, 60s));
  runner.join();
  EXPECT_EQ(rt->telemetry.streams_completed->load(), 1u);
  EXPECT_TRUE(g_lingering_began.load());
  EXPECT_TRUE(ended_at_return) << "the run returned while its task still ran";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RunReturn,
                         ::testing::Values(scheduler::SchedulerKind::WorkStealing,
                                           scheduler::SchedulerKind::Fifo,
                                           scheduler::SchedulerKind::Custom),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so each kind is spelled out by hand.
                           switch (info.param) {
                             case scheduler::SchedulerKind::WorkStealing:
                               return std::string("WorkStealing");
                             case scheduler::SchedulerKind::Fifo:
                               return std::string("Fifo");
                             default:
                               return std::string("Custom");
                           }
                         });

// The three numbers are the factors of nodes a, b and c, and the digits in each case's name repeat
// them: "Pool442" has 4, 4 and 2 instances.
struct ChainCase {
  std::string name;
  scheduler::SchedulerKind kind;
  std::uint64_t a, b, c;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ReadingChain : public ::testing::TestWithParam<ChainCase> {};

// c reads b at offset 0 with fewer instances than b: an instance of c can be ready before the
// instance of b it reads has finished, so it waits on its worker for that result.
TEST_P(ReadingChain, EveryStreamCompletes) {
  const ChainCase& c = GetParam();
  RunRig rig;
  rig.kind = c.kind;
  // Unlike the rig's default, c reads b's results instead of standing behind a barrier on all of
  // b, which is what allows an instance of c to start early.
  rig.nodes = {node("a", c.a), node("b", c.b, {graph_test_util::res(0)}),
               node("c", c.c, {graph_test_util::res(1)})};
  const KorvaRt rt = rig.build();
  g_initial_runs.store(0);
  Capture capture;
  ASSERT_TRUE(run_with_deadline(rt).has_value());
  EXPECT_EQ(rt->telemetry.streams_completed->load(), rig.max_streams);
  // For "Pool882" this is 8 x 6 = 48. A stream that completed with a lost or repeated initial
  // instance would miss the product.
  EXPECT_EQ(g_initial_runs.load(), c.a * rig.max_streams);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingChain,
    ::testing::Values(ChainCase{"Pool442", scheduler::SchedulerKind::WorkStealing, 4, 4, 2},
                      ChainCase{"Pool444", scheduler::SchedulerKind::WorkStealing, 4, 4, 4},
                      ChainCase{"Pool882", scheduler::SchedulerKind::WorkStealing, 8, 8, 2},
                      ChainCase{"Pool664", scheduler::SchedulerKind::WorkStealing, 6, 6, 4},
                      ChainCase{"Pool443", scheduler::SchedulerKind::WorkStealing, 4, 4, 3},
                      ChainCase{"Fifo442", scheduler::SchedulerKind::Fifo, 4, 4, 2},
                      ChainCase{"Custom442", scheduler::SchedulerKind::Custom, 4, 4, 2},
                      ChainCase{"Custom882", scheduler::SchedulerKind::Custom, 8, 8, 2},
                      ChainCase{"Custom664", scheduler::SchedulerKind::Custom, 6, 6, 4},
                      ChainCase{"Custom443", scheduler::SchedulerKind::Custom, 4, 4, 3}),
    [](const auto& info) { return info.param.name; });

struct PostCase {
  std::string name;
  std::uint64_t batch_queue_capacity;
};

void PrintTo(const PostCase& c, std::ostream* os) { *os << c.name; }

class PostNodes : public ::testing::TestWithParam<PostCase> {};

TEST_P(PostNodes, RunOnceInOrderAfterTheShutdownFlag) {
  RunRig rig;
  rig.max_streams = 1000000;
  rig.batch_queue_capacity = GetParam().batch_queue_capacity;
  // The two nodes use different ids and factors, each within the 4 cells of its graph node, so
  // their results fall into separate cells and can be checked one by one.
  rig.post_nodes = std::vector<graph_struct::Node>{post("first", 0, 3), post("second", 1, 2)};
  const KorvaRt rt = rig.build();
  Capture capture;
  // The predicate is polled every 10 ms, so streams may still be in their slots when the run is
  // told to stop. The post nodes must complete regardless.
  const auto result = run_with_deadline(
      rt, RunUntil([](const RunProgress& p) { return p.streams_completed >= 1; }));
  ASSERT_TRUE(result.has_value());
  // Post results have a row of their own behind those of the stream slots and resolution threads.
  // Here that is 2 + 1 = 3, the last of the map's 4 rows, so no stream's results can be mistaken
  // for them.
  const std::uint64_t p = rt->settings.slots + rt->settings.system_threads;
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(rt->exec.result_map->is_present(p, 0, i)) << i;
  for (std::uint64_t i = 0; i < 2; ++i) EXPECT_TRUE(rt->exec.result_map->is_present(p, 1, i)) << i;
  std::vector<std::string> order;
  for (const auto& e : capture.events()) {
    // Other events may fall between these at any point, so only the shutdown and post-node
    // messages are kept and their relative order is compared.
    if (e.message == "Shutdown flag set - signaling resolution threads to exit" ||
        e.message == "Processing possible post-nodes" || e.message.starts_with("Added post node") ||
        e.message == "All post-nodes completed") {
      order.push_back(e.message);
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"Shutdown flag set - signaling resolution threads to exit",
                                      "Processing possible post-nodes", "Added post node: first",
                                      "Added post node: second", "All post-nodes completed"}));
}

// The same sequence must hold whatever the size of the batch queue, so only its capacity varies
// between the cases.
INSTANTIATE_TEST_SUITE_P(Cases, PostNodes,
                         ::testing::Values(PostCase{"RoomyQueue", 65536},
                                           // Post records find the queue full at shutdown.
                                           PostCase{"QueueOfOne", 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korva::runtime
