// The execution engine over a workflow store and a node environment.
#include "service/execution_engine.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "storage/memory_storage.hpp"
#include "vurozivoze/core/errors.hpp"
#include "workflow/flow_nodes.hpp"

namespace vz {
namespace {

using testing::run;
using Texts = std::vector<std::string>;

// An in-memory store that notes which operations reached it.
class RecordingStore : public InMemoryWorkflowStorage {
 public:
  // Neither override is a coroutine, so the note is taken when the method is called, before the
  // returned awaitable runs; the id is copied into the note before it is moved on.
  boost::asio::awaitable<void> store_workflow(std::string id,
                                              std::shared_ptr<WorkflowGraph> workflow) override {
    calls.push_back("store " + id);
    return InMemoryWorkflowStorage::store_workflow(std::move(id), std::move(workflow));
  }
  boost::asio::awaitable<std::shared_ptr<WorkflowGraph>> get_workflow(std::string id) override {
    calls.push_back("get " + id);
    return InMemoryWorkflowStorage::get_workflow(std::move(id));
  }
  // Operation and id in call order. Tests clear it after their setup, so that a comparison covers
  // only the engine call under test.
  Texts calls;
};

WorkflowMetadata named(std::string name) {
  WorkflowMetadata metadata;
  metadata.name = std::move(name);
  return metadata;
}

// Runs `op` to its end and returns the message of the InvalidArgument it throws. Success gives a
// marker that equals no expected message; exceptions of unrelated types pass through and fail the
// test.
template <class T>
std::string failure_of(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  try {
    run(io, std::move(op));
  } catch (const InvalidArgument& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(ExecutionEngine, CreateFetchListAndDeleteGoThroughTheStore) {
  boost::asio::io_context io;
  auto store = std::make_shared<InMemoryWorkflowStorage>();
  ExecutionEngine engine(store);

  auto first = run(io, engine.create_workflow("w1", named("one")));
  EXPECT_EQ(first->workflow_id, "w1");
  EXPECT_EQ(first->status, WorkflowStatus::PENDING);
  EXPECT_EQ(run(io, store->get_workflow("w1")), first);
  EXPECT_EQ(run(io, engine.get_workflow("w1")), first);  // the stored object itself
  run(io, engine.create_workflow("w2", named("two")));
  run(io, engine.create_workflow("w3", named("three")));

  // A taken id is refused, and the two checks after it show that the first workflow is still the
  // one stored, name included.
  EXPECT_EQ(failure_of(io, engine.create_workflow("w1", named("again"))),
            "Workflow 'w1' already exists");
  EXPECT_EQ(run(io, engine.get_workflow("w1")), first);
  EXPECT_EQ(first->metadata.name, "one");

  EXPECT_TRUE(run(io, engine.delete_workflow("w2")));
  // Deleting an id that is already gone is reported with false, not with an exception.
  EXPECT_FALSE(run(io, engine.delete_workflow("w2")));
  EXPECT_EQ(run(io, engine.list_workflows()), (Texts{"w1", "w3"}));
  EXPECT_EQ(run(io, engine.get_workflow("w2")), nullptr);
}

// Each case runs on an engine and store of its own. A nullopt leaves the field alone, while an
// empty string is a value like others: "empty description" turns "first" into "".
TEST(ExecutionEngine, UpdateSetsOnlyTheGivenFieldsAndAlwaysTouchesUpdatedAt) {
  struct Case {
    const char* name;
    std::optional<std::string> new_name;
    std::optional<std::string> new_description;
    std::string expected_name;
    std::optional<std::string> expected_description;
  };
  const std::vector<Case> cases{
      {"neither", std::nullopt, std::nullopt, "one", "first"},
      {"name only", "renamed", std::nullopt, "renamed", "first"},
      {"empty description", std::nullopt, "", "one", ""},
      {"both", "renamed", "second", "renamed", "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto store = std::make_shared<RecordingStore>();
    ExecutionEngine engine(store);
    WorkflowMetadata metadata = named("one");
    metadata.description = "first";
    auto graph = run(io, engine.create_workflow("w", metadata));
    const Timestamp created = graph->metadata.created_at;
    // The clock has to move on between creation and update; with equal stamps the strict
    // comparison of updated_at below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Forgets the store call that create_workflow made.
    store->calls.clear();

    auto updated = run(io, engine.update_workflow("w", c.new_name, c.new_description));
    // The update works in place: what it returns is the object that creation handed out, so the
    // checks can go on reading `graph`.
    EXPECT_EQ(updated, graph);
    EXPECT_EQ(graph->metadata.name, c.expected_name);
    EXPECT_EQ(graph->metadata.description, c.expected_description);
    EXPECT_EQ(graph->metadata.created_at, created);
    EXPECT_GT(graph->metadata.updated_at, created);
    // One read and one write in each case, "neither" included, since updated_at has changed there
    // too.
    EXPECT_EQ(store->calls, (Texts{"get w", "store w"}));
  }
  boost::asio::io_context io;
  ExecutionEngine engine(std::make_shared<InMemoryWorkflowStorage>());
  EXPECT_EQ(failure_of(io, engine.update_workflow("nope", "x")), "Workflow 'nope' not found");
}

TEST(ExecutionEngine, ExecuteRunsTheStoredGraphAndStoresItAgainOnSuccessOnly) {
  boost::asio::io_context io;
  auto store = std::make_shared<RecordingStore>();
  ExecutionEngine engine(store);
  EXPECT_EQ(failure_of(io, engine.execute_workflow("nope")), "Workflow 'nope' not found");

  auto graph = run(io, engine.create_workflow("w", named("w")));
  // The store holds this same object, so nodes added through the pointer are seen by the engine
  // without another store call.
  graph->add_node(testing::flow("A"));
  graph->add_node(testing::flow("B"));
  graph->add_connection(testing::conn("A", "B"), false);
  store->calls.clear();
  const auto summary = run(io, engine.execute_workflow("w", false));
  EXPECT_EQ(summary.status, WorkflowStatus::COMPLETED);
  EXPECT_EQ(summary.node_count, 2);
  EXPECT_EQ(store->calls, (Texts{"get w", "store w"}));

  // Closes the loop A -> B -> A, which the graph accepts here and execution then refuses.
  graph->add_connection(testing::conn("B", "A"), false);
  store->calls.clear();
  EXPECT_EQ(failure_of(io, engine.execute_workflow("w")),
            "Workflow contains cycles and cannot be executed");
  EXPECT_EQ(graph->status, WorkflowStatus::FAILED);
  // The refused run has read the graph and marked the object FAILED, but no store call follows.
  EXPECT_EQ(store->calls, (Texts{"get w"}));
}

// Graphs the engine hands out report to its environment, whoever put them in
// the store (a database loads its workflows before the engine exists); a
// deleted workflow's journal and cache statistics go once it is released.
TEST(ExecutionEngine, ItsGraphsReportToItsEnvironmentAndADeletedOneIsForgotten) {
  boost::asio::io_context io;
  const auto& environment = testing::test_environment();
  auto store = std::make_shared<InMemoryWorkflowStorage>();
  ExecutionEngine engine(store, environment.environment, environment.events);

  // Goes into the store directly, past the engine, so its node has no environment until the engine
  // hands the graph out.
  auto loaded = std::make_shared<WorkflowGraph>("w-env", named("loaded"));
  loaded->add_node(testing::flow("A"));
  run(io, store->store_workflow("w-env", loaded));
  EXPECT_EQ(loaded->get_node("A")->environment(), nullptr);

  testing::EventLog events(io, "w-env");
  // Fetching through the engine is what attaches the environment, to the stored object itself and
  // not to a copy.
  EXPECT_EQ(run(io, engine.require_workflow("w-env")), loaded);
  EXPECT_EQ(loaded->get_node("A")->environment(), environment.environment);
  run(io, engine.execute_workflow("w-env"));
  EXPECT_EQ(events.take(),
            (Texts{"workflow_started", "A running", "A completed", "workflow_completed"}));
  EXPECT_GT(environment.events->latest_sequence("w-env"), 0u);
  // Whether the cache budget still has an entry for this workflow.
  const auto stats_of = [&] {
    for (const auto& s : environment.budget->stats())
      if (s.workflow_id == "w-env") return true;
    return false;
  };
  EXPECT_TRUE(stats_of());

  EXPECT_TRUE(run(io, engine.delete_workflow("w-env")));
  // Deletion takes the graph out of the store, but `loaded` still owns it, so its journal stays.
  EXPECT_GT(environment.events->latest_sequence("w-env"), 0u);  // still held here
  // Drops the reference that kept the graph alive; its release clears both the journal (latest
  // sequence back to 0) and the statistics.
  loaded.reset();
  EXPECT_EQ(environment.events->latest_sequence("w-env"), 0u);
  EXPECT_FALSE(stats_of());
  // require_workflow throws for an unknown id, where get_workflow answers with nullptr.
  EXPECT_THROW(run(io, engine.require_workflow("w-env")), NotFound);
}

}  // namespace
}  // namespace vz
