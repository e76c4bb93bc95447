// Running workflow graphs: gathering inputs, sources first, both modes of a
// whole run with their events and summary, failures.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <condition_variable>
#include <mutex>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/off_loop.hpp"
#include "workflow/flow_nodes.hpp"
#include "workflow/graph.hpp"

namespace vz {
namespace {

using testing::conn;
using testing::EventLog;
using testing::flow;
using testing::FlowNode;
using testing::run;
using Log = std::shared_ptr<std::vector<std::string>>;
using Texts = std::vector<std::string>;

// Attaching the shared test environment sends the reports of the graph's nodes to one event
// manager for the whole program. An EventLog picks out its events by workflow ID, so tests that
// record events give their graphs IDs of their own.
std::shared_ptr<WorkflowGraph> make_graph(std::string id) {
  WorkflowMetadata metadata;
  metadata.name = "test";
  auto graph = std::make_shared<WorkflowGraph>(std::move(id), metadata);
  graph->attach(testing::test_environment().environment);
  return graph;
}

// Gives access to the test knobs of a FlowNode, such as fail_with and gate. The cast yields null
// for another node type, and callers dereference the result directly, so the ID must name a
// FlowNode.
std::shared_ptr<FlowNode> node_of(const WorkflowGraph& g, const std::string& id) {
  return std::dynamic_pointer_cast<FlowNode>(g.get_node(id));
}

// Usable only after the node has outputs, with a 64-bit integer under the key output; the caller
// has to make sure of that.
std::int64_t output_of(const WorkflowGraph& g, const std::string& id) {
  return *g.get_node(id)->outputs->at("output").data.get_if<std::int64_t>();
}

// A -> B, A -> C, B -> D (dataset), C -> D (extra); nodes add 1 to the sum
// of their inputs, so A=1, B=C=2, D=5.
std::shared_ptr<WorkflowGraph> diamond(std::string id, Log log) {
  auto g = make_graph(std::move(id));
  for (const char* n : {"A", "B", "C", "D"}) g->add_node(flow(n, log));
  g->add_connection(conn("A", "B"), false);
  g->add_connection(conn("A", "C"), false);
  g->add_connection(conn("B", "D"), false);
  // C enters D under a key of its own. Both branches on dataset would be two connections into one
  // input, which only a list input can take.
  g->add_connection(conn("C", "D", "extra"), false);
  return g;
}

// Runs the operation to its end and returns the exception's text, dropping a normal result. The
// marker for success is a readable text, so a test that expected a failure shows plainly that none
// came.
template <class T>
std::string failure_of(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  try {
    run(io, std::move(op));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(Execute, SequentialRunGoesInOrderWithEventsAndSummary) {
  boost::asio::io_context io;
  auto log = std::make_shared<Texts>();
  auto g = diamond("wf-seq", log);
  // The log has to exist before the run starts, or workflow_started would be missing from it.
  EventLog events(io, "wf-seq");

  const ExecutionSummary summary = run(io, g->execute(false));
  EXPECT_EQ(*log, (Texts{"A", "B", "C", "D"}));
  EXPECT_EQ(events.take(),
            (Texts{"workflow_started", "A running", "A completed", "B running", "B completed",
                   "C running", "C completed", "D running", "D completed", "workflow_completed"}));
  EXPECT_EQ(output_of(*g, "D"), 5);

  EXPECT_EQ(summary.workflow_id, "wf-seq");
  EXPECT_EQ(summary.status, WorkflowStatus::COMPLETED);
  EXPECT_EQ(g->status, WorkflowStatus::COMPLETED);
  EXPECT_FALSE(summary.error_message.has_value());
  ASSERT_TRUE(summary.start_time && summary.end_time && summary.total_execution_time);
  EXPECT_LE(*summary.start_time, *summary.end_time);
  EXPECT_GE(*summary.total_execution_time, 0.0);
  EXPECT_EQ(summary.node_count, 4);
  EXPECT_EQ(summary.connection_count, 4);
  ASSERT_EQ(summary.nodes.entries.size(), 4u);
  EXPECT_EQ(summary.nodes.entries[3].first, "D");
  EXPECT_EQ(summary.nodes.entries[3].second.status, NodeStatus::COMPLETED);

  // Written through the record layer: keys in order, the nodes as an object.
  const auto json = boost::json::parse(record_to_json(summary)).as_object();
  Texts keys;
  for (const auto& m : json) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (Texts{"workflow_id", "status", "error_message", "total_execution_time",
                         "start_time", "end_time", "node_count", "connection_count", "nodes"}));
  EXPECT_EQ(json.at("status"), "completed");
  EXPECT_EQ(json.at("nodes").as_object().at("B").as_object().at("node_id"), "B");
}

TEST(Execute, ParallelRunStartsEachNodeAfterItsSources) {
  boost::asio::io_context io;
  auto log = std::make_shared<Texts>();
  auto g = diamond("wf-par", log);
  EventLog events(io, "wf-par");

  // B and C may run in either order or overlap, so the test does not compare the full event list.
  // It pins the two ends, the count of 10 (two workflow events and two for each of four nodes)
  // and, for each connection, that the source completed before its target began.
  const ExecutionSummary summary = run(io, g->execute(true));
  EXPECT_EQ(summary.status, WorkflowStatus::COMPLETED);
  EXPECT_EQ(output_of(*g, "D"), 5);
  EXPECT_EQ(log->front(), "A");
  EXPECT_EQ(log->back(), "D");
  const Texts seen = events.take();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen.front(), "workflow_started");
  EXPECT_EQ(seen.back(), "workflow_completed");
  const auto at = [&](const std::string& text) {
    return std::find(seen.begin(), seen.end(), text) - seen.begin();
  };
  for (const char* n : {"A", "B", "C", "D"})
    EXPECT_LT(at(std::string(n) + " running"), at(std::string(n) + " completed"));
  EXPECT_LT(at("A completed"), at("B running"));
  EXPECT_LT(at("A completed"), at("C running"));
  EXPECT_LT(at("B completed"), at("D running"));
  EXPECT_LT(at("C completed"), at("D running"));
}

TEST(Execute, CycleFailsTheRunBeforeAnyNodeInBothModes) {
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    boost::asio::io_context io;
    auto log = std::make_shared<Texts>();
    const std::string id = parallel ? "wf-cycle-p" : "wf-cycle-s";
    auto g = make_graph(id);
    for (const char* n : {"A", "B"}) g->add_node(flow(n, log));
    g->add_connection(conn("A", "B"), false);
    // This edge closes the loop and is accepted, so the cycle first shows when the run starts.
    // workflow_started is already out by then, and a failed event has to follow it although no
    // node ran.
    g->add_connection(conn("B", "A"), false);
    EventLog events(io, id);

    EXPECT_EQ(failure_of(io, g->execute(parallel)),
              "Workflow contains cycles and cannot be executed");
    EXPECT_TRUE(log->empty());
    EXPECT_EQ(events.take(), (Texts{"workflow_started",
                                    "workflow_failed: Workflow contains cycles and cannot be "
                                    "executed"}));
    EXPECT_EQ(g->status, WorkflowStatus::FAILED);
    EXPECT_EQ(g->error_message, "Workflow contains cycles and cannot be executed");
    EXPECT_TRUE(g->end_time.has_value());
  }
}

TEST(Execute, ParallelFailureEndsTheRunWhileIndependentNodesFinishInTheBackground) {
  boost::asio::io_context io;
  auto log = std::make_shared<Texts>();
  auto g = make_graph("wf-bg");
  for (const char* n : {"A", "B", "C", "D", "E"}) g->add_node(flow(n, log));
  g->add_connection(conn("A", "B"), false);
  g->add_connection(conn("A", "C"), false);
  g->add_connection(conn("B", "D"), false);
  g->add_connection(conn("D", "E"), false);
  node_of(*g, "B")->fail_with = "B broke";
  // A timer set to the latest possible time point does not expire during the test, so C stays
  // waiting until cancel() ends the wait. That keeps C running for certain when B fails.
  boost::asio::steady_timer gate(io, boost::asio::steady_timer::time_point::max());
  node_of(*g, "C")->gate = &gate;
  EventLog events(io, "wf-bg");

  // The call returns while C is still waiting, so a parallel run reports the first failure without
  // waiting for branches that do not depend on it. D and E lie behind B and are cut off.
  EXPECT_EQ(failure_of(io, g->execute(true)), "B broke");
  EXPECT_EQ(g->status, WorkflowStatus::FAILED);
  EXPECT_EQ(g->error_message, "B broke");
  EXPECT_EQ(g->get_node("C")->status, NodeStatus::RUNNING);  // still at its gate
  const Texts during = events.take();
  EXPECT_EQ(during.back(), "workflow_failed: B broke");
  EXPECT_NE(std::find(during.begin(), during.end(), "B failed: B broke"), during.end());

  // C goes on after the caller had its answer; D and E never run.
  gate.cancel();
  // cancel() only queues the end of the wait; C goes on when the loop runs again. take() emptied
  // the log before, so the events read below are just those of this late phase, and the failed
  // status of the graph must survive them.
  testing::drain_loop(io);
  EXPECT_EQ(g->get_node("C")->status, NodeStatus::COMPLETED);
  EXPECT_EQ(events.take(), (Texts{"C completed"}));
  EXPECT_EQ(g->get_node("D")->status, NodeStatus::PENDING);
  EXPECT_EQ(g->get_node("E")->status, NodeStatus::PENDING);
  EXPECT_EQ(std::count(log->begin(), log->end(), "D"), 0);
  EXPECT_EQ(g->status, WorkflowStatus::FAILED);
}

TEST(Execute, BranchesLeftAtWorkAfterAParallelFailureCanStillBeCancelled) {
  boost::asio::io_context io;
  auto g = make_graph("wf-bg-stop");
  for (const char* n : {"A", "B", "C"}) g->add_node(flow(n, nullptr));
  g->add_connection(conn("A", "B"), false);
  g->add_connection(conn("A", "C"), false);
  node_of(*g, "B")->fail_with = "B broke";
  boost::asio::steady_timer gate(io, boost::asio::steady_timer::time_point::max());
  node_of(*g, "C")->gate = &gate;

  EXPECT_EQ(failure_of(io, g->execute(true)), "B broke");
  ASSERT_EQ(g->get_node("C")->status, NodeStatus::RUNNING);
  // The graph's status is FAILED by now, yet is_running() stays true as long as a node is at work,
  // and that lets cancel() reach C. The stop token is checked before the gate opens, so the
  // request is seen while C still waits. Once C has ended, cancel() finds nothing to stop and
  // returns false.
  EXPECT_TRUE(g->is_running());
  EXPECT_TRUE(g->cancel());
  EXPECT_TRUE(node_of(*g, "C")->stop_token().stop_requested());

  gate.cancel();
  testing::drain_loop(io);
  EXPECT_NE(g->get_node("C")->status, NodeStatus::RUNNING);
  EXPECT_FALSE(g->is_running());
  EXPECT_FALSE(g->cancel());
  EXPECT_EQ(g->error_message, "B broke");
}

// The nodes have no connections, so C does not depend on B. It stays pending all the same: a
// sequential run stops at the first failure, where a parallel one would let independent nodes
// finish.
TEST(Execute, SequentialFailureStopsAtTheFailingNode) {
  boost::asio::io_context io;
  auto log = std::make_shared<Texts>();
  auto g = make_graph("wf-seq-fail");
  for (const char* n : {"A", "B", "C"}) g->add_node(flow(n, log));
  node_of(*g, "B")->fail_with = "B broke";
  EventLog events(io, "wf-seq-fail");

  EXPECT_EQ(failure_of(io, g->execute(false)), "B broke");
  EXPECT_EQ(*log, (Texts{"A", "B"}));
  EXPECT_EQ(g->get_node("C")->status, NodeStatus::PENDING);
  EXPECT_EQ(events.take(), (Texts{"workflow_started", "A running", "A completed", "B running",
                                  "B failed: B broke", "workflow_failed: B broke"}));
  const auto summary = g->get_execution_summary();
  EXPECT_EQ(summary.status, WorkflowStatus::FAILED);
  EXPECT_EQ(summary.error_message, "B broke");
  EXPECT_TRUE(summary.total_execution_time.has_value());

  // The next good run clears the message and runs every node again; the
  // unchanged A is answered from its cache.
  node_of(*g, "B")->fail_with.reset();
  log->clear();
  const auto again = run(io, g->execute(false));
  EXPECT_EQ(again.status, WorkflowStatus::COMPLETED);
  EXPECT_FALSE(again.error_message.has_value());
  EXPECT_FALSE(g->error_message.has_value());
  // A is missing because a cached answer does not reach the code that logs. B failed last time and
  // so left no result to reuse.
  EXPECT_EQ(*log, (Texts{"B", "C"}));
  EXPECT_EQ(g->get_node("A")->status, NodeStatus::CACHED);
}

TEST(Execute, RunningACompletedWorkflowAgainAnswersUnchangedNodesFromTheirCaches) {
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    boost::asio::io_context io;
    auto log = std::make_shared<Texts>();
    auto g = diamond(parallel ? "wf-again-p" : "wf-again-s", log);
    run(io, g->execute(parallel));
    log->clear();
    const auto summary = run(io, g->execute(parallel));
    EXPECT_EQ(summary.status, WorkflowStatus::COMPLETED);
    // The log is written only when a node really computes, so an empty log together with CACHED on
    // the nodes shows that the second run did no work.
    EXPECT_TRUE(log->empty());
    for (const auto& [id, info] : summary.nodes.entries) EXPECT_EQ(info.status, NodeStatus::CACHED);
  }
}

