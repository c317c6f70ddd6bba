/*
 * Checks a newly built runtime state and its helpers through small compiled graphs. The state
 * tests go through `make_test_state`, which pairs the state with a seam double, so the state's
 * fields can be read and written directly without a scheduler running tasks. The socket test
 * assembles `StateParts` by hand instead, because it needs real descriptors to follow from
 * hand-over to closing. The remaining suites borrow the thread-local scratch lists, and compare
 * the dependency counter's figures derived from a compiled graph with figures written by hand.
 */
#include "runtime/shared_data.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/counter_figures.hpp"
#include "runtime/korva_rt.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "runtime/thread_locals.hpp"
#include "support/fatal.hpp"

namespace korva::runtime {
namespace {

using graph_test_util::barrier;
using graph_test_util::conditional;
using graph_test_util::constant;
using graph_test_util::res;
using testing::compile_nodes;
using testing::make_test_state;
using testing::node;

// src (initial, 2) -> mid (3) -> cond (4, conditional argument) and tail (5, node
// condition-free) reading mid: tasks 3 + 5, condition tasks 4.
std::vector<graph_struct::Node> chain_with_condition() {
  // A node's position in the list is its id, so `res(0)` names src and `res(1)` names mid. The
  // factor 2 of src enters neither total because src is initial.
  return {
      node("src", 2),
      node("mid", 3, {res(0)}),
      node("cond", 4, {conditional(res(1)), res(1)}),
      node("tail", 5, {res(1)}),
  };
}

// The totals are written by hand rather than computed, so that they check both the compiled graph
// and the state built from it.
struct FreshCase {
  const char* name;
  std::vector<graph_struct::Node> nodes;
  std::uint64_t slots;
  std::uint64_t max_streams;
  std::uint64_t tasks;  // expected per-stream totals
  std::uint64_t cond_tasks;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const FreshCase& c, std::ostream* os) { *os << c.name; }

class FreshState : public ::testing::TestWithParam<FreshCase> {};

// Every table starts where the slot check, assignment and the dump expect it.
TEST_P(FreshState, StartsInactiveEmptyAndAtTheTotals) {
  const FreshCase& c = GetParam();
  graph_compiled::GraphCompiled compiled = compile_nodes(c.nodes);
  // Asserted before the state is built: every counter expectation below relies on these totals, so
  // a graph that compiles differently stops here instead of failing once per slot.
  ASSERT_EQ(compiled.total_tasks_per_stream, c.tasks);
  ASSERT_EQ(compiled.total_cond_tasks_per_stream, c.cond_tasks);
  RuntimeSettings settings;
  settings.slots = c.slots;
  settings.max_streams = c.max_streams;
  // `compiled` is moved from here on. The seam is kept beside the state so that its identity can
  // be compared further down.
  auto [seam, rt] = make_test_state(std::move(compiled), settings);
  const SharedData& d = *rt;
  const SlotData& s = d.slot_data;

  // The settings above leave `single_slot` at its default of true, so the cases with 2, 3 and 64
  // slots pass only if it has been derived from `slots` on the way into the state.
  EXPECT_EQ(d.settings.single_slot, c.slots == 1);
  EXPECT_EQ(d.graph_cache.total_tasks_per_stream, c.tasks);
  EXPECT_EQ(d.graph_cache.total_cond_tasks_per_stream, c.cond_tasks);
  ASSERT_EQ(s.generation.size(), c.slots);
  for (std::uint64_t i = 0; i < c.slots; ++i) {
    SCOPED_TRACE("slot " + std::to_string(i));
    EXPECT_EQ(s.generation[i].value.load(), 0u);
    EXPECT_EQ(s.counters[i].pending_tasks.load(), c.tasks);
    EXPECT_EQ(s.counters[i].pending_cond_tasks.load(), c.cond_tasks);
    EXPECT_EQ(s.counters[i].processing_count.load(), 0u);
    EXPECT_EQ(s.counters[i].needs_check.load(), 0u);
    EXPECT_EQ(s.packet_count[i].load(), 0u);
    EXPECT_EQ(s.packet_complete[i].load(), 0u);
    // A free slot holds all ones rather than 0, since 0 is a valid stream id.
    EXPECT_EQ(s.stream_id[i].load(), kNoStream);
    EXPECT_TRUE(s.cond_settled.slot_clear(i));
    for (std::uint64_t n = 0; n < d.graph_cache.node_cache.size(); ++n) {
      const auto& e = d.graph_cache.node_cache[n];
      // Only condition nodes have spawns to count down, starting from their factor: in the chain,
      // cond starts at 4 and src, mid and tail at 0.
      const std::uint32_t spawns = e.is_conditional ? static_cast<std::uint32_t>(e.factor) : 0;
      // Read in the slot's first generation (the first assignment raises it to 1).
      EXPECT_EQ(tagged_count(s.remaining_spawns.at(i, n).load(), 1, spawns), spawns) << n;
      // Read with the tag the words were made with, so the stored count itself comes back. The 99
      // is a marker that no node here starts from: seeing it would mean the word's tag is not 0.
      EXPECT_EQ(tagged_count(s.remaining_spawns.at(i, n).load(), 0, 99), spawns) << n;
      EXPECT_EQ(tagged_count(s.bulk_ready.at(i, n).load(), 0, 99), 0u) << n;
    }
  }
  EXPECT_EQ(s.active_bitmap->value.load(), 0u);
  EXPECT_EQ(s.last_assigned->value.load(), 0u);
  // `Each` also holds for an empty vector, so the size check that follows is needed to give this
  // one meaning.
  EXPECT_THAT(s.slot_states->value, ::testing::Each(SlotState::Inactive));
  EXPECT_EQ(s.slot_states->value.size(), c.slots);
  EXPECT_TRUE(s.assignments->value.empty());
  ASSERT_EQ(s.buffered_packets->value.size(), c.slots);
  for (const auto& list : s.buffered_packets->value) EXPECT_TRUE(list.empty());

  EXPECT_FALSE(d.shutdown->load());
  const NetworkInfra& net = d.network;
  EXPECT_FALSE(net.receive_finished->load());
  EXPECT_EQ(net.packet_rx->len(), 0u);
  EXPECT_EQ(net.packet_tx.get(), net.packet_rx.get());
  EXPECT_TRUE(net.sockets->empty());
  EXPECT_EQ(net.dropped_packets.size(), 0u);
  EXPECT_TRUE(net.buffer_return_senders.empty());
  EXPECT_TRUE(net.buffer_return_receivers.empty());
  EXPECT_EQ(net.streams_received->load(), 0u);
  EXPECT_EQ(net.dropped_streams->load(), 0u);
  // The range is slots plus streams, 3 + 10 = 13 for `three_slots`. The size must be asserted on
  // its own, because `test` also answers false for an id outside the range and the loop would not
  // notice a short table.
  ASSERT_EQ(net.dropped_stream_flags.size(), c.slots + c.max_streams);
  for (std::uint64_t i = 0; i < c.slots + c.max_streams; ++i) {
    EXPECT_FALSE(net.dropped_stream_flags.test(i));
  }
  EXPECT_TRUE(net.pending_packets.empty());
  EXPECT_EQ(net.parked_packets.load(), 0u);

  EXPECT_EQ(d.exec.seam.get(), seam.get());
  // The seam is a double, so there is no real scheduler behind it.
  EXPECT_EQ(d.exec.scheduler, nullptr);
  EXPECT_EQ(d.exec.batch_rx->capacity(), 64u);
  EXPECT_EQ(d.exec.batch_rx->len(), 0u);
  EXPECT_EQ(d.exec.initial_prep_claimed->load(), 0u);
  // With the default single system thread, `three_slots` expects 3 + 1 + 1 = 5.
  EXPECT_EQ(d.exec.result_map->num_slots(), c.slots + d.settings.system_threads + 1);
  EXPECT_EQ(d.telemetry.timing, nullptr);
  EXPECT_EQ(d.telemetry.recorder, nullptr);
  EXPECT_EQ(d.telemetry.jobs_recorded->load(), 0u);
  EXPECT_EQ(d.telemetry.streams_completed->load(), 0u);
}

// 64 is the upper limit of `slots`. The generator at the end turns each case's name into part of
// the test name, so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Graphs, FreshState,
    ::testing::Values(FreshCase{"one_slot", chain_with_condition(), 1, 1, 8, 4},
                      FreshCase{"three_slots", chain_with_condition(), 3, 10, 8, 4},
                      FreshCase{"sixty_four_slots", chain_with_condition(), 64, 64, 8, 4},
                      // No condition node: no condition tasks, no spawns to count down;
                      // the initial node counts in neither total.
                      FreshCase{
                          "no_condition", {node("src", 7), node("b", 3, {res(0)})}, 2, 2, 3, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// Tasks compare the low 32 bits only: a generation that wrapped past 2^32 still matches.
TEST(Generations, CompareTheLowHalf) {
  auto [seam, rt] = make_test_state(compile_nodes(chain_with_condition()), RuntimeSettings{});
  struct Case {
    std::uint64_t stored;
    std::uint32_t task;
    bool current;
  };
  // 2^32 + 5 loses its upper half and compares as 5, so it matches task 5 but not task 6. The
  // all-ones row does the same at the largest value the low half can hold.
  const Case cases[] = {
      {0, 0, true},
      {5, 5, true},
      {(std::uint64_t{1} << 32) + 5, 5, true},
      {(std::uint64_t{3} << 32) | 0xFFFF'FFFF, 0xFFFF'FFFF, true},
      {(std::uint64_t{1} << 32) + 5, 6, false},
      {4, 5, false},
  };
  for (const Case& c : cases) {
    rt->slot_data.generation[0].value.store(c.stored);
    EXPECT_EQ(rt->generation_of(0) == c.task, c.current) << c.stored << " vs " << c.task;
  }
  // Tagged words of another generation read as their initial value.
  EXPECT_EQ(tagged_count(tagged_word(7, 3), 7, 9), 3u);
  // The tag 7 differs from 8, so the stored 3 is ignored and the initial 9 is returned.
  EXPECT_EQ(tagged_count(tagged_word(7, 3), 8, 9), 9u);
  // A stored count of 0 under a matching tag is a real count: the result is 0, not the initial 9.
  // The tag here is the largest possible, which shows that the shift keeps all 32 of its bits.
  EXPECT_EQ(tagged_count(tagged_word(0xFFFF'FFFF, 0), 0xFFFF'FFFF, 9), 0u);
}

TEST(SlotLayout, HotWordsOnTheirOwnCacheLines) {
  RuntimeSettings settings;
  settings.slots = 4;
  settings.max_streams = 4;
  auto [seam, rt] = make_test_state(compile_nodes(chain_with_condition()), settings);
  const SlotData& s = rt->slot_data;
  for (std::uint64_t i = 0; i < 4; ++i) {
    const auto gen = reinterpret_cast<std::uintptr_t>(&s.generation[i].value);
    const auto cnt = reinterpret_cast<std::uintptr_t>(&s.counters[i]);
    EXPECT_EQ(gen % 64, 0u);
    EXPECT_EQ(cnt % 64, 0u);
    // Equal quotients by 64 mean that the last member lies on the same line as the first, so a
    // slot's completion counters share one line.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&s.counters[i].needs_check) / 64, cnt / 64);
  }
  // The distance is exactly one line: neighbouring slots neither share a line nor leave an unused
  // one between them.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&s.generation[1]) -
                reinterpret_cast<std::uintptr_t>(&s.generation[0]),
            64u);
}

// One bit per condition instance, condition nodes in id order, per slot.
TEST(CondSettled, OneBitPerConditionInstancePerSlot) {
  RuntimeSettings settings;
  settings.slots = 2;
  settings.max_streams = 2;
  auto [seam, rt] = make_test_state(
      compile_nodes({node("src", 2), node("c1", 3, {conditional(res(0))}),
                     node("plain", 2, {res(0)}), node("c2", 70, {conditional(res(0))})}),
      settings);
  const CondSettledBits& bits = rt->slot_data.cond_settled;
  // c1 has 3 instances and c2 has 70. Bits 0 to 2 belong to c1 and bits 3 to 72 to c2; the plain
  // node between them takes none.
  EXPECT_EQ(bits.bits_per_slot(), 73u);
  EXPECT_FALSE(bits.bit(0, 0, 0));  // not a condition node
  EXPECT_FALSE(bits.bit(0, 2, 0));
  EXPECT_FALSE(bits.bit(0, 1, 3));  // beyond the factor
  EXPECT_FALSE(bits.bit(0, 9, 0));  // beyond the nodes
  // Word and mask together identify a bit. Each new pair is compared with all earlier ones, so two
  // instances sharing a bit would be caught even across the two nodes.
  std::vector<std::pair<const void*, std::uint64_t>> seen;
  for (std::uint64_t node_id : {1u, 3u}) {
    const std::uint64_t f = node_id == 1 ? 3 : 70;
    for (std::uint64_t i = 0; i < f; ++i) {
      auto b = bits.bit(1, node_id, i);
      ASSERT_TRUE(b);
      for (const auto& [w, m] : seen) ASSERT_FALSE(w == b->first && m == b->second);
      seen.emplace_back(b->first, b->second);
      // Bits are set in slot 1 only, which lets the checks below show that slot 0 stays untouched.
      b->first->fetch_or(b->second);
    }
  }
  // c2's instance 60 is bit 63 of the first word, instance 61 bit 0 of the second.
  EXPECT_EQ(bits.bit(0, 3, 60)->second, std::uint64_t{1} << 63);
  // c2 begins at bit 3, so instance 61 is bit 64 of the slot, which is bit 0 of the next word.
  EXPECT_EQ(bits.bit(0, 3, 61)->second, 1u);
  EXPECT_TRUE(bits.slot_clear(0));
  EXPECT_FALSE(bits.slot_clear(1));
  bits.clear_slot(1);
  EXPECT_TRUE(bits.slot_clear(1));
}

TEST(SlotState, Texts) {
  EXPECT_EQ(slot_state_debug(SlotState::Active), "Active");
  EXPECT_EQ(slot_state_debug(SlotState::Buffering), "Buffering");
  EXPECT_EQ(slot_state_debug(SlotState::Inactive), "Inactive");
  EXPECT_EQ(slot_state_dump(SlotState::Active), "active");
  EXPECT_EQ(slot_state_dump(SlotState::Buffering), "buffering");
  EXPECT_EQ(slot_state_dump(SlotState::Inactive), "inactive");
}

// `F_GETFD` fails with EBADF only when the number names no open descriptor; a failure for another
// reason still counts as open.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(Network, SocketsGetDropCountersAndOneReturnChannelEach) {
  const int a = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int b = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    // The inner block bounds the state's life: both handles to it go at the closing brace, and the
    // descriptors are tested again after that.
    RuntimeSettings settings;
    settings.recv_pool_size = 3;
    StateParts parts;
    parts.settings = settings;
    parts.seam = std::make_shared<scheduler::SpawnSeamDouble>();
    graph_compiled::GraphCompiled compiled = compile_nodes({node("src", 1)});
    // The figures are read from `compiled`, so the counter has to be made before the graph is
    // moved into the parts below.
    parts.dependency_counter = std::make_shared<MultiThreadedCounter>(
        1, compiled.dependency_counts, node_counter_figures(compiled.graph, compiled.node_cache));
    const std::uint64_t factors[] = {1};
    parts.result_map = std::make_shared<LockFreeResultMap>(factors, 3);
    parts.compiled = std::move(compiled);
    parts.packet_channel_capacity = 65536;
    // The socket object takes over the descriptor, so the test must not close `a` or `b` itself.
    parts.sockets.emplace_back(a);
    parts.sockets.emplace_back(b);
    KorvaRt rt = KorvaRt::create(std::move(parts));
    const NetworkInfra& net = rt->network;
    ASSERT_EQ(net.sockets->size(), 2u);
    EXPECT_EQ((*net.sockets)[0].fd(), a);
    EXPECT_EQ(net.packet_tx->capacity(), 65536u);
    ASSERT_EQ(net.dropped_packets.size(), 2u);
    ASSERT_EQ(net.buffer_return_senders.size(), 2u);
    ASSERT_EQ(net.buffer_return_receivers.size(), 2u);
    EXPECT_EQ(net.buffer_return_senders[1]->capacity(), 3u);
    // Index 1 is used rather than 0 so that a mix-up between the sockets' channels would show.
    auto first = net.buffer_return_receivers[1]->take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get(), net.buffer_return_senders[1].get());
    // The first `take` exchanged the end for nothing, so a second one finds it gone even though
    // the channel still exists.
    EXPECT_FALSE(net.buffer_return_receivers[1]->take());
    EXPECT_TRUE(fd_open(a));
    // The weak reference does not keep the state alive.
    std::weak_ptr<SharedData> weak = rt.weak();
    KorvaRt clone = rt;
    EXPECT_EQ(clone.shared().get(), rt.shared().get());
    EXPECT_FALSE(weak.expired());
  }
  // These checks go by number, and the system reuses the lowest free one. Opening any descriptor
  // between the closing brace and here could make a closed socket look open.
  EXPECT_FALSE(fd_open(a));
  EXPECT_FALSE(fd_open(b));
}

// Plain function pointers suffice because the lambdas in the table capture nothing. `room` is a
// lower bound on the capacity, not its exact value.
struct ScratchCase {
  const char* name;
  bool (*nested_is_fatal)();
  std::size_t room;
  std::size_t (*capacity)();
};

template <class Borrow>
bool nested_fatal(Borrow borrow) {
  // `outer` has to stay alive through the second borrow, as its guard is what marks the list as
  // taken. It is released on either return, so the list is free again for the capacity check.
  auto outer = borrow();
  try {
    auto inner = borrow();
  } catch (const FatalError&) {
    return true;
  }
  return false;
}

void PrintTo(const ScratchCase& c, std::ostream* os) { *os << c.name; }

class ScratchLists : public ::testing::TestWithParam<ScratchCase> {};

// A second take while the list is out is fatal; after the guard goes it can be taken again,
// with its room.
TEST_P(ScratchLists, NestedUseIsFatalAndTheListKeepsItsRoom) {
  const ScratchCase& c = GetParam();
  EXPECT_TRUE(c.nested_is_fatal());
  EXPECT_GE(c.capacity(), c.room) << "taken again after release";
}

using namespace thread_locals;
// A room of 0 is met by any capacity, so the `node_arg_templates` row tests only nesting and
// taking again. The three batch_inner rows borrow the same buffers and each looks at a different
// list in them.
INSTANTIATE_TEST_SUITE_P(
    All, ScratchLists,
    ::testing::Values(
        ScratchCase{"prep_args", [] { return nested_fatal(prep_args_buf); }, 64,
                    [] { return prep_args_buf()->capacity(); }},
        ScratchCase{"arg_buf", [] { return nested_fatal(arg_buf); }, 16,
                    [] { return arg_buf()->capacity(); }},
        ScratchCase{"node_arg_templates", [] { return nested_fatal(node_arg_templates); }, 0,
                    [] { return node_arg_templates()->capacity(); }},
        ScratchCase{"worker_bufs", [] { return nested_fatal(worker_bufs); }, 32,
                    [] {
                      // One guard is held while all three capacities are read, since a second
                      // borrow in the same expression would be fatal. The smallest of them must
                      // reach the room.
                      auto b = worker_bufs();
                      return std::min({b->ready_indexes.capacity(), b->ready.capacity(),
                                       b->prepared.capacity()});
                    }},
        ScratchCase{"batch_inner_ready", [] { return nested_fatal(batch_inner_bufs); }, 32,
                    [] { return batch_inner_bufs()->ready.capacity(); }},
        ScratchCase{"batch_inner_indexes", [] { return nested_fatal(batch_inner_bufs); }, 16,
                    [] { return batch_inner_bufs()->ready_indexes.capacity(); }},
        ScratchCase{"batch_inner_dispatch", [] { return nested_fatal(batch_inner_bufs); }, 256,
                    [] { return batch_inner_bufs()->dispatch.capacity(); }},
        ScratchCase{"task_comp", [] { return nested_fatal(task_comp_buf); }, 256,
                    [] { return task_comp_buf()->capacity(); }}),
    [](const auto& p) { return std::string(p.param.name); });

// The counters' figures that compilation's output gives equal the hand-written ones of the
// counter tests, and so do the counters built from them.
TEST(CounterFigures, FromCompiledGraphsEqualHandWrittenOnes) {
  // A group size of 0 is given explicitly here; the expected figures below list this node with no
  // group size at all.
  graph_struct::Node zero_group = node("zero", 2, {res(0)}, 0);
  graph_compiled::GraphCompiled g = compile_nodes({
      node("src", 4),
      node("join", 6, {barrier(0, {0, 1, 2, 3})}),
      node("grouped", 4, {res(0)}, 2),
      node("guarded", 4, {conditional(res(0)), res(0)}, 2),
      std::move(zero_group),
  });
  std::vector<NodeCounterFigures> got = node_counter_figures(g.graph, g.node_cache);
  ASSERT_EQ(got.size(), 5u);

  auto figures = [](std::string name, std::uint64_t factor, std::optional<std::uint64_t> gs,
                    std::vector<BarrierArgFigures> barriers, bool cond) {
    NodeCounterFigures n;
    n.name = std::move(name);
    n.factor = factor;
    n.group_size = gs;
    n.barrier_args = std::move(barriers);
    n.is_conditional = cond;
    return n;
  };
  // The barrier over indexes 0 to 3 of src becomes one entry with 4 indexes and no `group_by`.
  // Plain arguments such as `res(0)` add no barrier entry, and only guarded, with its conditional
  // argument, is marked conditional.
  const std::vector<NodeCounterFigures> want = {
      figures("src", 4, std::nullopt, {}, false),
      figures("join", 6, std::nullopt, {{std::nullopt, 4}}, false),
      figures("grouped", 4, 2, {}, false),
      figures("guarded", 4, 2, {}, true),
      figures("zero", 2, std::nullopt, {}, false),
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].factor, want[i].factor);
    EXPECT_EQ(got[i].group_size, want[i].group_size);
    ASSERT_EQ(got[i].barrier_args.size(), want[i].barrier_args.size());
    for (std::size_t k = 0; k < want[i].barrier_args.size(); ++k) {
      EXPECT_EQ(got[i].barrier_args[k].group_by, want[i].barrier_args[k].group_by);
      EXPECT_EQ(got[i].barrier_args[k].num_indexes, want[i].barrier_args[k].num_indexes);
    }
    EXPECT_EQ(got[i].is_conditional, want[i].is_conditional);
  }
  // Both counters get the same first argument and the same dependency counts, so a difference in
  // their debug text can only come from the figures.
  const MultiThreadedCounter from_graph(2, g.dependency_counts, got);
  const MultiThreadedCounter by_hand(2, g.dependency_counts, want);
  EXPECT_EQ(from_graph.debug_info(), by_hand.debug_info());
}

// A barrier with `group_by`: the grouped figures of the counter tests' grouping trace.
TEST(CounterFigures, GroupedBarrierCarriesGroupBy) {
  graph_struct::Arg grouped = barrier(0, {0, 1, 2, 3});
  grouped.predecessor->group_by = 2;
  graph_compiled::GraphCompiled g = compile_nodes({node("src", 4), node("join", 6, {grouped})});
  const std::vector<NodeCounterFigures> got = node_counter_figures(g.graph, g.node_cache);
  ASSERT_EQ(got[1].barrier_args.size(), 1u);
  EXPECT_EQ(got[1].barrier_args[0].group_by, std::optional<std::uint64_t>(2));
  EXPECT_EQ(got[1].barrier_args[0].num_indexes, 4u);
  const MultiThreadedCounter counter(1, g.dependency_counts, got);
  const NodeDependencyEntry* e = counter.entry(0, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->has_barrier);
  EXPECT_EQ(e->num_groups, 2u);  // group_by 2 over 4 packets: two barrier groups of 3
  // The factor 6 of join divided over the 2 groups gives 3 instances in each.
  EXPECT_EQ(e->group_size, 3u);
}

}  // namespace
}  // namespace korva::runtime
