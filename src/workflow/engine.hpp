#pragma once

// The one execution engine of the service: creates, fetches, lists, updates,
// deletes and runs workflows, all kept in a workflow store (it keeps none
// itself). A graph fetched through it is the stored object itself.
//
// Threads: used only from the service's event loop; takes no lock (the
// store guards its own map). Failures: InvalidArgument "Workflow '{id}' not
// found" / "Workflow '{id}' already exists"; lookups that miss answer null or
// false; failures of the store and of a run propagate unchanged.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/storage.hpp"
#include "workflow/graph.hpp"

namespace vz {

class ExecutionEngine {
 public:
  // Without a store: the process-wide one (get_workflow_storage).
  explicit ExecutionEngine(std::shared_ptr<WorkflowStorage> storage = nullptr);

  // A new pending graph under the caller's id, stored and returned.
  boost::asio::awaitable<WorkflowGraphPtr> create_workflow(std::string workflow_id,
                                                           WorkflowMetadata metadata);
  // Sets the given fields (an absent one stays), moves updated_at, stores again.
  boost::asio::awaitable<WorkflowGraphPtr> update_workflow(
      std::string workflow_id, std::optional<std::string> name = std::nullopt,
      std::optional<std::string> description = std::nullopt);
  // The stored graph, or null.
  boost::asio::awaitable<WorkflowGraphPtr> get_workflow(std::string workflow_id);
  // False when there was none. A run under way goes on to its end.
  boost::asio::awaitable<bool> delete_workflow(std::string workflow_id);
  // Every id in the store's order (creation order for the in-memory store).
  boost::asio::awaitable<std::vector<std::string>> list_workflows();
  // Runs the graph (WorkflowGraph::execute), stores it again on success and
  // returns the summary.
  boost::asio::awaitable<ExecutionSummary> execute_workflow(std::string workflow_id,
                                                            bool parallel = true);

  // The store; the node and connection handlers store changed graphs here.
  std::shared_ptr<WorkflowStorage> _storage;
};

}  // namespace vz
