/*
 * Builds small compiled graphs, stores a recognisable value in each result cell and checks which
 * cells argument collection, template filling and the bare result wait read, in what order, and
 * how they end when a cell stays empty. Two parameterised suites feed case tables to
 * `collect_arg_result_into` and `fill_template`. The wait tests replace the real spin, yield and
 * park steps with counters, which also trigger shutdown or a generation change at a chosen step,
 * so they need no second thread and no sleep. Where a broken read could block, a watchdog turns
 * the hang into a stale result; it borrows the test state and so is declared after it.
 */
#include "runtime/arg_resolution.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "support/fatal.hpp"
#include "support/test_support.hpp"

namespace korva::arg_resolution {
namespace {

using graph_struct::Arg;
using graph_struct::Node;
using graph_test_util::barrier;
using graph_test_util::conditional;
using graph_test_util::constant;
using graph_test_util::dep;
using graph_test_util::res;
using runtime::RuntimeSettings;
using runtime::testing::compile_nodes;
using runtime::testing::make_test_state;
using runtime::testing::node;
using runtime::testing::TestState;
using task::NodeInfo;

// The value stored for instance t of node p: tells which cell a read named.
CmTypes cell_value(std::uint64_t p, std::uint64_t t) {
  // Node 1, instance 1 gives 101 and node 0, instance 5 gives 5. The values stay distinct only
  // while each node has at most 100 instances, so keep test graphs below that.
  return CmTypes::make_i64(static_cast<std::int64_t>(p * 100 + t));
}

// Names one cell, hence the count of 1. Slot, node and index together select it, so a read with a
// wrong slot finds a different, possibly empty, cell.
NodeInfo key(std::uint64_t slot, std::uint16_t node_id, std::uint64_t index) {
  NodeInfo k;
  k.slot = slot;
  k.node = node_id;
  k.index = index;
  k.count = 1;
  return k;
}

// Stores every instance of every node of slot `slot`, except the listed (node, instance)s.
void fill_all(const TestState& s, std::uint64_t slot,
              const std::vector<std::pair<std::uint16_t, std::uint64_t>>& missing = {}) {
  // Walks the compiled graph rather than the test's node list, so the instance counts are the
  // compiled ones. The consumer's own cells are filled too.
  const auto& cache = s.rt->graph_cache.node_cache;
  for (std::uint16_t n = 0; n < cache.size(); ++n) {
    for (std::uint64_t t = 0; t < cache[n].factor; ++t) {
      bool skip = false;
      // A listed pair is simply never stored. Reading it later waits until shutdown, a generation
      // change or a give-back ends the wait.
      for (const auto& m : missing) skip = skip || (m.first == n && m.second == t);
      if (!skip) s.rt->exec.result_map->set(key(slot, n, t), cell_value(n, t));
    }
  }
}

// Sets the runtime's shutdown flag if the test is still running after the deadline, so that
// a wait for a cell nobody stores ends (stale) and fails the test instead of hanging it.
class Watchdog {
 public:
  // `rt` is captured by reference and used by the thread, so the runtime data must outlive the
  // watchdog. Declaring the watchdog after the test state gives that order, since locals are
  // destroyed in reverse.
  explicit Watchdog(const runtime::SharedData& rt,
                    std::chrono::milliseconds limit = test_support::kWaitLimit)
      : thread_(test_support::start_thread("watchdog", [this, &rt, limit] {
          std::unique_lock lock(mutex_);
          // The predicate form returns at once if the test finished before the thread got here,
          // and ignores spurious wake-ups. It yields false only when the limit passes with `done_`
          // still unset, and only then is shutdown raised.
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) rt.shutdown->store(true);
        })) {}
  ~Watchdog() {
    {
      // `done_` is written under the mutex so that the change cannot fall between the thread's
      // check of the predicate and its sleep. Otherwise the notification could be lost and the
      // join would last for the whole limit.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    // Joining here, before any member is destroyed, keeps the mutex and the condition variable
    // alive for as long as the thread uses them.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because members are initialised in declaration order: the thread may lock the
  // mutex and read `done_` as soon as it starts.
  thread::Thread thread_;
};

// Two initialisation objects, one with three values and one with a single value. References 0 and
// 1 mean the instance index and the worker count, so these objects are references 2 and 3.
// Instance 4 takes entry 4 mod 3 = 1 of the first, which is 11; of the second every instance takes
// 42.
std::vector<std::vector<CmTypes>> three_values() {
  return {{CmTypes::make_i32(10), CmTypes::make_i32(11), CmTypes::make_i32(12)},
          {CmTypes::make_i32(42)}};
}

// One call of the collection functions and its expected outcome. The fields with defaults describe
// the abnormal endings, so ordinary cases leave them out.
struct CollectCase {
  const char* name;
  std::vector<Node> nodes;  // the consumer is the last node
  Arg arg;
  std::uint64_t index;
  std::uint64_t factor;  // as the caller states it
  std::uint64_t source_index;
  std::vector<CmTypes> want;  // empty: no value
  bool set_stale_before = false;
  bool shutdown = false;  // runtime shutting down during the wait
  // The (node, instance) pairs left empty in the slot the test reads. Pair this with `shutdown`,
  // or the case only ends when the watchdog fires.
  std::vector<std::pair<std::uint16_t, std::uint64_t>> missing = {};
  bool want_stale = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failure messages then show the case name instead of a dump of the object's bytes.
void PrintTo(const CollectCase& c, std::ostream* os) { *os << c.name; }

class CollectArgResult : public ::testing::TestWithParam<CollectCase> {};

TEST_P(CollectArgResult, YieldsTheValuesOfTheRightCells) {
  const CollectCase& c = GetParam();
  RuntimeSettings settings;
  // The `worker_count` case expects exactly this number.
  settings.workers = 6;
  settings.slots = 2;
  settings.max_streams = 2;
  TestState s = make_test_state(compile_nodes(c.nodes, three_values()), settings);
  // Only slot 1 is filled, and the calls below ask for slot 1. A read that dropped the slot would
  // find slot 0 empty, wait for the watchdog and come back stale.
  fill_all(s, 1, c.missing);
  // Set before the call, yet stored cells still resolve, because a wait reads the map before it
  // looks at the shutdown flag. Only the missing cell ends stale.
  if (c.shutdown) s.rt->shutdown->store(true);
  const auto consumer = static_cast<std::uint16_t>(c.nodes.size() - 1);
  Watchdog watchdog(*s.rt);
  bool stale = c.set_stale_before;
  // A sentinel already in the list shows that values are appended, and that a failing argument
  // removes only what it added itself.
  std::vector<CmTypes> out = {CmTypes::make_string("kept")};
  const bool got = collect_arg_result_into(out, c.arg, consumer, c.index, c.factor, 1,
                                           c.source_index, *s.rt, stale);
  EXPECT_EQ(got, !c.want.empty());
  EXPECT_EQ(stale, c.want_stale);
  // An assertion rather than an expectation, because the loop below indexes `out` up to this size.
  ASSERT_EQ(out.size(), 1 + c.want.size());
  EXPECT_EQ(out[0], CmTypes::make_string("kept"));
  for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(out[i + 1], c.want[i]) << i;
  // The owned-list form agrees.
  bool stale2 = c.set_stale_before;
  const auto list =
      collect_arg_result(c.arg, consumer, c.index, c.factor, 1, c.source_index, *s.rt, stale2);
  // An empty `want` stands for no value at all, so the owned form must return nothing there, not
  // an empty list.
  EXPECT_EQ(list.has_value(), !c.want.empty());
  if (list) {
    EXPECT_EQ(*list, c.want);
  }
}

Arg grouped_res(std::uint16_t pred, std::vector<std::int64_t> offsets, std::uint64_t group_by) {
  return res(pred, std::move(offsets), group_by);
}

// The value says "result of `pred`" but no predecessor entry with offsets is attached, so there is
// no cell to read. The matching case expects no value, and not stale, rather than a wait.
Arg bare_res(std::uint16_t pred) {
  Arg a;
  a.value = CmTypes::make_res(pred);
  return a;
}

// Ungrouped targets wrap: instance 0 with offset -1 reads 3 of 4, and instance 3 with offsets 2,
// 0, 1 reads 1, 3, 0. Grouped ones start from the group: (9 / 4) x 2 + 1 = 5, or 7 with the
// table's stride 3. Three offsets at factor 3 trigger the one-per-instance rule, giving the single
// cell 7 mod 4 = 3 from the source index. One offset at factor 1 does not: it reads 0 + 2 = 2, not
// source 3. In the last case two values are read, then dropped when the third ends stale.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, CollectArgResult,
    ::testing::Values(
        CollectCase{"index_value",
                    {node("n", 8)},
                    constant(CmTypes::make_ref(0)),
                    3,
                    8,
                    0,
                    {CmTypes::make_usize(3)}},
        CollectCase{"worker_count",
                    {node("n", 8)},
                    constant(CmTypes::make_ref(1)),
                    3,
                    8,
                    0,
                    {CmTypes::make_usize(6)}},
        CollectCase{"three_value_init_gives_instance_4_entry_1",
                    {node("n", 8)},
                    constant(CmTypes::make_ref(2)),
                    4,
                    8,
                    0,
                    {CmTypes::make_i32(11)}},
        CollectCase{"single_value_init_for_every_instance",
                    {node("n", 8)},
                    constant(CmTypes::make_ref(3)),
                    7,
                    8,
                    0,
                    {CmTypes::make_i32(42)}},
        CollectCase{"dependency_is_none",
                    {node("p", 2), node("n", 2, {dep(0)})},
                    dep(0),
                    1,
                    2,
                    0,
                    {CmTypes()}},
        CollectCase{"barrier_yields_nothing",
                    {node("p", 2), node("n", 2, {barrier(0)})},
                    barrier(0),
                    1,
                    2,
                    0,
                    {}},
        CollectCase{"constant_is_copied",
                    {node("n", 2)},
                    constant(CmTypes::make_string("c")),
                    1,
                    2,
                    0,
                    {CmTypes::make_string("c")}},
        CollectCase{"offset_0_factor_4_instance_5_reads_1",
                    {node("p", 4), node("n", 8, {res(0, {0})})},
                    res(0, {0}),
                    5,
                    8,
                    0,
                    {cell_value(0, 1)}},
        CollectCase{"offset_minus_1_of_instance_0_reads_f_minus_1",
                    {node("p", 4), node("n", 4, {res(0, {-1})})},
                    res(0, {-1}),
                    0,
                    4,
                    0,
                    {cell_value(0, 3)}},
        CollectCase{"groups_4_and_2_offset_1_instance_9_reads_5",
                    {node("p", 8, {}, 2), node("n", 12, {res(0, {1})}, 4)},
                    res(0, {1}),
                    9,
                    12,
                    0,
                    {cell_value(0, 5)}},
        CollectCase{"stride_from_the_table",
                    {node("p", 10), node("n", 12, {grouped_res(0, {1}, 3)}, 4)},
                    grouped_res(0, {1}, 3),
                    9,
                    12,
                    0,
                    {cell_value(0, 7)}},
        // (9 / 4) x 3 + 1 = 7 lies beyond p's 3 instances: reduced to 1, not a wait forever.
        CollectCase{"grouped_target_reduced_into_the_predecessor",
                    {node("p", 3), node("n", 12, {res(0, {1})}, 4)},
                    res(0, {1}),
                    9,
                    12,
                    0,
                    {cell_value(0, 1)}},
        CollectCase{"group_size_0_is_no_group",
                    {node("p", 8), node("n", 8, {res(0, {1})}, 0)},
                    res(0, {1}),
                    5,
                    8,
                    0,
                    {cell_value(0, 6)}},
        CollectCase{"k_equal_to_factor_reads_the_source_instance",
                    {node("p", 4), node("n", 3, {res(0, {0, 1, 2})})},
                    res(0, {0, 1, 2}),
                    0,
                    3,
                    7,
                    {cell_value(0, 3)}},
        CollectCase{"factor_1_with_one_offset_takes_the_single_rule",
                    {node("p", 4), node("n", 1, {res(0, {2})})},
                    res(0, {2}),
                    0,
                    1,
                    3,
                    {cell_value(0, 2)}},
        CollectCase{"offset_list_in_order",
                    {node("p", 4), node("n", 4, {res(0, {2, 0, 1})})},
                    res(0, {2, 0, 1}),
                    3,
                    4,
                    0,
                    {cell_value(0, 1), cell_value(0, 3), cell_value(0, 0)}},
        CollectCase{"no_offsets_yield_nothing",
                    {node("p", 4), node("n", 4, {res(0, {})})},
                    res(0, {}),
                    1,
                    4,
                    0,
                    {}},
        CollectCase{"res_without_predecessor_yields_nothing",
                    {node("p", 4), node("n", 4)},
                    bare_res(0),
                    1,
                    4,
                    0,
                    {}},
        CollectCase{"stale_before_reads_nothing",
                    {node("p", 4), node("n", 4, {res(0)})},
                    res(0),
                    1,
                    4,
                    0,
                    {},
                    /*set_stale_before=*/true,
                    false,
                    {},
                    /*want_stale=*/true},
        CollectCase{"third_of_three_missing_at_shutdown",
                    {node("p", 4), node("n", 4, {res(0, {0, 1, 2})})},
                    res(0, {0, 1, 2}),
                    0,
                    4,
                    0,
                    {},
                    false,
                    /*shutdown=*/true,
                    {{0, 2}},
                    /*want_stale=*/true}),
    [](const auto& p) { return std::string(p.param.name); });

// Unlike a collection case, this states no argument or factor: both come from the consumer's
// compiled template. `want` is the whole final list, not just the part that was added.
struct TemplateCase {
  const char* name;
  std::vector<Node> nodes;  // the consumer is the last node
  std::uint64_t index;
  std::uint64_t source_index;
  std::vector<CmTypes> want;
};

void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.name; }

class FillTemplate : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(FillTemplate, PutsEveryArgumentsValuesAtItsPlace) {
  const TemplateCase& c = GetParam();
  RuntimeSettings settings;
  settings.workers = 6;
  TestState s = make_test_state(compile_nodes(c.nodes, three_values()), settings);
  fill_all(s, 0);
  // The consumer is the last node, so its template is the last cache entry.
  const auto& entry = s.rt->graph_cache.node_cache.back().args;
  // The fill works in place on a copy of the template's values. The entry itself stays unchanged,
  // as other tasks of the node start from it.
  std::vector<CmTypes> values = entry.values;
  Watchdog watchdog(*s.rt);
  bool stale = false;
  EXPECT_TRUE(fill_template(entry, values, c.index, 0, c.source_index, *s.rt, stale));
  EXPECT_FALSE(stale);
  EXPECT_EQ(values, c.want);
}

// In the expanding case, instance 1 turns three offsets into cells 1, 2, 3, so four entries become
// six, and the read of `q` moves from position 2 to 4. With two lists, two entries become five, so
// the second must allow for the growth of the first. In the last case two offsets equal the
// consumer's factor 2, so the source decides: 8 mod 5 = 3, one value, and the list does not grow.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FillTemplate,
    ::testing::Values(
        TemplateCase{"index_worker_and_init_positions",
                     {node("n", 8,
                           {constant(CmTypes::make_ref(0)), constant(CmTypes::make_ref(1)),
                            constant(CmTypes::make_ref(2)), constant(CmTypes::make_ref(3)),
                            constant(CmTypes::make_u8(9))})},
                     4,
                     0,
                     {CmTypes::make_usize(4), CmTypes::make_usize(6), CmTypes::make_i32(11),
                      CmTypes::make_i32(42), CmTypes::make_u8(9)}},
        // Three offsets, then a constant, then one offset: the list grows by two and the
        // later result lands behind the constant.
        TemplateCase{"several_results_expand_in_place",
                     {node("p", 4), node("q", 2),
                      node("n", 4,
                           {res(0, {0, 1, 2}), constant(CmTypes::make_u8(7)), res(1, {0}),
                            constant(CmTypes::make_ref(0))})},
                     1,
                     0,
                     {cell_value(0, 1), cell_value(0, 2), cell_value(0, 3), CmTypes::make_u8(7),
                      cell_value(1, 1), CmTypes::make_usize(1)}},
        TemplateCase{"two_lists_both_grow",
                     {node("p", 4), node("n", 4, {res(0, {0, 1, 2}), res(0, {3, 0})})},
                     0,
                     0,
                     {cell_value(0, 0), cell_value(0, 1), cell_value(0, 2), cell_value(0, 3),
                      cell_value(0, 0)}},
        // The conditional argument's value is not passed: A, B, then its None.
        TemplateCase{"conditional_argument_first",
                     {node("c", 2), node("a", 2), node("b", 2),
                      node("n", 2, {conditional(res(0)), res(1), res(2)})},
                     1,
                     0,
                     {cell_value(1, 1), cell_value(2, 1), CmTypes()}},
        TemplateCase{"dependency_and_one_per_instance",
                     {node("p", 5), node("n", 2, {dep(0), res(0, {0, 1})})},
                     0,
                     8,
                     {CmTypes(), cell_value(0, 3)}}),
    [](const auto& p) { return std::string(p.param.name); });

// A multi-valued argument grows a list that already holds more room than it needs, as the
// per-thread argument buffer does, and leaves nothing of an earlier fill behind.
TEST(FillTemplate, ReusedBufferHoldsOnlyThisTasksValues) {
  TestState s = make_test_state(
      compile_nodes({node("p", 4), node("n", 4, {res(0, {0, 1}), constant(CmTypes::make_u8(7))})}),
      RuntimeSettings{});
  fill_all(s, 0);
  const auto& entry = s.rt->graph_cache.node_cache.back().args;
  std::vector<CmTypes> buf;
  // Spare capacity lets the list grow without reallocating, so the shifting of later entries
  // happens within the same storage.
  buf.reserve(16);
  Watchdog watchdog(*s.rt);
  // Instance 3 comes second and wraps: its offsets 0 and 1 read cells 3 and 0. Every value read
  // thus differs from the first round, and a leftover would show.
  for (std::uint64_t i : {0u, 3u}) {
    // The buffer must be reset to the template before each fill. The first fill leaves three
    // entries where the template has two, so filling again without this would put values at the
    // wrong places.
    buf.clear();
    buf.insert(buf.end(), entry.values.begin(), entry.values.end());
    bool stale = false;
    ASSERT_TRUE(fill_template(entry, buf, i, 0, 0, *s.rt, stale));
    EXPECT_EQ(buf, (std::vector<CmTypes>{cell_value(0, i), cell_value(0, (i + 1) % 4),
                                         CmTypes::make_u8(7)}));
  }
}

TEST(FillTemplate, StaleWaitAbandonsTheTask) {
  TestState s = make_test_state(compile_nodes({node("p", 4), node("n", 4, {res(0), res(0, {1})})}),
                                RuntimeSettings{});
  // For instance 1, the second argument reads p's instance 1 + 1 = 2, the one cell left empty. The
  // fill therefore fails after the first argument has already been resolved.
  fill_all(s, 0, {{0, 2}});
  s.rt->shutdown->store(true);
  const auto& entry = s.rt->graph_cache.node_cache.back().args;
  std::vector<CmTypes> values = entry.values;
  bool stale = false;
  EXPECT_FALSE(fill_template(entry, values, 1, 0, 0, *s.rt, stale));
  EXPECT_TRUE(stale);
  // An abandoned fill still leaves the list at the template's size. Only the size is checked,
  // since entries already written may differ from the template.
  EXPECT_EQ(values.size(), entry.values.size());
}

// With a give-back flag, a wait that reaches its park phase ends the fill at once without
// parking: the flag set, not stale, the list at its template size (values of a partly emitted
// argument rolled back). A stored input or a stale wait does not set it.
TEST(FillTemplate, GiveBackEndsTheFillAtThePark) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> missing;  // p's instance left empty
    bool shutdown;
    bool filled, gave_back, stale;
  };
  // Instance 1 with offsets 0, 1, 2 reads p's instances 1, 2, 3, so a missing 1 stops at the first
  // value and a missing 3 after two have been read. With shutdown set, the check made before the
  // park phase ends the wait, so the result is stale and not given back: the task is dropped
  // rather than queued again.
  for (const Case c : {Case{"all_stored", std::nullopt, false, true, false, false},
                       Case{"first_of_three_missing", 1, false, false, true, false},
                       Case{"third_of_three_missing", 3, false, false, true, false},
                       Case{"missing_at_shutdown", 3, true, false, false, true}}) {
    SCOPED_TRACE(c.name);
    TestState s = make_test_state(
        compile_nodes(
            {node("p", 4), node("n", 4, {res(0, {0, 1, 2}), constant(CmTypes::make_u8(7))})}),
        RuntimeSettings{});
    if (c.missing) {
      fill_all(s, 0, {{0, *c.missing}});
    } else {
      fill_all(s, 0);
    }
    if (c.shutdown) s.rt->shutdown->store(true);
    const auto& entry = s.rt->graph_cache.node_cache.back().args;
    std::vector<CmTypes> values = entry.values;
    bool stale = false;
    bool gave_back = false;
    // No slot is watched, so only a stored value, shutdown or the park phase can end this wait.
    EXPECT_EQ(fill_template(entry, values, 1, 0, 0, *s.rt, stale, std::nullopt, &gave_back),
              c.filled);
    EXPECT_EQ(gave_back, c.gave_back);
    EXPECT_EQ(stale, c.stale);
    if (c.filled) {
      EXPECT_EQ(values, (std::vector<CmTypes>{cell_value(0, 1), cell_value(0, 2), cell_value(0, 3),
                                              CmTypes::make_u8(7)}));
    } else {
      // Two entries, as in the template. The case with the third value missing shows that the two
      // values already read do not stay behind as extra entries.
      EXPECT_EQ(values.size(), entry.values.size());
    }
  }
}

