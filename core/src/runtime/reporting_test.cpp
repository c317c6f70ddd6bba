/*
 * Checks the edge list built from small graphs, the JSON report with timing off and on, and the
 * debug line about task recording. The edge tests build a graph directly, while the others share a
 * compiled graph of A followed by B inside a test runtime. Telemetry is off in that runtime until
 * a test installs a timing manager or a recorder, so each test covers the disabled case or
 * switches on just what it needs.
 */
#include "runtime/reporting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph_test_util.hpp"
#include "runtime/shared_data_test_util.hpp"
#include "scheduler/async_recorder.hpp"
#include "support/log.hpp"
#include "support/process_test_util.hpp"
#include "time_buffer/manager.hpp"

namespace korva::reporting {
namespace {

using runtime::testing::compile_nodes;
using runtime::testing::make_test_state;
using runtime::testing::node;
using runtime::testing::TestState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// A node's id is its position in the list, whatever id it came with, so `res(0)` in the tests
// makes a node depend on the first one listed.
graph::Graph graph_of(std::vector<graph_struct::Node> nodes) {
  graph::Graph g;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].id = static_cast<std::uint16_t>(i);
    g.add_node(std::move(nodes[i]));
  }
  return g;
}

TEST(GraphEdges, OneEntryPerNodeWithItsSuccessorsInListOrder) {
  using graph_test_util::res;
  // C depends on both A and B and so has to appear in both successor lists, after B in A's list.
  const graph::Graph g =
      graph_of({node("A", 1), node("B", 1, {res(0)}), node("C", 1, {res(0), res(1)})});
  EXPECT_THAT(graph_edges(g), ElementsAre(Pair("A", ElementsAre("B", "C")),
                                          Pair("B", ElementsAre("C")), Pair("C", IsEmpty())));
  EXPECT_THAT(graph_edges(graph::Graph{}), IsEmpty());
}

TEST(GraphEdges, PostNodesAreNotListed) {
  using graph_test_util::res;
  graph::Graph g = graph_of({node("A", 1)});
  graph_struct::Node post = node("P", 1, {res(0)});
  // P has the same id as A and depends on it, yet A's successor list must stay empty and P must
  // get no entry.
  post.id = 0;
  g.add_post_node(std::move(post));
  EXPECT_THAT(graph_edges(g), ElementsAre(Pair("A", IsEmpty())));
}

TestState small_state() {
  using graph_test_util::res;
  runtime::RuntimeSettings settings;
  settings.slots = 2;
  settings.system_threads = 1;
  return make_test_state(compile_nodes({node("A", 1), node("B", 1, {res(0)})}), settings);
}

TEST(WriteJsonReport, TimingOffWritesNothingAndSaysNothing) {
  test_util::TempDir dir;
  TestState s = small_state();
  const std::string path = dir.path() + "/report.json";
  // Capturing starts after the state is built, so the empty event list speaks for the report call
  // alone.
  log::testing::Capture capture;
  write_json_report(s.rt, path, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THAT(capture.events(), IsEmpty());
}

TEST(WriteJsonReport, HandsTheGraphToTheTimingManager) {
  test_util::TempDir dir;
  TestState s = small_state();
  auto timing = std::make_shared<time_buffer::TimeBufferManager>(
      time_buffer::TimeBufferManager::new_async(3, 1, false));
  timing->start_slot_processing(0);
  timing->add_task_time(0, "A", 0, std::chrono::microseconds(30));
  timing->add_task_time(0, "B", 0, std::chrono::microseconds(20));
  // The slot is started, given both task times and finished before the report is requested; a
  // finish without a result stops the test here.
  ASSERT_TRUE(timing->finish_slot_processing(0).has_value());
  s.rt->telemetry.timing = timing;

  const std::string path = dir.path() + "/report.json";
  write_json_report(s.rt, path, 0);
  const nlohmann::json doc = nlohmann::json::parse(test_util::read_file(path));
  // The path runs A -> B only when the report was given the edge between them.
  EXPECT_EQ(doc.at("critical_path").at("length_nodes"), 2u);
  EXPECT_THAT(doc.at("critical_path").at("nodes_sample").get<std::vector<std::string>>(),
              ElementsAre("A", "B"));
}

TEST(WriteRuntimeRecord, SaysWhetherTheRuntimeRecords) {
  TestState s = small_state();
  {
    // The inner scope ends this capture before the recorder is installed and a second capture
    // begins.
    log::testing::Capture capture;
    write_runtime_record(s.rt);
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].level, log::Level::Debug);
    EXPECT_EQ(capture.events()[0].target, kTarget);
    EXPECT_EQ(capture.events()[0].message, "recorder not enabled");
  }
  s.rt->telemetry.recorder = async_recorder::AsyncRecorder::create(1, 1);
  log::testing::Capture capture;
  write_runtime_record(s.rt);
  EXPECT_THAT(capture.with_message("async_recorder records already written via scheduler"),
              ::testing::SizeIs(1));
}

}  // namespace
}  // namespace korva::reporting
