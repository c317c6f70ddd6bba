/*
 * Checks what a Graph derives while nodes are added one at a time: successor lists, initial nodes,
 * conditional nodes with their condition indexes, and the text it prints. Small helpers build
 * arguments and nodes, and chain_of turns predecessor lists into a whole graph, so a table row can
 * hold an input next to its expected lists. Nodes go in with ids counting up from 0, because
 * add_node treats a different id as fatal. Post nodes have a count of their own and must leave the
 * derived lists alone.
 */
#include "graph/graph.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "support/fatal.hpp"
#include "support/log.hpp"

namespace korva::graph {
namespace {

using graph_struct::Arg;
using graph_struct::ConditionOp;
using graph_struct::PredecessorRef;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The predecessor record is what ties the argument to node `pred`; the Res value alone does not.
// The condition, when asked for, compares with i32 1 by Eq.
Arg pred_arg(std::uint16_t pred, bool conditional = false) {
  Arg arg;
  arg.value = CmTypes::make_res(pred);
  arg.predecessor = PredecessorRef{pred, {0}, std::nullopt};
  if (conditional) arg.condition.emplace(ConditionOp::Eq, CmTypes::make_i32(1));
  return arg;
}

Arg const_arg(CmTypes value, bool conditional = false) {
  Arg arg;
  arg.value = std::move(value);
  if (conditional) arg.condition.emplace(ConditionOp::Gt, CmTypes::make_i32(0));
  return arg;
}

Node make_node(std::uint16_t id, std::string name, std::vector<Arg> args,
               std::uint64_t factor = 1) {
  Node node;
  node.id = id;
  node.name = std::move(name);
  node.args = std::move(args);
  node.factor = factor;
  node.function = "noop";
  return node;
}

// Nodes by their predecessor lists: node i names the predecessors preds[i].
Graph chain_of(std::initializer_list<std::initializer_list<std::uint16_t>> preds) {
  Graph graph;
  std::uint16_t id = 0;
  // `id` follows the position in `preds`, which meets add_node's rule that an id equals the number
  // of nodes already added. For example {{}, {0}} gives n0 without arguments and n1 reading node
  // 0.
  for (const auto& list : preds) {
    std::vector<Arg> args;
    for (std::uint16_t p : list) args.push_back(pred_arg(p));
    graph.add_node(make_node(id, "n" + std::to_string(id), std::move(args)));
    ++id;
  }
  return graph;
}

std::string read_file(const std::string& path) {
  // Binary mode keeps line endings as stored, since callers compare the text byte for byte.
  std::ifstream in(path, std::ios::binary);
  // EXPECT does not stop the test: a file that fails to open is recorded here, and the function
  // then returns an empty string.
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(GraphStructure, SuccessorListsAndInitialNodes) {
  struct Case {
    const char* what;
    Graph graph;
    std::vector<std::vector<std::uint16_t>> successors;
    std::vector<std::uint16_t> initial;
  };
  // Worked through for the fifth row: node 2 names {0, 1}, node 3 names {1, 0} and node 4 names
  // {1}, so node 0 gets {2, 3} and node 1 gets {2, 3, 4}, whatever order a node lists its
  // predecessors in. In the last row only node 1 is named, so node 0 still needs an empty list to
  // keep the outer index equal to the node id.
  Case cases[] = {
      {"empty", Graph{}, {}, {}},
      {"two readers of node 0: only node 0 has a list", chain_of({{}, {0}, {0}}), {{1, 2}}, {0}},
      {"a chain", chain_of({{}, {0}, {1}}), {{1}, {2}}, {0}},
      {"one node names its predecessor twice", chain_of({{}, {0, 0}}), {{1}}, {0}},
      {"lists hold successors in increasing id order",
       chain_of({{}, {}, {0, 1}, {1, 0}, {1}}),
       {{2, 3}, {2, 3, 4}},
       {0, 1}},
      {"the outer list ends at the highest predecessor named",
       chain_of({{}, {}, {}, {1}}),
       {{}, {3}},
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.graph.successors(), c.successors);
    EXPECT_EQ(c.graph.initial_nodes(), c.initial);
  }
}

TEST(GraphStructure, InitialNodesIgnoreConstantsAndTheSourceNode) {
  Graph graph;
  // Node 0 has no arguments, which would make an ordinary node initial; as the source it must stay
  // out of the list.
  Node source = make_node(0, "$network", {}, 16);
  source.function.clear();
  graph.add_node(std::move(source));
  // Res and Dep constants without a predecessor record are not predecessor arguments.
  graph.add_node(
      make_node(1, "consts", {const_arg(CmTypes::make_res(0)), const_arg(CmTypes::make_dep(0))}));
  graph.add_node(make_node(2, "reader", {pred_arg(0)}, 16));
  EXPECT_THAT(graph.initial_nodes(), ElementsAre(1));
  // Counting the Res constant of node 1 as a read of node 0 would turn this list into {1, 2}.
  EXPECT_EQ(graph.successors(), (std::vector<std::vector<std::uint16_t>>{{2}}));
}

TEST(GraphStructure, InitialNodeTraceNamesNodeIdAndFactor) {
  // The capture has to exist before the first add_node, because the event is raised while nodes
  // are added and no later call here asks for the initial nodes.
  log::testing::Capture capture;
  Graph graph;
  graph.add_node(make_node(0, "$network", {}, 8));
  graph.add_node(make_node(1, "src", {const_arg(CmTypes::make_i32(1))}, 4));
  graph.add_node(make_node(2, "next", {pred_arg(1)}));
  const auto events = capture.events();
  // Three nodes give one event: node 0 is the source and node 2 names a predecessor. Node 0 keeps
  // the function "noop" here, so leaving it out cannot depend on an empty function. ASSERT guards
  // the events[0] reads below.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, "korva_core::debug");
  EXPECT_EQ(events[0].message, "Adding initial node: src with id 1 and factor 4");
}

TEST(GraphStructure, ConditionalNodesAndConditionIndexes) {
  Graph graph;
  graph.add_node(make_node(0, "src", {}));
  // Its only predecessor argument is conditional: not initial, conditional.
  graph.add_node(make_node(1, "cond_pred", {pred_arg(0, true)}));
  // Node condition only: conditional, but without a list.
  Node with_node_condition = make_node(2, "node_cond", {pred_arg(0)});
  with_node_condition.condition =
      graph_struct::NodeCondition{ConditionOp::Eq, CmTypes::make_bool(true), "noop", {}};
  graph.add_node(std::move(with_node_condition));
  // Third and fifth arguments carry conditions.
  graph.add_node(make_node(
      3, "third_fifth",
      {const_arg(CmTypes::make_i32(0)), pred_arg(1), const_arg(CmTypes::make_i32(2), true),
       pred_arg(2), const_arg(CmTypes::make_i32(4), true)}));
  // Conditions of loop arguments make no node conditional.
  Node loop_only = make_node(4, "loop_only", {pred_arg(3)});
  loop_only.loop_args = std::vector<Arg>{const_arg(CmTypes::make_i32(0), true)};
  graph.add_node(std::move(loop_only));

  EXPECT_THAT(graph.initial_nodes(), ElementsAre(0));
  EXPECT_THAT(graph.conditional_nodes(), UnorderedElementsAre(1, 2, 3));
  const auto indexes = graph.get_condition_indexes();
  // Indexes count from zero over all arguments of a node, constants included, so node 3 gives {2,
  // 4}. Node 2 is in the set but adds no list, so a position in this result is not a position in
  // the set.
  EXPECT_THAT(indexes, UnorderedElementsAre(ElementsAre(0), ElementsAre(2, 4)));

  // The lists follow the set's iteration order, which does not change while the set does not.
  std::vector<std::vector<std::uint64_t>> in_set_order;
  // The expected order is rebuilt by walking the set itself; a literal order would tie the test to
  // how the set happens to iterate.
  for (std::uint16_t id : graph.conditional_nodes()) {
    if (id == 1) in_set_order.push_back({0});
    if (id == 3) in_set_order.push_back({2, 4});
  }
  EXPECT_EQ(indexes, in_set_order);
  EXPECT_EQ(graph.get_condition_indexes(), indexes);
}

TEST(GraphStructure, PostNodesTakeNoPartInTheDerivedLists) {
  Graph graph = chain_of({{}, {0}});
  EXPECT_FALSE(graph.post_nodes().has_value());
  // Both post nodes would show up if they were counted: the first would make id 0 conditional and
  // give node 1 a successor, the second has no arguments and would be initial.
  graph.add_post_node(make_node(0, "report", {pred_arg(1, true)}));
  graph.add_post_node(make_node(1, "again", {}));
  ASSERT_TRUE(graph.post_nodes().has_value());
  EXPECT_EQ(graph.post_nodes()->size(), 2u);
  EXPECT_THAT(graph.initial_nodes(), ElementsAre(0));
  EXPECT_EQ(graph.successors(), (std::vector<std::vector<std::uint16_t>>{{1}}));
  EXPECT_THAT(graph.conditional_nodes(), IsEmpty());
}

TEST(GraphStructure, WrongIdsAreFatal) {
  struct Case {
    const char* what;
    void (*add)(Graph&);
    const char* message;
  };
  const Case cases[] = {
      {"node id beyond the count", [](Graph& g) { g.add_node(make_node(2, "x", {})); },
       "assertion failed: node id 2 must equal the number of nodes already added (1)"},
      {"node id below the count", [](Graph& g) { g.add_node(make_node(0, "x", {})); },
       "assertion failed: node id 0 must equal the number of nodes already added (1)"},
      {"first post node not 0", [](Graph& g) { g.add_post_node(make_node(1, "p", {})); },
       "assertion failed: the first post node's id must be 0 (got 1)"},
      {"later post node not the count",
       [](Graph& g) {
         // This first call is valid and brings the post node count to 1, so the repeated id 0 in
         // the second call is the one that fails.
         g.add_post_node(make_node(0, "p", {}));
         g.add_post_node(make_node(0, "q", {}));
       },
       "assertion failed: post node id 0 must equal the number of post nodes already added (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh graph with one node, so the next valid node id is 1 and the
    // counts quoted in the messages hold.
    Graph graph = chain_of({{}});
    try {
      c.add(graph);
      // Reached only if the call returns; without it a missing check would let the case pass
      // silently.
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(GraphStructure, NetworkConfigIsACopy) {
  GraphNetworkConfig config;
  config.address = "127.0.0.1";
  config.stream_packets = 8;
  config.index_args.push_back(const_arg(CmTypes::make_string("shared payload")));
  Graph graph;
  graph.set_network_config(config);
  // Changing the caller's object after the call would show through below if the graph had kept a
  // reference to it.
  config.address = "changed";
  ASSERT_NE(graph.network_config(), nullptr);
  EXPECT_EQ(graph.network_config()->address, "127.0.0.1");
  EXPECT_EQ(graph.network_config()->stream_packets, 8u);
  ASSERT_EQ(graph.network_config()->index_args.size(), 1u);
  EXPECT_EQ(graph.network_config()->index_args[0].value, CmTypes::make_string("shared payload"));

  // Keeping the first record alive across the second set_network_config makes the pointer
  // comparison meaningful: a different pointer means a new record, not an edit of the old one.
  const auto first = graph.network_config();
  graph.set_network_config(config);
  EXPECT_NE(graph.network_config(), first);
  EXPECT_EQ(graph.network_config()->address, "changed");
  EXPECT_EQ(first->address, "127.0.0.1");  // the earlier holder keeps its record
}

TEST(PrintGraph, WorkedExampleMatchesTheGoldenText) {
  Graph graph;
  graph.add_node(make_node(0, "$network", {}, 16));
  graph.add_node(make_node(1, "decode", {pred_arg(0)}, 16));
  graph.add_node(make_node(2, "sum", {pred_arg(1)}, 1));
  const std::string golden =
      read_file(std::string(KORVA_TEST_DATA_DIR) + "/src/graph/graph_print_worked_example.golden");
  EXPECT_EQ(graph.graph_text(), golden);

  ::testing::internal::CaptureStdout();
  graph.print_graph();
  // print_graph must write exactly the bytes of graph_text(), with no extra line at the end.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), golden);
}

TEST(PrintGraph, Texts) {
  struct Case {
    const char* what;
    Graph graph;
    std::string text;
  };
  Graph with_post = chain_of({{}, {0}, {0}});
  // The post node reads node 2 and has factor 3: its own line must show (3), while Successors
  // stays [[1, 2]] with no list for node 2.
  with_post.add_post_node(make_node(0, "report", {pred_arg(2)}, 3));
  Graph quoted;
  // In the expected text each quote, the backslash and the newline become two-character escapes,
  // which keeps the node on one line. Factor 0 is printed as it is.
  quoted.add_node(make_node(0, "say \"hi\"\\\n", {}, 0));
  Case cases[] = {
      {"empty graph", Graph{}, "Graph:\nNo post nodes.\nInitial Nodes: []\nSuccessors: []\n"},
      {"post nodes", std::move(with_post),
       "Graph:\n  0: \"n0\" (1)\n  1: \"n1\" (1)\n  2: \"n2\" (1)\nPost Nodes:\n  0: \"report\" "
       "(3)\nInitial Nodes: [0]\nSuccessors: [[1, 2]]\n"},
      {"quotes, backslashes and control characters are escaped", std::move(quoted),
       "Graph:\n  0: \"say \\\"hi\\\"\\\\\\n\" (0)\nNo post nodes.\nInitial Nodes: [0]\n"
       "Successors: []\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.graph.graph_text(), c.text);
  }
}

}  // namespace
}  // namespace korva::graph
