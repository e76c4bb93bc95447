#pragma once

// The one execution engine of the service: creates, fetches, lists, updates,
// deletes, stores back and runs workflows, all kept in the workflow store it
// is built with (it keeps none itself, and nothing else reaches that store).
// Every graph it hands out is attached to its node environment, so runs and
// nodes report to the service's observer and count against its cache budget.
// A graph fetched through it is the stored object itself.
//
// Threads: used only from the service's event loop; takes no lock (the
// store guards its own map). Failures: InvalidArgument "Workflow '{id}' not
// found" / "Workflow '{id}' already exists"; require_workflow fails with
// NotFound; lookups that miss answer null or false; failures of the store and
// of a run propagate unchanged.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_manager.hpp"
#include "storage/storage.hpp"
#include "vurozivoze/nodes/node_environment.hpp"
#include "workflow/graph.hpp"

namespace vz {

class ExecutionEngine {
 public:
  // `events` may be null (no journals to forget); so may `environment`
  // (graphs then report to nobody).
  ExecutionEngine(std::shared_ptr<WorkflowStorage> storage,
                  NodeEnvironmentPtr environment = nullptr,
                  std::shared_ptr<EventManager> events = nullptr);

  // A new pending graph under the caller's id, stored and returned.
  boost::asio::awaitable<WorkflowGraphPtr> create_workflow(std::string workflow_id,
                                                           WorkflowMetadata metadata);
  // Sets the given fields (an absent one stays), moves updated_at, stores again.
  boost::asio::awaitable<WorkflowGraphPtr> update_workflow(
      std::string workflow_id, std::optional<std::string> name = std::nullopt,
      std::optional<std::string> description = std::nullopt);
  // The stored graph, or null.
  boost::asio::awaitable<WorkflowGraphPtr> get_workflow(std::string workflow_id);
  // The stored graph; NotFound "Workflow '{id}' not found" when there is none.
  boost::asio::awaitable<WorkflowGraphPtr> require_workflow(std::string workflow_id);
  // False when there was none. A run under way goes on to its end.
  boost::asio::awaitable<bool> delete_workflow(std::string workflow_id);
  // Every id in the store's order (creation order for the in-memory store).
  boost::asio::awaitable<std::vector<std::string>> list_workflows();
  // Runs the graph (WorkflowGraph::execute), stores it again on success and
  // returns the summary.
  boost::asio::awaitable<ExecutionSummary> execute_workflow(std::string workflow_id,
                                                            bool parallel = true);
  // Stores a changed graph (a new one too: an imported workflow), attached
  // to the engine's environment first.
  boost::asio::awaitable<void> save(WorkflowGraphPtr graph);

  // What the engine's graphs report to.
  const NodeEnvironmentPtr& environment() const { return environment_; }

 private:
  WorkflowGraphPtr attached(WorkflowGraphPtr graph) const;

  std::shared_ptr<WorkflowStorage> storage_;
  NodeEnvironmentPtr environment_;
  std::shared_ptr<EventManager> events_;
};

// A new id under `prefix`: the clock in milliseconds, or one past the last
// number given out under the same prefix (thread-safe).
std::string make_id(std::string_view prefix);

}  // namespace vz
