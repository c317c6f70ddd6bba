/*
 * Checks how sockets are split among receiver threads, how a receiver start succeeds, is skipped
 * or fails, and what the shutdown logs. The split is tested as a pure function against a table of
 * cases. The start and shutdown tests build a runtime state, set its settings or drop counters
 * directly, and then compare the captured log events and the shutdown flag. In the start tests
 * with a network, a replacement spawner takes the place of real thread creation, so no receiver
 * loop runs. That spawner and the list of recorded names are process-wide, so each test using them
 * clears the list first and restores the spawner afterwards.
 */
#include "runtime/threading.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/shared_data_test_util.hpp"
#include "runtime/slot_test_util.hpp"
#include "support/log.hpp"
#include "support/test_support.hpp"

namespace korva::threading {
namespace {

using log::testing::Capture;

// Each entry of `slices` is brace-initialised in the member order of `ReceiverSlice`: name, thread
// number, first socket, exclusive end, core offset. Reordering those members would silently change
// what the table means.
struct SplitCase {
  std::string name;
  std::uint64_t sockets;
  std::uint64_t threads;
  std::vector<ReceiverSlice> slices;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as `SplitCase`. A failing case then prints its name.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class ReceiverSplit : public ::testing::TestWithParam<SplitCase> {};

// Besides matching the table, the ranges must tile the sockets: each starts where the previous one
// ended, is not empty, and the last ends at the socket count. With no sockets the loop never runs
// and `next` stays 0, which equals the count.
TEST_P(ReceiverSplit, GivesEveryStartedThreadAContiguousNonEmptyRange) {
  const SplitCase& c = GetParam();
  const std::vector<ReceiverSlice> got = split_receivers(c.sockets, c.threads);
  EXPECT_EQ(got, c.slices);
  std::uint64_t next = 0;
  for (const ReceiverSlice& s : got) {
    EXPECT_EQ(s.first, next);
    EXPECT_LT(s.first, s.end);
    next = s.end;
  }
  EXPECT_EQ(next, c.sockets);
}

// Five sockets on two threads give ceil(5 / 2) = 3 per thread, so the first takes 0..3 and the
// second is cut short at 3..5. The closing lambda turns `name` into part of the test name, so
// names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverSplit,
    ::testing::Values(
        SplitCase{"NoSockets", 0, 3, {}},
        SplitCase{"OnePerSocket",
                  4,
                  4,
                  {{"rx-0", 0, 0, 1, 0},
                   {"rx-1", 1, 1, 2, 1},
                   {"rx-2", 2, 2, 3, 2},
                   {"rx-3", 3, 3, 4, 3}}},
        SplitCase{
            "ThreadsBeyondSocketsNotStarted", 2, 6, {{"rx-0", 0, 0, 1, 0}, {"rx-1", 1, 1, 2, 1}}},
        SplitCase{"FourSocketsTwoThreads",
                  4,
                  2,
                  {{"rx-multi-0", 0, 0, 2, 0}, {"rx-multi-1", 1, 2, 4, 1}}},
        SplitCase{"FiveSocketsTwoThreads",
                  5,
                  2,
                  {{"rx-multi-0", 0, 0, 3, 0}, {"rx-multi-1", 1, 3, 5, 1}}},
        // per = 2: a fourth thread would begin at socket 6.
        SplitCase{
            "FiveSocketsFourThreads",
            5,
            4,
            {{"rx-multi-0", 0, 0, 2, 0}, {"rx-multi-1", 1, 2, 4, 1}, {"rx-multi-2", 2, 4, 5, 2}}},
        SplitCase{"NoReceiverThreadServesAll", 3, 0, {{"rx-multi-0", 0, 0, 3, 0}}}),
    [](const auto& info) { return info.param.name; });

graph_struct::GraphNetworkConfig config(std::uint64_t sockets) {
  graph_struct::GraphNetworkConfig net;
  net.num_sockets = sockets;
  net.packet_length = 64;
  net.stream_packets = 4;
  return net;
}

// The one count feeds both the network configuration and the last argument, so the two cannot
// disagree.
runtime::testing::SlotTestState network_state(std::uint64_t sockets) {
  runtime::RuntimeSettings s;
  s.slots = 2;
  s.max_streams = 4;
  return runtime::testing::make_slot_state(runtime::testing::network_graph(4), s, config(sockets),
                                           sockets);
}

// Handles of threads that end at once, standing for receivers.
std::vector<thread::Thread> ended_threads(std::size_t n) {
  std::vector<thread::Thread> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(test_support::start_thread("rx-test", [] {}));
  return out;
}

// Keeps the order of the captured events and drops those of other targets, so the tests can
// compare the exact sequence of lines.
std::vector<std::string> report(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target == kTarget) out.push_back(e.message);
  }
  return out;
}

