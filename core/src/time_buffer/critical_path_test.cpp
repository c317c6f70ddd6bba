/*
 * Pins the performance report's analysis steps to hand-worked numbers: task statistics, the
 * heaviest chain through a graph, the factors per stream, the overhead verdict and the hint texts.
 * The inputs are small literals, so statistics, paths and utilisation figures are handed straight
 * to the step under test instead of coming from an earlier step. Chain searching runs as a
 * parameterised suite and the overhead verdict as a table in a loop; the other tests call their
 * function directly. Expected sentences are compared whole, so wording, rounding and the order of
 * hints are part of what is checked.
 */
#include "time_buffer/critical_path.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva::time_buffer::critical_path {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A sample carrying this number still counts towards its task: the three samples of "t" below give
// 3 invocations and a total of 60 although one of them ran on no worker.
constexpr std::uint64_t kNoWorker = ~std::uint64_t{0};
// The dash is spelled as its UTF-8 bytes. Being a std::string, it lets the literals around it be
// joined with +, and it has to stay above the kText strings, which are built from it during
// initialisation in order of definition.
const std::string kDash = " \xe2\x80\x94 ";

std::vector<Sample> samples_of(std::initializer_list<double> times) {
  std::vector<Sample> list;
  for (double t : times) list.push_back({0, t});
  return list;
}

// One invocation per task makes mean, 99th percentile and total the same figure. The share stays
// 0, so these entries serve the path search, which weighs nodes by their mean.
NodeStatsMap means(std::initializer_list<std::pair<std::string, double>> list) {
  NodeStatsMap stats;
  for (const auto& [name, mean] : list) stats[name] = NodeStats{1, mean, mean, mean, 0.0};
  return stats;
}

// Two workers over a latency sum of 1000 offer 2000 us: "t" uses 60 of them, 3%, and "half" uses
// 500, 25%. The largest sample of "t" comes first, so taking index 2 without sorting would give 20
// instead of 30.
TEST(NodeStats, FiguresOfEachTask) {
  TaskSamples samples;
  samples["t"] = {{0, 30.0}, {kNoWorker, 10.0}, {3, 20.0}};
  samples["half"] = samples_of({500.0});
  const NodeStatsMap stats = compute_node_stats(samples, 1000.0, 2.0);
  ASSERT_EQ(stats.size(), 2u);
  const NodeStats& t = stats.at("t");
  EXPECT_EQ(t.invocations, 3u);
  EXPECT_EQ(t.total_exec_us, 60.0);
  EXPECT_EQ(t.mean_exec_us, 20.0);
  EXPECT_EQ(t.p99_exec_us, 30.0);  // index round(1.98) = 2
  EXPECT_EQ(t.pct_of_total, 3.0);
  EXPECT_EQ(stats.at("half").pct_of_total, 25.0);

  // No offered worker time: no share.
  EXPECT_EQ(compute_node_stats(samples, 0.0, 4.0).at("half").pct_of_total, 0.0);
}

// The index is 0.99 * (n - 1), rounded, into the ascending samples. 51 samples give 49.5, so index
// 50 and value 51; 52 give 50.49, again index 50 and value 51. The descending input makes the
// result depend on sorting.
TEST(NodeStats, NinetyNinthPercentileIndex) {
  struct Case {
    int samples;
    double p99;  // samples are 1, 2, ..., n, given in descending order
  };
  for (const Case c :
       {Case{1, 1.0}, Case{51, 51.0}, Case{52, 51.0}, Case{100, 99.0}, Case{201, 199.0}}) {
    TaskSamples samples;
    for (int i = c.samples; i >= 1; --i) samples["t"].push_back({0, static_cast<double>(i)});
    EXPECT_EQ(compute_node_stats(samples, 1.0, 1.0).at("t").p99_exec_us, c.p99) << c.samples;
  }
}

struct PathCase {
  const char* name;
  GraphEdges graph;
  NodeStatsMap stats;
  std::vector<std::string> nodes;
  // Sum of the means along `nodes`; the whole numbers used here are exact as doubles, so the test
  // may compare with plain equality.
  double latency;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PathCase; it makes a failure show the case name rather than a dump of the struct.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class CriticalPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CriticalPath, HeaviestChain) {
  const PathCase& c = GetParam();
  const auto path = compute_critical_path(c.graph, c.stats);
  // Must be an ASSERT: it leaves the test before an empty optional is dereferenced below.
  ASSERT_TRUE(path.has_value());
  EXPECT_THAT(path->nodes, ElementsAreArray(c.nodes));
  EXPECT_EQ(path->length_nodes, c.nodes.size());
  EXPECT_EQ(path->estimated_latency_us, c.latency);
}

