// The workflow graph's structure: nodes and connections with their
// invariants, the cycle check, the execution order and its cache.
#include "workflow/graph.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "vurozivoze/core/errors.hpp"
#include "workflow/flow_nodes.hpp"

namespace vz {
namespace {

using testing::conn;
using testing::flow;
using testing::typed_flow;

// Hands back an empty graph by value, so each caller owns its own copy and no nodes, cache or
// timestamps carry over between tests.
WorkflowGraph plain_graph(std::string id = "wf") {
  WorkflowMetadata metadata;
  metadata.name = "test";
  return WorkflowGraph(std::move(id), metadata);
}

// The graph's connections as "A->B[output:dataset]" texts.
std::vector<std::string> connection_texts(const WorkflowGraph& g) {
  std::vector<std::string> out;
  // The texts keep the order of g.connections(), so a comparison with an expected vector checks
  // the order of the connections as well as their content.
  for (const auto& c : g.connections())
    out.push_back(c.source_node_id + "->" + c.target_node_id + "[" + c.source_output_key + ":" +
                  c.target_input_key + "]");
  return out;
}

// A node's inputs as "key: source.output, ..." texts.
std::vector<std::string> input_texts(const WorkflowNode& node) {
  std::vector<std::string> out;
  // A key whose entry list is empty would still print as "key:", so the comparisons below also
  // show that a key is dropped once its last source goes.
  for (const auto& [key, entries] : node.inputs) {
    std::string text = key + ":";
    for (const auto& e : entries) text += " " + e.source_node_id + "." + e.output_key;
    out.push_back(text);
  }
  return out;
}

// Runs fn and gives back the message of the InvalidArgument it throws. Other exception types pass
// through and fail the test, and a call that doesn't throw gives a marker text that matches none
// of the expected messages.
template <class Fn>
std::string failure_of(Fn&& fn) {
  try {
    fn();
  } catch (const InvalidArgument& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(WorkflowRecords, MetadataAndConnectionWriteTheirFieldsInOrder) {
  WorkflowMetadata metadata;
  metadata.name = "Wing";
  // Two separate clock readings could differ, so this holds only if a fresh record gives both
  // fields the same moment.
  EXPECT_EQ(metadata.created_at, metadata.updated_at);
  // Boost.JSON objects iterate in insertion order, so the parsed keys come out in the order they
  // were written.
  const auto json = boost::json::parse(record_to_json(metadata)).as_object();
  std::vector<std::string> keys;
  for (const auto& m : json) keys.emplace_back(m.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "description", "created_at", "updated_at", "tags"}));
  EXPECT_TRUE(json.at("description").is_null());
  EXPECT_EQ(json.at("created_at").as_string(), format_timestamp(metadata.created_at));

  // Only the two node ids are given; the output and input keys must come from the record's
  // defaults.
  const auto c = record_from_json<NodeConnection>(
      boost::json::parse(R"({"source_node_id": "a", "target_node_id": "b"})"));
  // The record lists its output key before its input key, while conn() takes the input first.
  // Swapping them here would still compile, as all four fields are strings.
  EXPECT_EQ(c, (NodeConnection{"a", "b", "output", "dataset"}));
  EXPECT_EQ(record_to_json(c),
            R"({"source_node_id":"a","target_node_id":"b","source_output_key":"output",)"
            R"("target_input_key":"dataset"})");
  // Unlike the two keys, target_node_id has no default to fall back on, so leaving it out is an
  // error.
  EXPECT_THROW(record_from_json<NodeConnection>(boost::json::parse(R"({"source_node_id": "a"})")),
               ValidationError);
  EXPECT_EQ(enum_to_string(WorkflowStatus::PAUSED), "paused");
  EXPECT_EQ(plain_graph().status, WorkflowStatus::PENDING);
}

// One graph and its expected order. Nodes and connections are added in the order listed, which
// matters because that order decides between nodes that are ready together.
struct OrderCase {
  const char* name;
  std::vector<std::string> nodes;
  std::vector<NodeConnection> connections;
  std::vector<std::string> expected;
};

TEST(ExecutionOrder, KahnWithInsertionOrderTieBreaks) {
  // Nodes with no incoming connection start in node order, and a node joins the end once its last
  // incoming connection is used up. With X, Y, Z and Z->X, Y and Z start, then Z frees X: Y, Z, X.
  // In "shared targets" A frees nothing, as C still waits for B and D for C. Where A feeds B
  // twice, B must be released by both connections, not by the first one.
  const std::vector<OrderCase> cases{
      {"empty graph", {}, {}, {}},
      {"only node order", {"X", "Y", "Z"}, {conn("Z", "X")}, {"Y", "Z", "X"}},
      {"shared targets",
       {"A", "B", "C", "D"},
       {conn("A", "C"), conn("B", "C"), conn("C", "D"), conn("A", "D", "extra")},
       {"A", "B", "C", "D"}},
      {"two connections between the same nodes count twice",
       {"B", "A"},
       {conn("A", "B"), conn("A", "B", "extra", "other")},
       {"A", "B"}},
      {"targets freed by one node follow connection order",
       {"A", "B", "C"},
       {conn("A", "C"), conn("A", "B")},
       {"A", "C", "B"}},
      {"initial nodes before later ones",
       {"C", "A", "B"},
       {conn("A", "B"), conn("C", "B", "extra")},
       {"C", "A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = plain_graph();
    for (const auto& id : c.nodes) g.add_node(flow(id));
    // Nodes made by flow() declare no input ports, so the connections go in with validation off.
    for (const auto& connection : c.connections) g.add_connection(connection, false);
    EXPECT_TRUE(g.validate_dag());
    EXPECT_EQ(g.get_execution_order(), c.expected);
  }
}

TEST(ExecutionOrder, CycleIsAcceptedThenRefusedUntilBroken) {
  auto g = plain_graph();
  for (const char* id : {"A", "B", "C"}) g.add_node(typed_flow(id));
  g.add_connection(conn("A", "B"));
  g.add_connection(conn("B", "C"));
  const auto closing = g.add_connection(conn("C", "A"));  // accepted: no cycle check here
  ASSERT_TRUE(closing.has_value());
  EXPECT_TRUE(closing->is_valid);

  EXPECT_FALSE(g.validate_dag());
  EXPECT_EQ(failure_of([&] { g.get_execution_order(); }),
            "Workflow contains cycles and cannot be executed");
  // The failed attempt must not leave a partial order in the cache.
  EXPECT_FALSE(g.execution_order().has_value());

  // The output and input keys are left out, so they default to "output" and "dataset", the same
  // pair conn("C", "A") used.
  EXPECT_TRUE(g.remove_connection("C", "A"));
  EXPECT_TRUE(g.validate_dag());
  EXPECT_EQ(g.get_execution_order(), (std::vector<std::string>{"A", "B", "C"}));

  // A node feeding itself (only possible without validation) is a cycle too.
  g.add_connection(conn("B", "B", "extra"), false);
  EXPECT_FALSE(g.validate_dag());
}

TEST(ExecutionOrder, CachedUntilAStructuralChange) {
  auto g = plain_graph();
  g.add_node(typed_flow("A"));
  g.add_node(typed_flow("B"));
  g.add_connection(conn("A", "B"));
  // execution_order() only looks at the cache, while get_execution_order() computes the order and
  // fills it. Adding nodes and connections alone leaves the cache empty.
  EXPECT_FALSE(g.execution_order().has_value());
  const auto order = g.get_execution_order();
  ASSERT_TRUE(g.execution_order().has_value());
  EXPECT_EQ(*g.execution_order(), order);

  // Refused changes and lookups that miss keep the cache.
  EXPECT_THROW(g.add_node(typed_flow("A")), InvalidArgument);
  EXPECT_THROW(g.add_connection(conn("A", "B")), InvalidArgument);
  EXPECT_FALSE(g.remove_node("nope"));
  EXPECT_FALSE(g.remove_connection("B", "A"));
  EXPECT_TRUE(g.execution_order().has_value());

  // Every structural change clears it and moves updated_at.
  const std::vector<std::pair<const char*, std::function<void()>>> changes{
      {"add_node", [&] { g.add_node(typed_flow("C")); }},
      {"add_connection", [&] { g.add_connection(conn("B", "C")); }},
      {"remove_connection", [&] { g.remove_connection("B", "C"); }},
      {"remove_node", [&] { g.remove_node("C"); }},
  };
  // The changes run in turn on one graph, so their order matters: C must exist before B->C can be
  // made, and that connection must exist before it can be removed. After the last one the graph is
  // back to A->B.
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Fills the cache again, since the previous change cleared it; without this the check after
    // change() would pass whatever the change did.
    g.get_execution_order();
    const Timestamp before = g.metadata.updated_at;
    // The comparison below is strict, so the clock has to move on between the two readings.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    change();
    EXPECT_FALSE(g.execution_order().has_value());
    EXPECT_GT(g.metadata.updated_at, before);
  }
}

// A walk that recursed once per node would go 100000 calls deep here and could exhaust the stack.
// The order, the cycle check and both dependency lookups are each run over the full chain.
TEST(ExecutionOrder, LongChainNeedsNoDeepStack) {
  constexpr int kNodes = 100000;
  auto g = plain_graph();
  std::vector<std::string> ids;
  for (int i = 0; i < kNodes; ++i) {
    ids.push_back("n" + std::to_string(i));
    g.add_node(flow(ids.back()));
  }
  // Added in reverse, so that node order alone would give the wrong answer.
  for (int i = kNodes - 1; i > 0; --i) g.add_connection(conn(ids[i - 1], ids[i]), false);
  EXPECT_TRUE(g.validate_dag());
  EXPECT_EQ(g.get_execution_order(), ids);
  // The last node depends on the 99999 before it, and the first has as many dependents; neither
  // counts itself while the chain is open.
  EXPECT_EQ(g.get_dependencies(ids.back()).size(), static_cast<std::size_t>(kNodes - 1));
  EXPECT_EQ(g.get_dependents(ids.front()).size(), static_cast<std::size_t>(kNodes - 1));

  g.add_connection(conn(ids.back(), ids.front(), "extra"), false);
  EXPECT_FALSE(g.validate_dag());
  EXPECT_THROW(g.get_execution_order(), InvalidArgument);
  // Closing the chain into a ring lets a node reach itself, so the count is now the full 100000
  // instead of 99999. The lookup must still end, although the order is refused.
  EXPECT_EQ(g.get_dependencies(ids[5]).size(), static_cast<std::size_t>(kNodes));
}

TEST(Nodes, AddingSetsTheWorkflowAndRefusesAPresentId) {
  auto g = plain_graph("wf-7");
  auto first = typed_flow("A");
  g.add_node(first);
  EXPECT_EQ(first->workflow_id, "wf-7");
  auto second = typed_flow("A");
  // The refusal has to come before the node is touched: below, the second node still has no
  // workflow id and the graph still holds the first object.
  EXPECT_EQ(failure_of([&] { g.add_node(second); }), "Node with ID 'A' already exists");
  EXPECT_EQ(g.get_node("A"), first);
  EXPECT_EQ(g.nodes().size(), 1u);
  EXPECT_FALSE(second->workflow_id.has_value());
  EXPECT_EQ(g.get_node("B"), nullptr);
}

TEST(Nodes, RemovingUnhooksItsConnectionsAndKeepsOtherSourcesInOrder) {
  auto g = plain_graph();
  for (const char* id : {"A", "B", "T", "U"}) g.add_node(typed_flow(id));
  g.add_connection(conn("B", "T", "items"));
  g.add_connection(conn("A", "T", "items"));
  g.add_connection(conn("A", "T", "items", "other"));
  g.add_connection(conn("A", "T", "dataset"));
  g.add_connection(conn("T", "U"));
  g.add_connection(conn("B", "U", "extra"));
  // A marker on the target, to show that unhooking its inputs leaves the node's other state as it
  // was.
  g.get_node("T")->error_message = "left alone";

  EXPECT_TRUE(g.remove_node("A"));
  EXPECT_FALSE(g.remove_node("A"));
  // T had three sources on "items" and one on "dataset". Removing A takes two from the list and
  // the only one from "dataset", so that key disappears and B's entry stays.
  EXPECT_EQ(input_texts(*g.get_node("T")), (std::vector<std::string>{"items: B.output"}));
  EXPECT_EQ(connection_texts(g),
            (std::vector<std::string>{"B->T[output:items]", "T->U[output:dataset]",
                                      "B->U[output:extra]"}));
  EXPECT_EQ(g.get_node("T")->error_message, "left alone");

  // Removing a target drops the connections into it.
  EXPECT_TRUE(g.remove_node("U"));
  EXPECT_EQ(connection_texts(g), (std::vector<std::string>{"B->T[output:items]"}));
  EXPECT_EQ(g.nodes().keys(), (std::vector<std::string>{"B", "T"}));
}

TEST(Connections, AddMirrorsTheTargetInputsAndReturnsTheValidation) {
  auto g = plain_graph();
  g.add_node(typed_flow("A"));
  g.add_node(typed_flow("B"));
  g.add_node(typed_flow("F", {{"x", PortType::float_()}}));

  const auto result = g.add_connection(conn("A", "B", "items"));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->is_valid);
  g.add_connection(conn("A", "B", "items", "other"));
  // A list input takes several sources, even two outputs of the same node, and keeps them in the
  // order they were connected.
  EXPECT_EQ(input_texts(*g.get_node("B")), (std::vector<std::string>{"items: A.output A.other"}));

  // An int feeding a float is allowed with an informational remark.
  const auto converted = g.add_connection(conn("A", "F", "x"));
  ASSERT_TRUE(converted.has_value());
  EXPECT_TRUE(converted->is_valid);
  ASSERT_EQ(converted->issues.size(), 1u);
  EXPECT_EQ(converted->issues[0].severity, ValidationSeverity::INFO);

  // Without validation the type rules are skipped and nothing is returned.
  EXPECT_FALSE(g.add_connection(conn("B", "A", "no_such_port"), false).has_value());
  // Skipping validation skips only the port rules: the undeclared key is still written into the
  // target's inputs.
  EXPECT_EQ(input_texts(*g.get_node("A")), (std::vector<std::string>{"no_such_port: B.output"}));
}

TEST(Connections, RefusalsLeaveTheGraphUnchanged) {
  struct Case {
    const char* name;
    NodeConnection connection;
    bool validate;
    std::string message;
  };
  // The cases also fix the order of the checks. The source is looked up before the target, so with
  // both unknown only 'X' is named, and missing nodes and duplicates are refused even with
  // validation off. Several validation errors are joined with "; ", the source's first.
  const std::vector<Case> cases{
      {"unknown source", conn("X", "B"), true, "Source node 'X' not found"},
      {"unknown target", conn("A", "X"), false, "Target node 'X' not found"},
      {"both unknown", conn("X", "Y"), true, "Source node 'X' not found"},
      {"duplicate", conn("A", "B"), true, "Connection already exists"},
      {"duplicate without validation", conn("A", "B"), false, "Connection already exists"},
      {"validation errors joined", conn("A", "B", "nope", "none"), true,
       "Connection validation failed: Source node does not have output key 'none'; Target node "
       "does not require input key 'nope'"},
      {"second source on a single input", conn("C", "B"), true,
       "Connection validation failed: Target input 'dataset' is already connected and does not "
       "accept multiple connections. It is connected to node 'A'"},
      {"self connection", conn("A", "A"), true,
       "Connection validation failed: Cannot connect a node to itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = plain_graph();
    for (const char* id : {"A", "B", "C"}) g.add_node(typed_flow(id));
    g.add_connection(conn("A", "B"));
    // Fills the cache so that the check after the refusal can tell a kept order from one that was
    // never computed.
    g.get_execution_order();
    const Timestamp updated = g.metadata.updated_at;
    EXPECT_EQ(failure_of([&] { g.add_connection(c.connection, c.validate); }), c.message);
    EXPECT_EQ(connection_texts(g), (std::vector<std::string>{"A->B[output:dataset]"}));
    EXPECT_EQ(input_texts(*g.get_node("B")), (std::vector<std::string>{"dataset: A.output"}));
    EXPECT_TRUE(g.execution_order().has_value());
    EXPECT_EQ(g.metadata.updated_at, updated);
  }
}

TEST(Connections, TargetRefusingTheInputPassesItsFailureOn) {
  auto g = plain_graph();
  g.add_node(typed_flow("A"));
  auto b = typed_flow("B");
  // The node knows this input but the graph's own connection list doesn't, so the graph finds no
  // duplicate and the refusal comes from the node itself.
  b->add_input("dataset", "A", "output");  // recorded before the node joined the graph
  g.add_node(b);
  EXPECT_EQ(failure_of([&] { g.add_connection(conn("A", "B"), false); }),
            "Connection from node 'A' output 'output' to input 'dataset' already exists");
  // The connection must not stay in the graph's list when the target throws, or the two records
  // would disagree.
  EXPECT_TRUE(g.connections().empty());
}

TEST(Connections, RemoveMatchesAllFourFieldsWithDefaultKeys) {
  auto g = plain_graph();
  for (const char* id : {"A", "B"}) g.add_node(typed_flow(id));
  g.add_connection(conn("A", "B", "extra", "other"));
  g.add_connection(conn("A", "B", "items"));
  g.add_connection(conn("A", "B"));

  EXPECT_TRUE(g.remove_connection("A", "B"));  // "output" -> "dataset" only
  EXPECT_FALSE(g.remove_connection("A", "B"));
  EXPECT_EQ(connection_texts(g),
            (std::vector<std::string>{"A->B[other:extra]", "A->B[output:items]"}));
  EXPECT_EQ(input_texts(*g.get_node("B")),
            (std::vector<std::string>{"extra: A.other", "items: A.output"}));
  // "output" and "extra" are each in use, but on different connections; a match on some of the
  // fields isn't enough.
  EXPECT_FALSE(g.remove_connection("A", "B", "output", "extra"));
  EXPECT_TRUE(g.remove_connection("A", "B", "other", "extra"));
  EXPECT_EQ(input_texts(*g.get_node("B")), (std::vector<std::string>{"items: A.output"}));

  // Once removed, the same connection may be made again.
  g.add_connection(conn("A", "B"));
  // The connection made again goes to the end and doesn't regain an earlier place.
  EXPECT_EQ(connection_texts(g),
            (std::vector<std::string>{"A->B[output:items]", "A->B[output:dataset]"}));
}

TEST(Connections, PreviewReportsWithoutChangingAnything) {
  auto g = plain_graph();
  for (const char* id : {"A", "B"}) g.add_node(typed_flow(id));
  g.add_connection(conn("A", "B"));
  g.get_execution_order();

  // The preview returns a duplicate as an issue in its result, where add_connection throws.
  // Unknown nodes still throw in both.
  const auto duplicate = g.validate_connection_preview(conn("A", "B"));
  EXPECT_FALSE(duplicate.is_valid);
  ASSERT_EQ(duplicate.errors().size(), 1u);
  EXPECT_EQ(duplicate.errors()[0].code, "DUPLICATE_CONNECTION");

  // The same two nodes with another input key don't make a duplicate.
  EXPECT_TRUE(g.validate_connection_preview(conn("A", "B", "items")).is_valid);
  EXPECT_EQ(failure_of([&] { g.validate_connection_preview(conn("X", "B")); }),
            "Source node 'X' not found");
  EXPECT_EQ(failure_of([&] { g.validate_connection_preview(conn("A", "Y")); }),
            "Target node 'Y' not found");
  EXPECT_EQ(connection_texts(g), (std::vector<std::string>{"A->B[output:dataset]"}));
  EXPECT_TRUE(g.execution_order().has_value());
}

TEST(Connections, CompatibleConnectionsAreTheValidatorsOverTheOtherNodes) {
  auto g = plain_graph();
  for (const char* id : {"A", "B", "C"}) g.add_node(typed_flow(id));
  g.add_connection(conn("A", "B"));
  const auto found = g.get_compatible_connections("A");
  // The expected list comes from calling the graph's validator directly with the other nodes in
  // insertion order, so this checks which nodes are passed on, not the port rules.
  const auto expected = g.connection_validator.get_compatible_connections(
      *g.get_node("A"), {g.get_node("B"), g.get_node("C")});
  EXPECT_EQ(found, expected);
  // Without this, two empty lists would satisfy the comparison above and the loop below would
  // check nothing.
  EXPECT_FALSE(found.empty());
  for (const auto& record : found) EXPECT_NE(record.target_node_id, "A");
  EXPECT_EQ(failure_of([&] { g.get_compatible_connections("X"); }), "Source node 'X' not found");
}

TEST(Dependencies, FollowConnectionsBothWaysAndEndOnCycles) {
  auto g = plain_graph();
  for (const char* id : {"A", "B", "C", "D", "E"}) g.add_node(flow(id));
  g.add_connection(conn("A", "B"), false);
  g.add_connection(conn("A", "C"), false);
  g.add_connection(conn("B", "D"), false);
  g.add_connection(conn("C", "D", "extra"), false);
  using Set = std::unordered_set<std::string>;
  // D is reached through both B and C, yet A appears once because the result is a set. D itself
  // isn't in it while there is no cycle.
  EXPECT_EQ(g.get_dependencies("D"), (Set{"A", "B", "C"}));
  EXPECT_EQ(g.get_dependents("A"), (Set{"B", "C", "D"}));
  EXPECT_EQ(g.get_dependencies("A"), Set{});
  EXPECT_EQ(g.get_dependents("E"), Set{});
  // An unknown id gives an empty set here, where get_compatible_connections throws.
  EXPECT_EQ(g.get_dependencies("nope"), Set{});

  g.add_connection(conn("D", "A", "extra"), false);
  // D->A closes the cycle, so going back from B gives A, then D, then B itself and C. B is now
  // among its own dependencies, and E, which has no connections, stays outside.
  EXPECT_EQ(g.get_dependencies("B"), (Set{"A", "B", "C", "D"}));
  EXPECT_EQ(g.get_dependents("E"), Set{});
}

}  // namespace
}  // namespace vz