// Counts the steps of a wait; parks `parks_before_shutdown` times, then sets the runtime's
// shutdown flag from inside the last park, or changes a slot's generation after
// `relaxes_before_change` spins.
struct CountingSteps {
  // Must be set whenever a step is to raise shutdown or change a generation, as both go through it
  // without a check.
  const runtime::SharedData* rt = nullptr;
  std::uint64_t relaxes = 0;
  std::uint64_t yields = 0;
  std::uint64_t parks = 0;
  std::uint64_t parks_before_shutdown = 5;
  std::optional<std::uint64_t> change_slot = std::nullopt;
  // Has to be below the spin limit, or the change never happens: with a limit of 64 a wait makes
  // 63 spins.
  std::uint64_t relaxes_before_change = 10;
  std::chrono::nanoseconds park_time{0};

  void relax() {
    ++relaxes;
    // Compared for equality so that the generation moves exactly once, however many spins follow.
    if (change_slot && relaxes == relaxes_before_change) {
      rt->slot_data.generation[*change_slot].value.fetch_add(1);
    }
  }
  void yield() { ++yields; }
  // Returns without sleeping, so the test runs through its parks at once. The requested time is
  // only recorded for checking.
  void park(parker::Parker&, std::chrono::nanoseconds t) {
    park_time = t;
    // The wait re-reads its condition after a park, so it ends right after this one and the count
    // stays at exactly this number.
    if (++parks == parks_before_shutdown) rt->shutdown->store(true);
  }
};