// In the first case C reaches 10 + 20 + 30 = 60 through B but only 35 through D. In the cycle case
// A's edge is followed, giving B 10 + 20 = 30, but B's own edge is not, so C keeps its own 30; the
// tie goes to the later entry and the path is C alone. With a duplicated name, A leads to the
// second B for 1 + 2 = 3, which beats the first B's 2. Case names become test names, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Graphs, CriticalPath,
    ::testing::Values(PathCase{"chain_and_lighter_second_root",
                               {{"A", {"B"}}, {"B", {"C"}}, {"C", {}}, {"D", {"C"}}},
                               means({{"A", 10}, {"B", 20}, {"C", 30}, {"D", 5}}),
                               {"A", "B", "C"},
                               60.0},
                      PathCase{"equal_sums_end_at_the_later_entry",
                               {{"X", {"Y"}}, {"Y", {}}, {"P", {"Q"}}, {"Q", {}}},
                               means({{"X", 5}, {"Y", 5}, {"P", 5}, {"Q", 5}}),
                               {"P", "Q"},
                               10.0},
                      PathCase{"equal_sums_keep_the_first_predecessor",
                               {{"A", {"C"}}, {"B", {"C"}}, {"C", {}}},
                               means({{"A", 5}, {"B", 5}, {"C", 1}}),
                               {"A", "C"},
                               6.0},
                      PathCase{"cycle_is_never_followed",
                               {{"A", {"B"}}, {"B", {"C"}}, {"C", {"B"}}},
                               means({{"A", 10}, {"B", 20}, {"C", 30}}),
                               {"C"},
                               30.0},
                      PathCase{"own_successor_can_still_be_the_end",
                               {{"A", {"A"}}, {"B", {}}},
                               means({{"A", 10}, {"B", 5}}),
                               {"A"},
                               10.0},
                      PathCase{"no_statistics_take_the_last_entry",
                               {{"A", {"B"}}, {"B", {}}, {"C", {}}},
                               means({{"other", 99}}),
                               {"C"},
                               0.0},
                      PathCase{"unknown_successor_skipped_duplicate_name_resolves_later",
                               {{"A", {"nowhere", "B"}}, {"B", {}}, {"B", {}}},
                               means({{"A", 1}, {"B", 2}}),
                               {"A", "B"},
                               3.0},
                      PathCase{"edge_given_twice",
                               {{"A", {"B", "B"}}, {"B", {}}},
                               means({{"A", 1}, {"B", 2}}),
                               {"A", "B"},
                               3.0},
                      // The source's weight is 0, so the sum through it is never strictly greater
                      // than a node's own weight: the path starts at the heavier reader.
                      PathCase{"network_source_first_with_no_weight",
                               {{"$network", {"a", "b"}}, {"a", {"c"}}, {"b", {"c"}}, {"c", {}}},
                               means({{"a", 10}, {"b", 20}, {"c", 5}}),
                               {"b", "c"},
                               25.0},
                      PathCase{"network_source_alone_when_nothing_was_timed",
                               {{"$network", {"a"}}, {"a", {}}},
                               means({}),
                               {"a"},
                               0.0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Statistics alone make no path. The parameterised cases run under the "Graphs/" prefix, so this
// plain test does not mix with their suite.
TEST(CriticalPath, NoneForAnEmptyGraph) {
  EXPECT_FALSE(compute_critical_path({}, means({{"A", 1}})).has_value());
}

TEST(Factors, TasksPerStreamAndLargestFactorOnThePath) {
  NodeStatsMap stats;
  stats["A"].invocations = 40;
  stats["B"].invocations = 10;
  stats["C"].invocations = 3;
  EXPECT_EQ(total_tasks_per_stream(stats, 10), 5u);  // 4 + 1 + 0
  const ReportCriticalPath ab{{"A", "B"}, 2, 0.0};
  EXPECT_EQ(max_node_factor(stats, ab, 10), 4u);
  // A has the largest factor, 4, but is not on this path, so the answer is the larger of B's 1 and
  // C's 0.
  EXPECT_EQ(max_node_factor(stats, ReportCriticalPath{{"B", "C"}, 2, 0.0}, 10), 1u);
  EXPECT_EQ(max_node_factor(stats, ReportCriticalPath{{"x", "y"}, 2, 0.0}, 10), 0u);
  EXPECT_EQ(max_node_factor(stats, std::nullopt, 10), 0u);
}

struct DiagnosticCase {
  std::optional<double> path_us;  // none: no critical path
  double avg_us;
  // The only figure expected in rounded form; the two below are derived from the unrounded path
  // time.
  double critical_path_exec_us;
  double overhead_us;
  double overhead_pct;
  std::string interpretation;
};

// The four texts start at the percent sign because each case puts its own whole-number share in
// front. Their numbering does not follow the share: from high to low the cases expect kText1,
// kText2, kText4, kText3.
const std::string kText1 =
    "% of latency is scheduling overhead" + kDash +
    "reducing task count via graph coarsening will have high impact; try larger tile_size or "
    "group_size in your graph builder, or enable coalesce_barriers=True";
const std::string kText2 = "% of latency is scheduling overhead" + kDash +
                           "consider coalesce_barriers=True, batching_size tuning, or "
                           "inline_continuation=True";
const std::string kText3 = "% of latency is scheduling overhead" + kDash +
                           "compute-bound; focus on kernel optimization rather than graph "
                           "structure";
// The middle band: shares of 20 and 40 get this text, while 50 already gets kText2 and 19.9 still
// gets kText3.
const std::string kText4 = "% of latency is scheduling overhead" + kDash +
                           "mixed profile; try both kernel optimization and scheduling knobs";

TEST(OverheadDiagnostic, InterpretationByShare) {
  // Written out rather than taken from kUnavailable, so that changing the constant makes this test
  // fail.
  const std::string unavailable =
      "critical path unavailable \xe2\x80\x94 pass graph edges to enable diagnostics";
  // A path of 415.785 in 1000 is reported as 415.79, yet the overhead is 584.215, not 584.21. A
  // path longer than the latency gives 0, not -50. Without a path the whole latency counts as
  // overhead, 100%, and a latency of 0 gives a share of 0 instead of a division by zero.
  const DiagnosticCase cases[] = {
      {20.0, 100.0, 20.0, 80.0, 80.0, "80" + kText1},
      {50.0, 100.0, 50.0, 50.0, 50.0, "50" + kText2},
      {80.0, 100.0, 80.0, 20.0, 20.0, "20" + kText4},
      {60.0, 100.0, 60.0, 40.0, 40.0, "40" + kText4},
      {90.0, 100.0, 90.0, 10.0, 10.0, "10" + kText3},
      {17.5, 100.0, 17.5, 82.5, 82.5, "82" + kText1},  // ties go to even
      {16.5, 100.0, 16.5, 83.5, 83.5, "84" + kText1},
      {150.0, 100.0, 150.0, 0.0, 0.0, "0" + kText3},  // path longer than the latency
      {415.785, 1000.0, 415.79, 584.215, 58.4215, "58" + kText2},
      {std::nullopt, 250.0, 0.0, 250.0, 100.0, unavailable},
      {std::nullopt, 0.0, 0.0, 0.0, 0.0, unavailable},
      {10.0, 0.0, 10.0, 0.0, 0.0, "0" + kText3},
  };
  for (const DiagnosticCase& c : cases) {
    std::optional<ReportCriticalPath> path;
    if (c.path_us) path = ReportCriticalPath{{"n"}, 1, *c.path_us};
    const OverheadDiagnostic d = overhead_diagnostic(path, c.avg_us);
    // The checks sit on the same lines for each case, so the trace tells which case failed.
    SCOPED_TRACE(c.interpretation);
    // Values such as 1000 - 415.785 have no exact binary form, hence the comparison within a few
    // units in the last place.
    EXPECT_DOUBLE_EQ(d.critical_path_exec_us, c.critical_path_exec_us);
    EXPECT_DOUBLE_EQ(d.overhead_us, c.overhead_us);
    EXPECT_DOUBLE_EQ(d.overhead_pct, c.overhead_pct);
    EXPECT_EQ(d.interpretation, c.interpretation);
  }
  // 19.9 is below 20 although it prints as 20.
  const OverheadDiagnostic d = overhead_diagnostic(ReportCriticalPath{{"n"}, 1, 80.1}, 100.0);
  EXPECT_LT(d.overhead_pct, 20.0);
  // The text is chosen by the unrounded 19.9; rounding touches only the printed number.
  EXPECT_EQ(d.interpretation, "20" + kText3);
}

TEST(BottleneckHints, NodesOnThePath) {
  NodeStatsMap stats;
  // 45.25 is exact in binary, so one decimal is a true tie and goes to the even digit: 45.2.
  stats["heavy"].pct_of_total = 45.25;
  stats["edge"].pct_of_total = 20.0;  // not above 20
  stats["off_path"].pct_of_total = 90.0;
  const ReportCriticalPath path{{"heavy", "edge"}, 2, 1.0};
  // A single worker equals its own mean, and a path of 1 us in 100 is far below 80%, so only node
  // hints can appear.
  const double idle[] = {50.0};
  EXPECT_THAT(collect_bottleneck_hints(stats, path, idle, {}, 100.0),
              ElementsAre("node 'heavy' is on the critical path and accounts for 45.2% of "
                          "total compute time"));
  EXPECT_THAT(collect_bottleneck_hints(stats, std::nullopt, idle, {}, 100.0), IsEmpty());
}

TEST(BottleneckHints, WorkersBelowTheMean) {
  // The mean is 190 / 3 = 63.33, which leaves the two workers at 50 13.33 points below it.
  const double utilisation[] = {90.0, 50.0, 50.0};
  const std::string imbalance = "% below average" + kDash + "possible load imbalance";
  EXPECT_THAT(collect_bottleneck_hints({}, std::nullopt, utilisation, {}, 100.0),
              ElementsAre("worker 1 utilization (50.0%) is 13.3" + imbalance,
                          "worker 2 utilization (50.0%) is 13.3" + imbalance));
  // Named workers (the scheduler's cores) in place of list positions.
  const std::uint64_t cores[] = {4, 5, 6};
  EXPECT_THAT(collect_bottleneck_hints({}, std::nullopt, utilisation, cores, 100.0),
              ElementsAre("worker 5 utilization (50.0%) is 13.3" + imbalance,
                          "worker 6 utilization (50.0%) is 13.3" + imbalance));
  // Exactly 10 points below is not more than 10.
  const double level[] = {60.0, 40.0, 50.0};
  EXPECT_THAT(collect_bottleneck_hints({}, std::nullopt, level, {}, 100.0), IsEmpty());
  // With no utilisation entries there is no mean to compare with, and no hint results.
  EXPECT_THAT(collect_bottleneck_hints({}, std::nullopt, {}, {}, 100.0), IsEmpty());
}

TEST(BottleneckHints, PathShareOfTheLatencyInOrder) {
  const std::string limited =
      "% of average stream latency" + kDash + "limited parallelism gains from adding workers";
  // Equal workers keep the load hint out, and "n" has no statistics in the first three calls, so
  // only the path hint is in play. It needs more than 80%, and a latency of 0 gives no share at
  // all.
  const double even[] = {10.0, 10.0};
  EXPECT_THAT(collect_bottleneck_hints({}, ReportCriticalPath{{"n"}, 1, 80.0}, even, {}, 100.0),
              IsEmpty());
  EXPECT_THAT(collect_bottleneck_hints({}, ReportCriticalPath{{"n"}, 1, 81.0}, even, {}, 100.0),
              ElementsAre("critical path accounts for 81.0" + limited));
  EXPECT_THAT(collect_bottleneck_hints({}, ReportCriticalPath{{"n"}, 1, 81.0}, even, {}, 0.0),
              IsEmpty());

  // All three kinds together come node, worker, path.
  NodeStatsMap stats;
  stats["n"].pct_of_total = 30.0;
  // The mean is 80, so worker 1 lies 20 points below it.
  const double uneven[] = {100.0, 60.0};
  EXPECT_THAT(
      collect_bottleneck_hints(stats, ReportCriticalPath{{"n"}, 1, 95.0}, uneven, {}, 100.0),
      ElementsAre(
          "node 'n' is on the critical path and accounts for 30.0% of total compute time",
          "worker 1 utilization (60.0%) is 20.0% below average" + kDash + "possible load imbalance",
          "critical path accounts for 95.0" + limited));
}

}  // namespace
}  // namespace korva::time_buffer::critical_path
