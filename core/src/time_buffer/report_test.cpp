/*
 * Checks the performance report at three levels: the tuning suggestions as plain function results,
 * the JSON document built from hand-made stores, and the written file with the log events it
 * causes. The suggestion tests pass figures directly, so each limit can be tried without a store,
 * while the document tests turn stream specs into a store with `make_store` and read single keys
 * of the result. Golden files then fix the complete text of three documents. The last tests go
 * through the manager, where samples have to be applied before the report is asked for and where a
 * lock that cannot be taken must leave no file behind.
 */
#include "time_buffer/report.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/out_file.hpp"
#include "support/process_test_util.hpp"
#include "time_buffer/manager.hpp"
#include "time_buffer/report_test_util.hpp"
#include "time_buffer/stats_text.hpp"

namespace korva::time_buffer::report {
namespace {

using nlohmann::json;
using test_util::make_store;
using test_util::StreamSpec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The UTF-8 bytes of the en dash, and below it those of the em dash with a space on both sides.
// Keeping them in constants also ends the hex escape: in one literal, `\x93` followed by a digit
// such as 2 would be read as a single longer escape.
const std::string kEn = "\xe2\x80\x93";
const std::string kEm = " \xe2\x80\x94 ";

// --- suggestions ----------------------------------------------------------------------------

struct SuggestionCase {
  // Becomes part of the test's name through the generator at the instantiation, so it has to be
  // unique and made of letters, digits and underscores.
  const char* name;
  // The largest per-stream factor on the critical path, F in the header's rules; `t` is T, the
  // tasks per stream, and `p` is P, the overhead percentage.
  std::uint64_t f;
  std::uint64_t t;
  std::optional<std::uint64_t> length;  // none: no critical path
  // One busy percentage per worker. An empty list gives the idle-worker rule no peak to judge, and
  // NaN entries are passed over.
  std::vector<double> utilisation;
  double p;
  // (priority, knob, suggested value) of each suggestion, in order.
  std::vector<std::tuple<std::uint64_t, std::string, json>> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const SuggestionCase& c, std::ostream* os) { *os << c.name; }

class Suggestions : public ::testing::TestWithParam<SuggestionCase> {};

TEST_P(Suggestions, RulesThatHold) {
  const SuggestionCase& c = GetParam();
  std::optional<ReportCriticalPath> path;
  // The single node name is a filler. The length is a field of its own, so a path of 30 needs no
  // 30 names here.
  if (c.length) path = ReportCriticalPath{{"n"}, *c.length, 1.0};
  const std::vector<json> out =
      generate_optimization_suggestions(c.f, c.t, path, c.utilisation, c.p);
  // Has to stop the test on a mismatch, because the loop indexes `expected` by the position in
  // `out`.
  ASSERT_EQ(out.size(), c.expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& [priority, knob, value] = c.expected[i];
    // The eight keys are priority, category, confidence, knob, suggested_value, estimated_speedup,
    // description and action.
    EXPECT_EQ(out[i].size(), 8u);
    EXPECT_EQ(out[i].at("priority"), priority) << i;
    // The JSON library compares numbers by value across its integer and float types, so equality
    // alone would accept a signed 1. The type is checked apart, here and for the suggested value
    // below.
    EXPECT_TRUE(out[i].at("priority").is_number_unsigned());
    EXPECT_EQ(out[i].at("knob"), knob) << i;
    EXPECT_EQ(out[i].at("suggested_value"), value) << i;
    EXPECT_EQ(out[i].at("suggested_value").type(), value.type()) << i;
  }
}

// One worker at 80% keeps the idle-worker rule quiet, and one at 40% lies under its limit of 50,
// so a case switches that rule by choosing a list.
const std::vector<double> kBusy = {80.0};
const std::vector<double> kIdle = {40.0};

// Most cases sit right at a limit. `rule2_bounds_hold` has F 15, T 201, length 51 and P 61, and
// its four neighbours move one figure each to 16, 200, 50 or 60, which drops the restructuring
// advice but keeps the fan-out one (F at least 8, P above 40). Suggested values follow F: rule 3
// gives twice F but at least 8 (1 gives 8, 7 gives 14), rule 6 gives a quarter of F without the
// fraction (9 gives 2, 100 gives 25). A P of minus infinity still lets rule 6 through, NaN does
// not.
INSTANTIATE_TEST_SUITE_P(
    Rules, Suggestions,
    ::testing::Values(
        SuggestionCase{"none", 0, 0, std::nullopt, kBusy, 10.0, {}},
        SuggestionCase{"coarsen_with_fan_out_and_pressure",
                       70,
                       20000,
                       30,
                       kBusy,
                       75.0,
                       {{1, "tile_size", std::uint64_t{8}},
                        {2, "coalesce_barriers", true},
                        {3, "batching_size", std::uint64_t{64}}}},
        SuggestionCase{"fan_out_pressure_and_idle_workers",
                       12,
                       20000,
                       20,
                       kIdle,
                       50.0,
                       {{2, "coalesce_barriers", true},
                        {3, "batching_size", std::uint64_t{64}},
                        {4, "tile_size", std::uint64_t{3}}}},
        SuggestionCase{"rule1_f63", 63, 0, 30, kBusy, 75.0, {{2, "coalesce_barriers", true}}},
        SuggestionCase{"rule1_needs_a_path",
                       64,
                       0,
                       std::nullopt,
                       kBusy,
                       75.0,
                       {{2, "coalesce_barriers", true}}},
        SuggestionCase{"rule2_bounds_hold",
                       15,
                       201,
                       51,
                       kBusy,
                       61.0,
                       {{1, "graph_structure", nullptr}, {2, "coalesce_barriers", true}}},
        SuggestionCase{"rule2_f16", 16, 201, 51, kBusy, 61.0, {{2, "coalesce_barriers", true}}},
        SuggestionCase{"rule2_t200", 15, 200, 51, kBusy, 61.0, {{2, "coalesce_barriers", true}}},
        SuggestionCase{"rule2_l50", 15, 201, 50, kBusy, 61.0, {{2, "coalesce_barriers", true}}},
        SuggestionCase{"rule2_p60", 15, 201, 51, kBusy, 60.0, {{2, "coalesce_barriers", true}}},
        SuggestionCase{"rule3_f1", 1, 0, 4, kBusy, 30.0, {{2, "factor", std::uint64_t{8}}}},
        SuggestionCase{"rule3_f7", 7, 0, 4, kBusy, 30.0, {{2, "factor", std::uint64_t{14}}}},
        SuggestionCase{"rule3_f0", 0, 0, 4, kBusy, 30.0, {}},
        SuggestionCase{"rule3_l3", 5, 0, 3, kBusy, 30.0, {}},
        SuggestionCase{"rule3_p20", 5, 0, 4, kBusy, 20.0, {}},
        SuggestionCase{"rule3_p60", 5, 0, 4, kBusy, 60.0, {}},
        SuggestionCase{"rule4_f7", 7, 0, std::nullopt, kBusy, 41.0, {}},
        SuggestionCase{"rule4_f8_without_path",
                       8,
                       0,
                       std::nullopt,
                       kBusy,
                       41.0,
                       {{2, "coalesce_barriers", true}}},
        SuggestionCase{"rule4_and_5_p40", 8, 10001, 1, kBusy, 40.0, {}},
        SuggestionCase{"rule5_t10000", 0, 10000, std::nullopt, kBusy, 99.0, {}},
        SuggestionCase{"rule5_t10001_without_path",
                       0,
                       10001,
                       std::nullopt,
                       kBusy,
                       41.0,
                       {{3, "batching_size", std::uint64_t{64}}}},
        SuggestionCase{"rule6_f9", 9, 0, 11, kIdle, 10.0, {{4, "tile_size", std::uint64_t{2}}}},
        SuggestionCase{"rule6_f8", 8, 0, 11, kIdle, 10.0, {}},
        SuggestionCase{"rule6_l10", 9, 0, 10, kIdle, 10.0, {}},
        SuggestionCase{"rule6_peak50", 9, 0, 11, {50.0, 10.0}, 10.0, {}},
        SuggestionCase{"rule6_empty_list", 9, 0, 11, {}, 10.0, {}},
        SuggestionCase{"rule6_nan_passed_over",
                       100,
                       0,
                       11,
                       {kNaN, 30.0},
                       10.0,
                       {{4, "tile_size", std::uint64_t{25}}}},
        SuggestionCase{"rule6_nan_and_high_entry", 100, 0, 11, {80.0, kNaN}, 10.0, {}},
        SuggestionCase{"nan_p_satisfies_nothing", 100, 20000, 60, kIdle, kNaN, {}},
        SuggestionCase{
            "minus_inf_p", 100, 20000, 60, kIdle, -kInf, {{4, "tile_size", std::uint64_t{25}}}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The speedup range runs from F/16 to F/8 with fractions dropped: 100 gives 6.25 and 12.5, shown
// as 6 and 12, and 1000 gives 62.5 and 125, shown as 62 and 125. F = 64 is also the smallest
// factor that gets this advice, as the `rule1_f63` case shows from the other side.
TEST(SuggestionTexts, CoarseningFigures) {
  const ReportCriticalPath path{{"n"}, 30, 1.0};
  const std::pair<std::uint64_t, std::string> cases[] = {
      {64, "4" + kEn + "8x"}, {100, "6" + kEn + "12x"}, {1000, "62" + kEn + "125x"}};
  for (const auto& [f, speedup] : cases) {
    const auto out = generate_optimization_suggestions(f, 640, path, kBusy, 75.0);
    ASSERT_FALSE(out.empty());
    // Index 0 is the coarsening advice. The same figures also raise the fan-out suggestion, which
    // comes later in rule order.
    EXPECT_EQ(out[0].at("estimated_speedup"), speedup);
  }
  const json s = generate_optimization_suggestions(64, 640, path, kBusy, 75.0).at(0);
  // Compares the whole object, so an extra or missing key fails as well. The plain integers
  // written here match unsigned values, since the comparison goes by value.
  EXPECT_EQ(s, json({{"priority", 1},
                     {"category", "graph_topology"},
                     {"confidence", "high"},
                     {"knob", "tile_size"},
                     {"suggested_value", 8},
                     {"estimated_speedup", "4" + kEn + "8x"},
                     {"description",
                      "Critical path has 30 nodes; highest-factor critical-path node has factor "
                      "64 (640 total tasks/stream). Graph coarsening will cut scheduling overhead "
                      "by ~8x."},
                     {"action",
                      "In your graph builder, reduce the per-node factor from 64 to ~8 by "
                      "increasing tile_size from 1 to 8."}}));
}

// The texts are output that readers and tools see, so they are held to the byte. The overhead of
// 72.5 is a tie on purpose and prints as 72.
TEST(SuggestionTexts, RestructureTextsByteForByte) {
  const ReportCriticalPath path{{"n"}, 51, 1.0};
  const auto out = generate_optimization_suggestions(15, 201, path, kBusy, 72.5);
  ASSERT_EQ(out.size(), 2u);  // with the fan-out suggestion, F >= 8
  const std::string action = out[0].at("action");
  // Counts bytes, not characters: the section sign takes two and the em dash three.
  EXPECT_EQ(action.size(), 384u);
  EXPECT_EQ(action,
            "Rewrite your graph builder to create one node per parallel work unit with factor = "
            "number_of_parallel_items. For a wavefront sweep: loop over anti-diagonals (d in "
            "0..2N-1), one node per diagonal with factor = min(d+1, N, 2N-1-d), then apply "
            "coarsening as shown in AGENT.md \xc2\xa7 Graph Coarsening Recipe. Do NOT simply "
            "change tile_size \xe2\x80\x94 the graph loop structure itself needs to change.");
  EXPECT_EQ(out[0].at("description"),
            "Critical path has 51 nodes with max per-node factor 15 (72% overhead). The graph is "
            "too sequential: the critical path is long but each node does little parallel work. "
            "Restructure so each node covers one parallel work unit with a large factor (e.g. "
            "one node per diagonal, factor = cells_in_diagonal).");
  EXPECT_EQ(out[0].at("estimated_speedup"), "3" + kEn + "10x");
  EXPECT_TRUE(out[0].at("suggested_value").is_null());
  // The second tie. 73.5 prints as 74 where 72.5 printed as 72, so halves go to the even neighbour
  // and not always up or down.
  const auto tie_up = generate_optimization_suggestions(15, 201, path, kBusy, 73.5);
  EXPECT_THAT(tie_up.at(0).at("description").get<std::string>(),
              ::testing::HasSubstr("(74% overhead)"));
}

// Covers the rule for too small factors, then the two fixed texts about barriers and batching.
TEST(SuggestionTexts, OverCoarsenedFactorsAndFixedTexts) {
  const ReportCriticalPath path{{"n"}, 4, 1.0};
  // Twice each of these factors is at most 8, so all four get the same target of 8 while the texts
  // still name the current factor. With F below 8 the fan-out rule stays out even at 45% overhead,
  // which leaves one suggestion.
  for (std::uint64_t f : {1u, 2u, 3u, 4u}) {
    const auto out = generate_optimization_suggestions(f, 0, path, kBusy, 45.0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].at("suggested_value"), 8u);
    EXPECT_EQ(out[0].at("description"),
              fmt::format("Overhead is 45% (mixed profile) with only {} tasks per CP node. The "
                          "graph may be over-coarsened: too few parallel tasks per node to keep "
                          "all workers busy. Increasing factor to ~8 exposes more parallel work "
                          "per node.",
                          f));
    EXPECT_EQ(out[0].at("action"),
              fmt::format("Double the factor on critical-path nodes to ~8 (currently {}). If your "
                          "graph builder uses a tile_size or group_size to compute factor, halve "
                          "that parameter. If you set factor directly in graph.node(), increase it "
                          "to ~8. Then re-benchmark.",
                          f));
    EXPECT_EQ(out[0].at("estimated_speedup"), "1.3" + kEn + "2x");
    EXPECT_EQ(out[0].at("confidence"), "medium");
  }
  // Neither of these two rules needs a critical path. F = 8 is the lowest factor that raises the
  // first, and 20000 tasks lie above the second's limit of 10000.
  const auto pressure = generate_optimization_suggestions(8, 20000, std::nullopt, kBusy, 45.0);
  ASSERT_EQ(pressure.size(), 2u);
  EXPECT_EQ(pressure[0].at("description"),
            "Barrier fan-out overhead is likely significant with max critical-path factor 8. "
            "coalesce_barriers groups simultaneous completions into bulk tasks.");
  EXPECT_EQ(pressure[0].at("action"), "Set coalesce_barriers=True in graph.run()");
  EXPECT_EQ(pressure[0].at("category"), "runtime_flags");
  EXPECT_EQ(pressure[0].at("estimated_speedup"), "1.2" + kEn + "2x");
  EXPECT_EQ(pressure[1].at("description"),
            "20000 tasks/stream creates high scheduler-submission pressure. Larger batching_size "
            "amortizes per-batch overhead.");
  EXPECT_EQ(pressure[1].at("action"), "Try batching_size=64 (or 16, 256) in graph.run()");
  EXPECT_EQ(pressure[1].at("estimated_speedup"), "1.1" + kEn + "1.5x");
}

TEST(SuggestionTexts, IdleWorkersShowThePeak) {
  const ReportCriticalPath path{{"n"}, 11, 1.0};
  const std::string opening = "Peak worker utilization is only ";
  const std::string closing =
      "% \xe2\x80\x94 workers are mostly idle because the critical path serialises execution. ";
  // The peak is the largest entry, printed without decimals. NaN entries are passed over, so a
  // list of nothing else leaves the search at its start value of minus infinity, which still
  // counts as below 50 and prints as "-inf". 12.5 is another tie that goes to the even 12.
  const std::pair<std::vector<double>, std::string> cases[] = {
      {{33.3, 10.0}, "33"}, {{kNaN, kNaN}, "-inf"}, {{12.5}, "12"}};
  for (const auto& [utilisation, peak] : cases) {
    // An overhead of 10% keeps the overhead-driven rules out, so the idle-worker advice stands
    // alone although F is 100.
    const auto out = generate_optimization_suggestions(100, 0, path, utilisation, 10.0);
    ASSERT_EQ(out.size(), 1u) << peak;
    EXPECT_THAT(out[0].at("description").get<std::string>(),
                ::testing::StartsWith(opening + peak + closing));
    EXPECT_EQ(out[0].at("category"), "parallelism");
    EXPECT_EQ(out[0].at("estimated_speedup"), "1.5" + kEn + "3x");
    EXPECT_THAT(out[0].at("action").get<std::string>(),
                ::testing::StartsWith("Reduce tile_size to create more parallel tasks per diagonal "
                                      "(e.g. tile_size = max_node_factor / 4). Do NOT "));
  }
}

TEST(SuggestionTexts, KeysWrittenInByteOrder) {
  const auto out = generate_optimization_suggestions(8, 0, std::nullopt, kBusy, 45.0);
  ASSERT_EQ(out.size(), 1u);
  // Fixes the written form: two-space indent, keys sorted by byte value rather than in the order
  // they were set, and no line end after the brace. The en dash literal is split before "2x"
  // because 2 is a hex digit and would be drawn into the escape.
  EXPECT_EQ(json_writer::to_text(out[0]),
            "{\n"
            "  \"action\": \"Set coalesce_barriers=True in graph.run()\",\n"
            "  \"category\": \"runtime_flags\",\n"
            "  \"confidence\": \"medium\",\n"
            "  \"description\": \"Barrier fan-out overhead is likely significant with max "
            "critical-path factor 8. coalesce_barriers groups simultaneous completions into bulk "
            "tasks.\",\n"
            "  \"estimated_speedup\": \"1.2\xe2\x80\x93"
            "2x\",\n"
            "  \"knob\": \"coalesce_barriers\",\n"
            "  \"priority\": 2,\n"
            "  \"suggested_value\": true\n"
            "}");
}

// --- the document ---------------------------------------------------------------------------

std::vector<StreamSpec> latencies_us(std::initializer_list<std::uint64_t> us,
                                     std::vector<test_util::TaskSpec> tasks = {}) {
  // Puts one stream per figure into slot 0, in the order given. Times are in nanoseconds from a
  // common start of 1,000, so 300 µs ends at 301,000. Each stream gets its own copy of the same
  // task list, which means task totals grow with the number of streams.
  std::vector<StreamSpec> streams;
  for (std::uint64_t l : us) streams.push_back({0, 1'000, 1'000 + l * 1'000, tasks});
  return streams;
}

json document(const TimeBuffer& buffer, const GraphEdges& graph = {}, std::uint64_t exclude = 0,
              const std::optional<std::vector<std::uint64_t>>& cores = std::nullopt) {
  // Takes a reference to the store, but the returned document is a value of its own, so callers
  // may pass a temporary store.
  auto doc = build_document(buffer, graph, exclude, cores);
  // An ASSERT cannot be used in a function that returns a value. When there is no document the
  // null JSON returned below makes the caller's first `at` throw, which fails the test too.
  EXPECT_TRUE(doc.has_value());
  return doc.value_or(json());
}

TEST(ReportDocument, LatencyFigures) {
  // The figures are given unsorted on purpose, since percentiles need them in order: 100, 200,
  // 300, 400. Their mean is 1000 / 4 = 250, and a million µs over 250 gives 4000 streams per
  // second. For p99 the index is 0.99 × 3 = 2.97, which rounds to 3.
  const json doc = document(make_store(2, 1, latencies_us({300, 100, 400, 200})));
  const json& summary = doc.at("summary");
  EXPECT_EQ(summary.at("avg_latency_us"), 250.0);
  EXPECT_EQ(summary.at("p50_latency_us"), 300.0);  // index round(1.5) = 2
  EXPECT_EQ(summary.at("p99_latency_us"), 400.0);
  EXPECT_EQ(summary.at("throughput_streams_per_sec"), 4000.0);
  EXPECT_EQ(summary.at("total_streams"), 4u);
  EXPECT_TRUE(summary.at("total_streams").is_number_unsigned());

  // With two streams the median index is 0.5 and rounds up to 1, so the larger latency is reported
  // and not the mean of both.
  const json two = document(make_store(2, 1, latencies_us({100, 200})));
  EXPECT_EQ(two.at("summary").at("p50_latency_us"), 200.0);
  EXPECT_EQ(two.at("summary").at("p99_latency_us"), 200.0);
}

TEST(ReportDocument, AllZeroLatencies) {
  // The streams start and end at the same instant but still carry task time, so every ratio here
  // would divide by zero. The report must show 0.0, as NaN and infinity have no form in JSON.
  const json doc = document(make_store(2, 1, latencies_us({0, 0, 0}, {{"n", 1, 500}})));
  EXPECT_EQ(doc.at("summary").at("throughput_streams_per_sec"), 0.0);
  EXPECT_EQ(doc.at("summary").at("avg_latency_us"), 0.0);
  EXPECT_EQ(doc.at("resource_utilization").at("worker_busy_pct"), json({0.0, 0.0}));
  EXPECT_EQ(doc.at("per_node").at(0).at("pct_of_total"), 0.0);
}

TEST(ReportDocument, WorkerUtilisationByNumberMet) {
  // Only no-worker samples: one entry, and W = 1 for the shares.
  const json none = document(make_store(2, 1, latencies_us({100}, {{"step", kNoWorker, 50'000}})));
  // The sample has no worker, so its 50 µs count for the task table but not for any worker's busy
  // time. The share is 50 / (100 × 1).
  EXPECT_EQ(none.at("resource_utilization").at("worker_busy_pct"), json({0.0}));
  EXPECT_EQ(none.at("per_node").at(0).at("pct_of_total"), 50.0);

  // Workers 0 and 3: four entries, W = 4.
  const json gaps =
      document(make_store(2, 1, latencies_us({100}, {{"a", 0, 60'000}, {"b", 3, 10'000}})));
  // Workers 1 and 2 had no samples but lie below the largest number met, so they appear as zeros
  // and the list index equals the worker number.
  EXPECT_EQ(gaps.at("resource_utilization").at("worker_busy_pct"), json({60.0, 0.0, 0.0, 10.0}));
  EXPECT_EQ(gaps.at("per_node").at(0).at("name"), "a");
  EXPECT_EQ(gaps.at("per_node").at(0).at("pct_of_total"), 15.0);  // 60 / (100 * 4)
  // The mean is 17.5: worker 3 lies 7.5 below it.
  EXPECT_THAT(
      gaps.at("bottleneck_hints"),
      ElementsAre(
          "worker 1 utilization (0.0%) is 17.5% below average" + kEm + "possible load imbalance",
          "worker 2 utilization (0.0%) is 17.5% below average" + kEm + "possible load imbalance"));
  // Exactly 10 points below the mean is not more than 10.
  const json level =
      document(make_store(2, 1, latencies_us({100}, {{"a", 0, 30'000}, {"b", 3, 10'000}})));
  // The mean is (30 + 0 + 0 + 10) / 4 = 10, which puts the two unused workers exactly 10 points
  // under it.
  EXPECT_THAT(level.at("bottleneck_hints"), IsEmpty());
}

TEST(ReportDocument, WorkerUtilisationByWorkerCore) {
  // Cores 4, 5 and 6 are the workers; core 2 (a resolution thread's, say) counts in the task
  // table only.
  const TimeBuffer buffer = make_store(
      2, 1, latencies_us({100, 100}, {{"a", 4, 40'000}, {"b", 5, 30'000}, {"c", 2, 20'000}}));
  // The cores are passed out of order to show that the list comes out ascending: 4, 5, 6. Over 200
  // µs of stream time core 4 was busy for 80 and core 5 for 60, giving 40% and 30%.
  const json doc = document(buffer, {}, 0, std::vector<std::uint64_t>{6, 4, 5});
  EXPECT_EQ(doc.at("resource_utilization").at("worker_busy_pct"), json({40.0, 30.0, 0.0}));
  // The hint names the core number 6, not the list position 2. The mean runs over the three worker
  // cores, 70 / 3 = 23.3, so core 2 does not weigh in.
  EXPECT_THAT(doc.at("bottleneck_hints"),
              ElementsAre("worker 6 utilization (0.0%) is 23.3% below average" + kEm +
                          "possible load imbalance"));
  ASSERT_EQ(doc.at("per_node").size(), 3u);
  EXPECT_EQ(doc.at("per_node").at(2).at("name"), "c");
  EXPECT_EQ(doc.at("per_node").at(2).at("total_exec_us"), 40.0);
  // W stays the largest number met plus one (6) for the shares.
  EXPECT_EQ(doc.at("per_node").at(0).at("pct_of_total"), 6.7);  // 80 / (200 * 6)

  // An empty set is no set.
  EXPECT_EQ(document(buffer, {}, 0, std::vector<std::uint64_t>{})
                .at("resource_utilization")
                .at("worker_busy_pct")
                .size(),
            6u);
}

TEST(ReportDocument, StreamSelection) {
  // Slot 0 holds A1, A2 and slot 1 B1, B2; B1 and B2 finished first, the resolution thread's
  // slot 2 has a record of its own.
  const TimeBuffer buffer = make_store(3, 1,
                                       {
                                           {1, 0, 10'000, {{"b", 0, 1'000}}},
                                           {1, 0, 20'000, {{"b", 0, 1'000}}},
                                           {0, 0, 30'000, {{"a", 0, 1'000}}},
                                           {0, 0, 40'000, {{"a", 0, 1'000}}},
                                           {2, 0, 99'000, {{"Slot Check", kNoWorker, 5'000}}},
                                       });
  const json kept = document(buffer, {}, 2);
  // Leaves B1 and B2 with 10 and 20 µs, a mean of 15. The 99 µs record in the resolution thread's
  // slot enters neither the count nor the task table.
  EXPECT_EQ(kept.at("summary").at("total_streams"), 2u);
  EXPECT_EQ(kept.at("summary").at("avg_latency_us"), 15.0);
  ASSERT_EQ(kept.at("per_node").size(), 1u);
  EXPECT_EQ(kept.at("per_node").at(0).at("name"), "b");

  // Three dropped leaves B2 alone, and with one stream the mean and both percentiles are the same
  // figure.
  const json last = document(buffer, {}, 3);
  EXPECT_EQ(last.at("summary").at("total_streams"), 1u);
  for (const char* key : {"avg_latency_us", "p50_latency_us", "p99_latency_us"}) {
    EXPECT_EQ(last.at("summary").at(key), 20.0) << key;
  }
  // Excluding exactly as many streams as there are, or far more, gives no document; so does a
  // store without any finished stream.
  EXPECT_FALSE(build_document(buffer, {}, 4).has_value());
  EXPECT_FALSE(build_document(buffer, {}, 400).has_value());
  EXPECT_FALSE(build_document(TimeBuffer(3, 1, false), {}, 0).has_value());
}

TEST(ReportDocument, WithoutGraphEdges) {
  const json doc = document(make_store(2, 1, latencies_us({100}, {{"a", 0, 50'000}})));
  EXPECT_TRUE(doc.at("critical_path").is_null());
  EXPECT_EQ(doc.at("per_node").at(0).at("on_critical_path"), false);
  const json& d = doc.at("summary").at("scheduling_overhead_diagnostic");
  // Without edges there is no path, so its execution time counts as 0 and the full mean latency of
  // 100 µs becomes overhead, 100%. The interpretation says that the path is unavailable, so that
  // the figure is not taken for a measured one.
  EXPECT_EQ(d.at("critical_path_exec_us"), 0.0);
  EXPECT_EQ(d.at("overhead_us"), 100.0);
  EXPECT_EQ(d.at("overhead_pct"), 100.0);
  EXPECT_EQ(d.at("interpretation"),
            "critical path unavailable" + kEm + "pass graph edges to enable diagnostics");
}

TEST(ReportDocument, NodesSampleOfLongPaths) {
  // The sample shows up to five names. A length of 5 is the last that fits in full, and 8 leaves
  // three for the closing entry.
  for (std::size_t length : {5u, 8u}) {
    GraphEdges graph;
    std::vector<test_util::TaskSpec> tasks;
    for (std::size_t i = 0; i < length; ++i) {
      const std::string name = fmt::format("n{}", i);
      // Builds a chain in which each node points to the next. The last one gets an empty list,
      // written with its full type because both branches of the conditional must agree.
      graph.push_back({name, i + 1 < length ? std::vector<std::string>{fmt::format("n{}", i + 1)}
                                            : std::vector<std::string>{}});
      tasks.push_back({name, 0, 1'000});
    }
    const json path =
        document(make_store(2, 1, latencies_us({100}, tasks)), graph).at("critical_path");
    EXPECT_EQ(path.at("length_nodes"), length);
    // Each node runs once for 1 µs, so the estimate in µs equals the number of nodes and the
    // largest factor is 1.
    EXPECT_EQ(path.at("estimated_latency_us"), static_cast<double>(length));
    EXPECT_EQ(path.at("max_node_factor"), 1u);
    if (length == 5) {
      EXPECT_EQ(path.at("nodes_sample"), json({"n0", "n1", "n2", "n3", "n4"}));
    } else {
      EXPECT_EQ(path.at("nodes_sample"), json({"n0", "n1", "n2", "n3", "n4", "... (3 more)"}));
    }
  }
}

TEST(ReportDocument, PerNodeEntriesByRoundedTotal) {
  // "small" ran 3 times over 2 streams: factor 1.
  const json doc = document(make_store(
      2, 1, latencies_us({100, 100}, {{"small", 0, 1'000}, {"big", 1, 2'000}, {"small", 0, 500}})));
  // Both streams carry the full list, so "small" totals 2 × 1.5 = 3 µs and "big" 2 × 2 = 4 µs,
  // which puts "big" first although "small" comes first by order of arrival. "small" ran 4 times
  // over 2 streams, hence a factor of 2.
  ASSERT_EQ(doc.at("per_node").size(), 2u);
  EXPECT_EQ(doc.at("per_node").at(0).at("name"), "big");
  EXPECT_EQ(doc.at("per_node").at(1).at("name"), "small");
  EXPECT_EQ(doc.at("per_node").at(1).at("invocations"), 4u);
  EXPECT_EQ(doc.at("per_node").at(1).at("factor"), 2u);
  // Three runs over two streams make 1.5 per stream, and both the factor and the tasks per stream
  // drop the fraction.
  const json three = document(make_store(
      2, 1, {{0, 0, 10'000, {{"t", 0, 1}, {"t", 0, 1}}}, {0, 0, 10'000, {{"t", 0, 1}}}}));
  EXPECT_EQ(three.at("per_node").at(0).at("factor"), 1u);
  EXPECT_EQ(three.at("summary").at("total_tasks_per_stream"), 1u);
}

// --- golden documents -----------------------------------------------------------------------

struct GoldenCase {
  const char* name;
  std::uint64_t exclude;
  // Chooses the store and the graph as well, not just the argument: true takes
  // `worker_core_store`, false the shared two-slot store.
  bool worker_cores;  // with the set {4, 5, 6}
  // File name inside core/src/time_buffer of the source tree.
  const char* golden;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Cores 4, 5 and 6 are workers; tasks ran on 4, 5 and 2; "$network" feeds "decode", and "fft"
// runs eight times per stream, which raises the fan-out suggestion.
TimeBuffer worker_core_store() {
  std::vector<StreamSpec> streams;
  for (std::uint64_t i = 0; i < 4; ++i) {
    // The streams alternate between slots 0 and 1 and last 100, 200, 300 and 400 µs, 1000 in all.
    StreamSpec stream{i % 2, 0, (i + 1) * 100'000, {{"decode", 4, 20'000}}};
    // The eight runs alternate between cores 4 and 5, 60 µs on each per stream. With "decode" on
    // core 4 that makes 4 × 80 = 320 µs, or 32%, for core 4 and 240 µs, or 24%, for core 5. Core 6
    // stays at zero.
    for (std::uint64_t k = 0; k < 8; ++k) stream.tasks.push_back({"fft", 4 + k % 2, 15'000});
    // Runs in one stream alone and on a core outside the worker set, so it shows in the task table
    // but not in the utilisation list.
    if (i == 3) stream.tasks.push_back({"sink", 2, 5'000});
    streams.push_back(std::move(stream));
  }
  streams.push_back({2, 0, 999'000, {{"Slot Check", kNoWorker, 1'000}}});
  return make_store(3, 1, streams);
}

class ReportGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ReportGolden, MatchesTheGoldenDocument) {
  const GoldenCase& c = GetParam();
  // The macro has to be a string literal, since it is joined to the directory at compile time.
  const std::string expected = korva::test_util::read_file(
      std::string(KORVA_SOURCE_DIR "/core/src/time_buffer/") + c.golden);
  ASSERT_FALSE(expected.empty());
  std::optional<json> doc;
  if (c.worker_cores) {
    // "$network" is a node of the graph with no samples in the store.
    const GraphEdges graph = {
        {"$network", {"decode"}}, {"decode", {"fft"}}, {"fft", {"sink"}}, {"sink", {}}};
    doc =
        build_document(worker_core_store(), graph, c.exclude, std::vector<std::uint64_t>{4, 5, 6});
  } else {
    const GraphEdges graph = {{"B", {"ab"}}, {"ab", {"a"}}, {"a", {}}};
    doc = build_document(test_util::two_slot_store(), graph, c.exclude);
  }
  ASSERT_TRUE(doc.has_value());
  // Compares text and not parsed JSON, so key order, indentation and the way numbers are written
  // are covered too. A deliberate change to any of them needs new golden files.
  EXPECT_EQ(json_writer::to_text(*doc), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ReportGolden,
    ::testing::Values(GoldenCase{"all_streams", 0, false, "report_all_streams.golden"},
                      GoldenCase{"warm_up_excluded", 2, false, "report_warm_up_excluded.golden"},
                      GoldenCase{"worker_cores", 0, true, "report_worker_cores.golden"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// --- the file and its events ----------------------------------------------------------------

class ReportFile : public ::testing::Test {
 protected:
  korva::test_util::TempDir dir_;
  // Holds one stream, so excluding 1 already leaves nothing to report.
  TimeBuffer buffer_ = make_store(2, 1, latencies_us({100}, {{"a", 0, 50'000}}));
};

TEST_F(ReportFile, WrittenWithoutALineEndAndLogged) {
  const std::string path = dir_.path() + "/report.json";
  // Old content made of many spaces: if the file were overwritten without being emptied first,
  // those past the new text would remain and the last character would not be the brace.
  ASSERT_TRUE(out_file::write_file(path, std::string(10'000, ' ')).has_value());
  // Starts after the file has been prepared, so the single event expected below belongs to the
  // report call.
  log::testing::Capture capture;
  write_json_report(buffer_, {{"a", {}}}, path, 0);
  const std::string text = korva::test_util::read_file(path);
  EXPECT_EQ(text, json_writer::to_text(*build_document(buffer_, {{"a", {}}}, 0)));
  EXPECT_EQ(text.back(), '}');
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(events[0].message, "report written");
  EXPECT_EQ(events[0].field("path"), path);
}

TEST_F(ReportFile, NoStreamLeftTouchesNoFile) {
  const std::string path = dir_.path() + "/report.json";
  ASSERT_TRUE(out_file::write_file(path, "old").has_value());
  log::testing::Capture capture;
  write_json_report(buffer_, {}, path, 1);
  // The old content survives, so the check for remaining streams comes before the file is opened,
  // which would have emptied it.
  EXPECT_EQ(korva::test_util::read_file(path), "old");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(events[0].message, "no streams to report after exclusion");
  EXPECT_TRUE(events[0].fields.empty());
}

TEST_F(ReportFile, FailuresAreLoggedAndTheCallerGoesOn) {
  // Opening an existing directory for writing fails with EISDIR.
  ASSERT_EQ(::mkdir((dir_.path() + "/dir").c_str(), 0755), 0);
  struct Case {
    std::string path;
    // Separates a failure to open, which logs the path, from a failure while writing, which logs
    // the error alone.
    bool at_create;
    std::string error;
  };
  // The third path holds a NUL byte and needs its length of 8 spelled out, or the literal would
  // end after "/r". The device /dev/full opens normally and refuses the data with ENOSPC, which is
  // how the write failure is reached.
  const Case cases[] = {
      {dir_.path() + "/missing/report.json", true, os_error_text(ENOENT)},
      {dir_.path() + "/dir", true, os_error_text(EISDIR)},
      {dir_.path() + std::string("/r\0.json", 8), true, std::string(out_file::kNulInPath)},
      {"/dev/full", false, os_error_text(ENOSPC)},
  };
  for (const Case& c : cases) {
    log::testing::Capture capture;
    write_json_report(buffer_, {}, c.path, 0);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << c.path;
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].target, kTarget);
    EXPECT_EQ(events[0].field("error"), c.error);
    if (c.at_create) {
      EXPECT_EQ(events[0].message, "failed to create report file");
      EXPECT_EQ(events[0].field("path"), c.path);
    } else {
      EXPECT_EQ(events[0].message, "failed to write JSON report");
      EXPECT_FALSE(events[0].field("path").has_value());
    }
  }
  // Missing parent directories are not created, and a path with a NUL is refused whole rather than
  // cut: a system call would have read it as "/r".
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/missing"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/r"));
}

// --- through the manager --------------------------------------------------------------------

TEST(ManagerReports, WriteUnderTheLockWithTheWorkerCores) {
  korva::test_util::TempDir dir;
  TimeBufferManager manager = TimeBufferManager::new_async(2, 1, true);
  manager.start_slot_processing(0);
  manager.add_task_time(0, "a", 4, std::chrono::microseconds(10));
  manager.add_task_time(0, "a", 4, std::chrono::microseconds(10));
  ASSERT_TRUE(manager.finish_slot_processing(0).has_value());  // everything sent is applied

  const std::string report = dir.path() + "/report.json";
  const std::string stats = dir.path() + "/timing.txt";
  log::testing::Capture capture;
  // Core 7 never ran a task. The two entries expected below come from the set passed here, since
  // going by the numbers met would give five, for 0 to 4.
  manager.write_json_report({{"a", {}}}, report, 0, std::vector<std::uint64_t>{4, 7});
  manager.print_stats("timing.txt", stats, 0);
  // Filters by message, so whatever the statistics call may log does not disturb the count.
  EXPECT_THAT(capture.with_message("report written"), ::testing::SizeIs(1));

  const json doc = json::parse(korva::test_util::read_file(report));
  EXPECT_EQ(doc.at("resource_utilization").at("worker_busy_pct").size(), 2u);
  EXPECT_EQ(doc.at("per_node").at(0).at("invocations"), 2u);
  // Taken after both writing calls have returned, because the report is made under this same lock.
  // The statistics text is then rebuilt from the locked store and compared with the file.
  auto locked = manager.lock_buffer();
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(korva::test_util::read_file(stats), stats_text::build(**locked, "timing.txt", 0));
}

TEST(ManagerReports, ABrokenLockWritesNothing) {
  korva::test_util::TempDir dir;
  TimeBufferManager manager = TimeBufferManager::new_async(2, 1, false);
  ::testing::internal::CaptureStderr();
  // Slot 9 does not exist in a store of two slots. The sample makes the controller fail, and from
  // then on the buffer lock is reported as not available. Its error output is captured to keep the
  // test log readable.
  manager.add_task_time(9, "out of range", 0, std::chrono::nanoseconds(1));
  (void)manager.finish_slot_processing(0);  // returns once the controller has failed
  ::testing::internal::GetCapturedStderr();
  const std::string report = dir.path() + "/report.json";
  const std::string stats = dir.path() + "/timing.txt";
  // Begins after the failure, so the two events counted are one per writing call, in call order.
  log::testing::Capture capture;
  manager.write_json_report({}, report, 0);
  manager.print_stats("timing.txt", stats, 0);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  const char* messages[] = {"failed to write JSON report", "failed to print stats"};
  for (std::size_t i = 0; i < 2; ++i) {
    // A lock that cannot be had is a warning, while a failed write logs the same report message as
    // an error; the level tells the two apart.
    EXPECT_EQ(events[i].level, log::Level::Warn);
    // Spelled out instead of using `kTarget`, which pins the name that log filters match on.
    EXPECT_EQ(events[i].target, "korva_core::time_buffer");
    EXPECT_EQ(events[i].message, messages[i]);
    EXPECT_EQ(events[i].field("error"), "Failed to acquire lock on time buffer");
  }
  EXPECT_FALSE(std::filesystem::exists(report));
  EXPECT_FALSE(std::filesystem::exists(stats));
}

}  // namespace
}  // namespace korva::time_buffer::report