TEST(Execute, EmptyWorkflowCompletesAtOnce) {
  boost::asio::io_context io;
  auto g = make_graph("wf-empty");
  // The second pass runs the same graph again after it has completed. With no node to wait for,
  // parallel mode must still come to an end.
  for (const bool parallel : {false, true}) {
    const auto summary = run(io, g->execute(parallel));
    EXPECT_EQ(summary.status, WorkflowStatus::COMPLETED);
    EXPECT_EQ(summary.node_count, 0);
    EXPECT_TRUE(summary.nodes.entries.empty());
  }
}

TEST(ExecuteNode, GathersListAndSingleInputs) {
  struct Case {
    const char* name;
    PortSchema target_inputs;
    std::vector<NodeConnection> connections;  // into "T" from "A" (adds 1) and "B" (adds 10)
    std::string expected_inputs;              // "key=value" with lists as [..]
    std::string failure;                      // empty: runs
  };
  const auto list = PortType::list_of(PortType::int_());
  // A works out to 1 and B to 10, so the values show which source they came from. A list input
  // gets a list even for one connection, [1] and not 1. With B connected first the list is [10,1],
  // although A was added to the graph first. A key that the schema does not declare is handed over
  // as well, while a declared one without a connection is an error.
  const std::vector<Case> cases{
      {"list input with one connection",
       {{"items", list}},
       {conn("A", "T", "items")},
       "items=[1]",
       ""},
      {"list input in connection order",
       {{"items", list}},
       {conn("B", "T", "items"), conn("A", "T", "items")},
       "items=[10,1]",
       ""},
      {"single inputs and an undeclared key",
       {{"dataset", PortType::int_()}},
       {conn("A", "T"), conn("B", "T", "extra")},
       "dataset=1 extra=10",
       ""},
      {"two connections into a single input",
       {{"dataset", PortType::int_()}},
       {conn("A", "T"), conn("B", "T")},
       "",
       "Input 'dataset' expects a single value but 2 connections exist"},
      {"source without the connected output",
       {{"dataset", PortType::int_()}},
       {conn("A", "T", "dataset", "missing")},
       "",
       "Source node 'A' has no output key 'missing'"},
      {"declared input left unconnected",
       {{"dataset", PortType::int_()}, {"x", PortType::int_()}},
       {conn("A", "T")},
       "",
       "Missing required input: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto g = make_graph(std::string("wf-in-") + c.name);
    g->add_node(flow("A", nullptr, 1));
    g->add_node(flow("B", nullptr, 10));
    auto target =
        std::make_shared<FlowNode>("T", c.target_inputs, testing::default_outputs(), 0, nullptr);
    g->add_node(target);
    for (const auto& connection : c.connections) g->add_connection(connection, false);
    EventLog events(io, g->workflow_id);

    // Inputs are gathered before the target is touched, so on failure it has no run, no status
    // change and no event. Its sources may have run and reported; rfind with position 0 tests
    // whether a text begins with "T ", which leaves their events out.
    if (!c.failure.empty()) {
      EXPECT_EQ(failure_of(io, g->execute_node("T")), c.failure);
      EXPECT_EQ(target->runs, 0);
      EXPECT_EQ(target->status, NodeStatus::PENDING);
      for (const auto& text : events.take()) EXPECT_EQ(text.rfind("T ", 0), std::string::npos);
      continue;
    }
    run(io, g->execute_node("T"));
    std::string seen;
    for (const auto& [key, value] : target->last_inputs) {
      if (!seen.empty()) seen += " ";
      seen += key + "=";
      // as_list() gives null for a single value, which is then written without brackets. This
      // keeps a list of one apart from a plain value in the text.
      if (const auto* items = value.as_list()) {
        seen += "[";
        for (std::size_t i = 0; i < items->size(); ++i)
          seen += (i ? "," : "") + std::to_string(testing::int_value((*items)[i]));
        seen += "]";
      } else {
        seen += std::to_string(testing::int_value(value));
      }
    }
    EXPECT_EQ(seen, c.expected_inputs);
    EXPECT_EQ(target->status, NodeStatus::COMPLETED);
  }
}

TEST(ExecuteNode, RunsUnfinishedSourcesFirstAndOnlyThose) {
  boost::asio::io_context io;
  auto log = std::make_shared<Texts>();
  auto g = make_graph("wf-sources");
  for (const char* n : {"A", "B", "C"}) g->add_node(flow(n, log));
  g->add_connection(conn("A", "B"), false);
  g->add_connection(conn("B", "C"), false);
  EventLog events(io, "wf-sources");

  run(io, g->execute_node("C"));
  EXPECT_EQ(*log, (Texts{"A", "B", "C"}));
  EXPECT_EQ(output_of(*g, "C"), 3);
  // No workflow-level events for a single node.
  for (const auto& text : events.take()) EXPECT_EQ(text.rfind("workflow", 0), std::string::npos);

  // Sources done: only the node itself runs (its cache is off to see it run).
  log->clear();
  // The settings are copied and the node's config pointer is replaced, so the existing config
  // object is not altered.
  auto config = std::make_shared<testing::FlowConfig>(node_of(*g, "C")->cfg());
  config->cache_enabled = false;
  g->get_node("C")->config = config;
  run(io, g->execute_node("C"));
  EXPECT_EQ(*log, (Texts{"C"}));

  // A source that failed earlier is run again first.
  log->clear();
  // Only the status is set back; B's cache entry and its inputs are unchanged. B is therefore
  // visited again, but answered without computing, and A, still completed, is left alone.
  g->get_node("B")->status = NodeStatus::FAILED;
  run(io, g->execute_node("C"));
  EXPECT_EQ(*log, (Texts{"C"}));  // B answered from its cache, so only C logs
  EXPECT_EQ(g->get_node("B")->status, NodeStatus::CACHED);

  EXPECT_EQ(failure_of(io, g->execute_node("nope")), "Node 'nope' not found");
}

TEST(ExecuteNode, CycleOfUnfinishedNodesEndsInAnError) {
  boost::asio::io_context io;
  auto log = std::make_shared<Texts>();
  auto g = make_graph("wf-node-cycle");
  for (const char* n : {"A", "B", "C"}) g->add_node(flow(n, log));
  g->add_connection(conn("A", "B"), false);
  g->add_connection(conn("B", "C"), false);
  g->add_connection(conn("C", "A"), false);
  EXPECT_EQ(failure_of(io, g->execute_node("C")),
            "Workflow contains cycles and cannot be executed");
  EXPECT_TRUE(log->empty());

  // A finished member breaks the chain of unfinished ones: the rest can run.
  g->get_node("A")->status = NodeStatus::COMPLETED;
  // Both parts are needed: the status stops the walk back through the sources at A, and the
  // outputs give B a value to read. B then makes 7 + 1 = 8 and C 9.
  g->get_node("A")->outputs = std::make_shared<const NodeOutputs>(
      NodeOutputs{{"output", NodeOutput{NodeValue(std::int64_t{7})}}});
  run(io, g->execute_node("C"));
  EXPECT_EQ(*log, (Texts{"B", "C"}));
  EXPECT_EQ(output_of(*g, "C"), 9);

  // A node reading from itself.
  auto h = make_graph("wf-self");
  h->add_node(flow("S", log));
  h->add_connection(conn("S", "S"), false);
  EXPECT_EQ(failure_of(io, h->execute_node("S")),
            "Workflow contains cycles and cannot be executed");
}

TEST(ExecuteNode, LongChainOfUnfinishedSources) {
  // With one nested call per source, the walk back from the last node would be 20000 levels deep,
  // so this length guards against running out of stack. The log must equal the IDs, which means
  // that each node ran once and in order. Each adds 1 to the value before it, so the last output
  // equals the number of nodes.
  constexpr int kNodes = 20000;
  boost::asio::io_context io;
  auto log = std::make_shared<Texts>();
  auto g = make_graph("wf-long");
  Texts ids;
  for (int i = 0; i < kNodes; ++i) {
    ids.push_back("n" + std::to_string(i));
    g->add_node(flow(ids.back(), log, 1));
    if (i > 0) g->add_connection(conn(ids[i - 1], ids[i]), false);
  }
  run(io, g->execute_node(ids.back()));
  EXPECT_EQ(*log, ids);
  EXPECT_EQ(output_of(*g, ids.back()), kNodes);
}

// Two of these meet on the worker pool: each waits there (a few seconds at
// most) for the other to arrive, and answers whether it did.
struct Rendezvous {
  // Guards count, which two pool threads change and read.
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
};

// Has no inputs, so two of them in one graph are independent and may start together. Its cache is
// off, so the outcome comes from a real meeting and not from an earlier answer.
class MeetingNode : public Node<MeetingNode, NodeConfig> {
 public:
  static constexpr std::string_view class_name = "MeetingNode";
  MeetingNode(std::string id, std::shared_ptr<Rendezvous> place)
      : Node(std::move(id), make_config()), place_(std::move(place)) {}
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", PortType::bool_()}}; }
  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap&) override {
    // The lambda holds its own shared pointer to the place, so the pool thread does not depend on
    // the node staying alive. Waiting releases the mutex, which lets the second node enter and
    // raise count to 2. wait_for returns the value of its condition: true once both are there,
    // false if five seconds pass with count still at 1.
    auto meeting = run_off_loop([place = place_] {
      std::unique_lock lock(place->mutex);
      ++place->count;
      place->arrived.notify_all();
      return place->arrived.wait_for(lock, std::chrono::seconds(5),
                                     [&] { return place->count >= 2; });
    });
    // The coroutine is suspended here while the pool thread blocks, so the loop stays free to
    // start the other node. Blocking on the loop itself would keep the two from ever meeting.
    const bool met = co_await std::move(meeting);
    co_return NodeOutputs{{"output", NodeOutput{NodeValue(met)}}};
  }

 private:
  static std::shared_ptr<NodeConfig> make_config() {
    auto config = std::make_shared<NodeConfig>();
    config->name = "meeting";
    config->cache_enabled = false;
    return config;
  }
  std::shared_ptr<Rendezvous> place_;
};

TEST(Execute, ParallelModeOverlapsIndependentNodesOnTheWorkerPool) {
  // A pool thread that hands a result back still touches the loop for a
  // moment after the loop has resumed, so the loop must not end with the
  // test: a static one lives until the program ends, when the pool is idle.
  static boost::asio::io_context io;
  auto g = make_graph("wf-overlap");
  auto place = std::make_shared<Rendezvous>();
  g->add_node(std::make_shared<MeetingNode>("L", place));
  g->add_node(std::make_shared<MeetingNode>("R", place));
  // If the nodes ran one after the other, the first would wait alone for five seconds and answer
  // false, so true from both proves the overlap.
  run(io, g->execute(true));
  for (const char* n : {"L", "R"})
    EXPECT_TRUE(*g->get_node(n)->outputs->at("output").data.get_if<bool>()) << n;
}

}  // namespace
}  // namespace vz