TEST(DropReport, DropsOnOneSocketThenTheTotal) {
  auto t = network_state(4);
  // Only index 1 is non-zero, so one per-socket line is expected for four sockets, and the total
  // equals that socket's 3.
  t.rt->network.dropped_packets[1].store(3);
  std::vector<thread::Thread> handles = ended_threads(2);
  Capture capture;
  shutdown_receiver_threads(t.rt, handles);
  EXPECT_TRUE(t.rt->shutdown->load());
  EXPECT_TRUE(handles.empty());
  EXPECT_EQ(report(capture),
            (std::vector<std::string>{"shutting down receiver threads", "receiver thread shut down",
                                      "receiver thread shut down", "packets dropped",
                                      "total packets dropped across all sockets"}));
  const auto drops = capture.with_message("packets dropped");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].field("socket_id"), "1");
  EXPECT_EQ(drops[0].field("drops"), "3");
  EXPECT_EQ(
      capture.with_message("total packets dropped across all sockets")[0].field("total_drops"),
      "3");
  EXPECT_EQ(capture.with_message("shutting down receiver threads")[0].field("count"), "2");
}

TEST(DropReport, NoDropsSaysSo) {
  auto t = network_state(2);
  std::vector<thread::Thread> handles = ended_threads(1);
  Capture capture;
  shutdown_receiver_threads(t.rt, handles);
  EXPECT_EQ(report(capture),
            (std::vector<std::string>{"shutting down receiver threads", "receiver thread shut down",
                                      "no packets dropped"}));
}

// Only the last two lines are pinned, by position from the end. The size check comes first because
// `size() - 2` is unsigned and would wrap on a shorter list.
TEST(DropReport, DiscardLineFollowsTheFramesLine) {
  auto t = network_state(1);
  t.rt->network.dropped_streams->store(2);
  t.rt->network.discards.duplicate.store(1);
  t.rt->network.discards.late.store(5);
  std::vector<thread::Thread> handles = ended_threads(1);
  Capture capture;
  shutdown_receiver_threads(t.rt, handles);
  const std::vector<std::string> lines = report(capture);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "frames dropped (no available slots)");
  EXPECT_EQ(lines.back(), "packets discarded");
  const auto discard = capture.with_message("packets discarded");
  EXPECT_EQ(discard[0].field("duplicate"), "1");
  // This counter was never touched, so the line carries zero counts too.
  EXPECT_EQ(discard[0].field("out_of_range"), "0");
  EXPECT_EQ(discard[0].field("late"), "5");
  EXPECT_EQ(discard[0].level, log::Level::Warn);
  EXPECT_EQ(capture.with_message("frames dropped (no available slots)")[0].field("dropped_frames"),
            "2");
}

TEST(DropReport, WithoutReceiversNothingIsLoggedAndTheFlagStays) {
  auto t = network_state(2);
  // A non-zero counter shows that the silence comes from the empty handle list, not from a lack of
  // drops.
  t.rt->network.dropped_packets[0].store(9);
  std::vector<thread::Thread> none;
  Capture capture;
  shutdown_receiver_threads(t.rt, none);
  EXPECT_TRUE(report(capture).empty());
  EXPECT_FALSE(t.rt->shutdown->load());
}