struct BudgetCase {
  const char* name;
  std::uint32_t spin_iters;
  std::uint32_t yield_iters;
  std::uint64_t relaxes;
  std::uint64_t yields;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class CountedWait : public ::testing::TestWithParam<BudgetCase> {};

// A never-filled cell: the spins and yields the settings give, then parks until shutdown.
TEST_P(CountedWait, NeverFilledCellSpinsYieldsThenParksUntilShutdown) {
  const BudgetCase& c = GetParam();
  RuntimeSettings settings;
  settings.spin_wait_spin_iters = c.spin_iters;
  settings.spin_wait_yield_iters = c.yield_iters;
  TestState s = make_test_state(compile_nodes({node("p", 2)}), settings);
  // Passed as a named object, the steps are taken by reference, so the counts can be read after
  // the wait.
  CountingSteps steps{s.rt.shared().get()};
  bool stale = false;
  const auto v = spin_wait_for_result(*s.rt, key(0, 0, 1), std::nullopt, stale, steps);
  EXPECT_FALSE(v);
  EXPECT_TRUE(stale);
  EXPECT_EQ(steps.relaxes, c.relaxes);
  EXPECT_EQ(steps.yields, c.yields);
  EXPECT_EQ(steps.parks, 5u);
  // The settings above leave the park time alone, so this is its default.
  EXPECT_EQ(steps.park_time, std::chrono::nanoseconds(100));
}

// Attempts are counted from 1 and shared by both limits. With 64 and 256, attempts 1 to 63 spin
// and 64 to 255 yield, which is 192 yields. A yield limit at or below the spin limit gives none.
// Spin limits 0 and 1 behave alike: no attempt lies below them, so attempts 1 to 255 all yield.
INSTANTIATE_TEST_SUITE_P(Budgets, CountedWait,
                         ::testing::Values(BudgetCase{"defaults", 64, 256, 63, 192},
                                           BudgetCase{"no_yields", 64, 0, 63, 0},
                                           BudgetCase{"yield_limit_below_spins", 64, 10, 63, 0},
                                           BudgetCase{"spin_limit_0", 0, 256, 0, 255},
                                           BudgetCase{"spin_limit_1", 1, 256, 0, 255}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CountedWait, StoredCellTakesNoStep) {
  TestState s = make_test_state(compile_nodes({node("p", 2)}), RuntimeSettings{});
  fill_all(s, 0);
  CountingSteps steps{s.rt.shared().get()};
  bool stale = false;
  EXPECT_EQ(spin_wait_for_result(*s.rt, key(0, 0, 1), std::nullopt, stale, steps),
            cell_value(0, 1));
  EXPECT_FALSE(stale);
  // The value is found by the first map read, before any waiting starts, so even a single spin
  // would be wrong.
  EXPECT_EQ(steps.relaxes + steps.yields + steps.parks, 0u);
}

// A watched wait whose slot's generation moves on ends without a value and stale, with one
// slot as with several; a wait on another slot's generation is not disturbed by it.
TEST(WatchedWait, GenerationChangeEndsTheWaitStale) {
  for (const std::uint64_t slots : {1u, 3u}) {
    SCOPED_TRACE(slots);
    RuntimeSettings settings;
    settings.slots = slots;
    settings.max_streams = slots;
    TestState s = make_test_state(compile_nodes({node("p", 2)}), settings);
    // The last slot, which is slot 0 when there is just one. This covers the single-slot runtime,
    // where a generation check might seem needless.
    const std::uint64_t slot = slots - 1;
    // The low 32 bits are 4, equal to the watched generation, while the full value is not. A
    // comparison of all 64 bits would end the wait at once with no spins, and the count of 10
    // below would fail.
    s.rt->slot_data.generation[slot].value.store((std::uint64_t{1} << 32) + 4);
    CountingSteps steps{s.rt.shared().get()};
    steps.change_slot = slot;
    // Far more parks than the test can reach, so shutdown cannot be what ends the wait.
    steps.parks_before_shutdown = 1000;
    bool stale = false;
    const auto v = spin_wait_for_result(*s.rt, key(slot, 0, 0), Watch{slot, 4}, stale, steps);
    EXPECT_FALSE(v);
    EXPECT_TRUE(stale);
    EXPECT_EQ(steps.relaxes, 10u) << "ended at the change";
    EXPECT_EQ(steps.parks, 0u);
    // Through the argument path: the watched stale flag stops the argument.
    bool stale2 = false;
    // The generation is already 5 in its low bits, so this wait, with the real steps, ends at its
    // first check. Node 0 reads its own empty cell, which is enough to make the argument wait.
    EXPECT_FALSE(collect_arg_result(res(0), 0, 0, 2, slot, 0, *s.rt, stale2, Watch{slot, 4}));
    EXPECT_TRUE(stale2);
  }
}

TEST(WatchedWait, WatchedSlotBeyondTheSlotsIsFatal) {
  TestState s = make_test_state(compile_nodes({node("p", 2)}), RuntimeSettings{});
  bool stale = false;
  // The cell must be empty: a stored value is returned before the slot is checked. With default
  // settings slot 1 does not exist, and the check comes before the generation is read, which would
  // otherwise index past the array.
  EXPECT_THROW(spin_wait_for_result(*s.rt, key(0, 0, 0), Watch{1, 0}, stale), FatalError);
}

TEST(CollectArgResultFatal, BrokenReferencesAreFatal) {
  // No result is stored and no watchdog runs, so each call below has to fail while looking up its
  // reference. Reaching a wait would block the test.
  TestState s =
      make_test_state(compile_nodes({node("p", 2), node("n", 2, {res(0)})}), RuntimeSettings{});
  bool stale = false;
  // An initialisation object that does not exist, a predecessor or consumer beyond the graph.
  EXPECT_THROW(collect_arg_result(constant(CmTypes::make_ref(9)), 1, 0, 2, 0, 0, *s.rt, stale),
               FatalError);
  // The graph has nodes 0 and 1 only. First the predecessor 7 is out of range, then the consumer 9
  // while its predecessor is valid, so each lookup is tested separately.
  EXPECT_THROW(collect_arg_result(res(7), 1, 0, 2, 0, 0, *s.rt, stale), FatalError);
  EXPECT_THROW(collect_arg_result(res(0), 9, 0, 2, 0, 0, *s.rt, stale), FatalError);
}

}  // namespace
}  // namespace korva::arg_resolution