TEST(ReceiverStart, WithoutNetworkOnlyTheSkipMessage) {
  runtime::RuntimeSettings s;
  s.slots = 1;
  auto t = runtime::testing::make_test_state(
      runtime::testing::compile_nodes({runtime::testing::node("a", 1)}), s);
  Capture capture;
  auto handles = spawn_receiver_threads(t.rt);
  ASSERT_TRUE(handles.has_value());
  EXPECT_TRUE(handles->empty());
  const auto events = capture.events();
  // Counts events of every target, so any additional captured message fails the test.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "No network_config present - skipping network receiver setup");
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, kTarget);
}

// Records the names it is asked to start and starts nothing.
std::vector<std::string> g_names;
// The thread body is left unnamed and never called; it is destroyed when this returns.
std::expected<thread::Thread, std::string> refuse(std::string name,
                                                  std::move_only_function<void()>) {
  g_names.push_back(std::move(name));
  return std::unexpected(std::string("Resource temporarily unavailable"));
}

TEST(ReceiverStart, FourSocketsTwoThreadsAndARefusedStart) {
  auto t = network_state(4);
  t.rt->settings.receiver_threads = 2;
  t.rt->settings.receiver_core_start = 5;
  g_names.clear();
  set_spawner(&refuse);
  Capture capture;
  auto handles = spawn_receiver_threads(t.rt);
  // Restored before the assertions, because a failing `ASSERT_` returns from the test at once and
  // would leave the replacement in place for later tests.
  set_spawner(nullptr);
  ASSERT_FALSE(handles.has_value());
  EXPECT_EQ(handles.error().display(), "thread spawn failed: Resource temporarily unavailable");
  // Two threads are due for this split, but only the first name was requested: the start ends at
  // the first refusal.
  EXPECT_EQ(g_names, std::vector<std::string>{"rx-multi-0"});
  EXPECT_EQ(
      capture.with_message("receiver_threads < num_sockets, using round-robin polling").size(), 1u);
  EXPECT_FALSE(t.rt->shutdown->load());
}

// Records the names and starts a thread that ends at once in place of the receiver loop.
std::expected<thread::Thread, std::string> stand_in(std::string name,
                                                    std::move_only_function<void()>) {
  // Copies the name, since the next line moves it away.
  g_names.push_back(name);
  return thread::spawn(std::move(name), thread::kRuntimeStackSize, [] {});
}

TEST(ReceiverStart, FourSocketsTwoThreadsGetHalfTheSocketsEach) {
  auto t = network_state(4);
  t.rt->settings.receiver_threads = 2;
  t.rt->settings.receiver_core_start = 5;
  g_names.clear();
  set_spawner(&stand_in);
  Capture capture;
  auto handles = spawn_receiver_threads(t.rt);
  set_spawner(nullptr);
  ASSERT_TRUE(handles.has_value());
  EXPECT_EQ(handles->size(), 2u);
  EXPECT_EQ(g_names, (std::vector<std::string>{"rx-multi-0", "rx-multi-1"}));
  const auto spawned = capture.with_message("multi-socket receiver spawned");
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(spawned[0].field("socket_range_display"), "0..2");
  // The core is `receiver_core_start` plus the slice's offset: 5 + 0 here and 5 + 1 = 6 for the
  // second thread.
  EXPECT_EQ(spawned[0].field("core_id"), "5");
  EXPECT_EQ(spawned[1].field("thread_id"), "1");
  EXPECT_EQ(spawned[1].field("socket_range_display"), "2..4");
  EXPECT_EQ(spawned[1].field("core_id"), "6");
  EXPECT_EQ(capture.with_message("network receiver infrastructure ready").size(), 1u);
  // Every socket's buffer-return end went to its thread.
  for (auto& r : t.rt->network.buffer_return_receivers) EXPECT_FALSE(r->take().has_value());
  shutdown_receiver_threads(t.rt, *handles);
  EXPECT_EQ(capture.with_message("no packets dropped").size(), 1u);
}

}  // namespace
}  // namespace korva::threading
