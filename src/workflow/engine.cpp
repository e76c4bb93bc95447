/*
 * Offers the operations on workflows as coroutines over one WorkflowStorage. Methods that change
 * or run a workflow fetch its graph, work on that graph and store it again, so the store sees the
 * result only after the last step. An unknown id is an InvalidArgument when updating or executing,
 * a null graph from get_workflow, and whatever the store answers from delete_workflow. Deletion
 * also arranges when the events and cache statistics kept under the id are dropped.
 */
#include "workflow/engine.hpp"

#include "core/errors.hpp"
#include "events/event_manager.hpp"
#include "nodes/cache_budget.hpp"
#include "storage/factory.hpp"

namespace vz {

namespace asio = boost::asio;

namespace {

// Returns the exception rather than throwing it, so the `throw` stays visible at the call site.
InvalidArgument not_found(const std::string& workflow_id) {
  return InvalidArgument("Workflow '" + workflow_id + "' not found");
}

}  // namespace

// A null `storage` selects the one get_workflow_storage() supplies.
ExecutionEngine::ExecutionEngine(std::shared_ptr<WorkflowStorage> storage)
    : _storage(storage ? std::move(storage) : get_workflow_storage()) {}

asio::awaitable<WorkflowGraphPtr> ExecutionEngine::create_workflow(std::string workflow_id,
                                                                   WorkflowMetadata metadata) {
  // The in-memory store never suspends, so nothing runs between the check
  // and the store.
  auto existing = _storage->get_workflow(workflow_id);
  if (co_await std::move(existing))
    throw InvalidArgument("Workflow '" + workflow_id + "' already exists");
  auto graph = std::make_shared<WorkflowGraph>(workflow_id, std::move(metadata));
  auto storing = _storage->store_workflow(workflow_id, graph);
  co_await std::move(storing);
  co_return graph;
}

asio::awaitable<WorkflowGraphPtr> ExecutionEngine::update_workflow(
    std::string workflow_id, std::optional<std::string> name,
    std::optional<std::string> description) {
  auto fetching = _storage->get_workflow(workflow_id);
  WorkflowGraphPtr graph = co_await std::move(fetching);
  if (!graph) throw not_found(workflow_id);
  // An empty optional means "leave as it is", so this call can replace a description but not
  // remove it.
  if (name) graph->metadata.name = std::move(*name);
  if (description) graph->metadata.description = std::move(description);
  graph->metadata.updated_at = now_timestamp();
  auto storing = _storage->store_workflow(workflow_id, graph);
  co_await std::move(storing);
  co_return graph;
}

asio::awaitable<WorkflowGraphPtr> ExecutionEngine::get_workflow(std::string workflow_id) {
  auto fetching = _storage->get_workflow(std::move(workflow_id));
  co_return co_await std::move(fetching);
}

asio::awaitable<bool> ExecutionEngine::delete_workflow(std::string workflow_id) {
  // Fetched before the deletion, because the graph is needed afterwards to register the release on
  // it.
  auto fetching = _storage->get_workflow(workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(fetching);
  auto deleting = _storage->delete_workflow(workflow_id);
  const bool deleted = co_await std::move(deleting);
  // Its recent events go with it, but only once nothing can publish under
  // its id any more: a run still going keeps numbering its events where it
  // was, so a resumable stream never sees the numbers start again mid-run.
  // Its cache statistics go then too.
  const auto release = [id = workflow_id] {
    get_event_manager().forget_journal(id);
    cache_budget().forget_workflow(id);
  };
  // Without a graph there is nothing to wait for, so the release runs at once; if the store
  // deleted nothing, the events and statistics stay.
  if (deleted && graph)
    graph->when_released(release);
  else if (deleted)
    release();
  co_return deleted;
}

asio::awaitable<std::vector<std::string>> ExecutionEngine::list_workflows() {
  auto listing = _storage->list_workflows();
  co_return co_await std::move(listing);
}

asio::awaitable<ExecutionSummary> ExecutionEngine::execute_workflow(std::string workflow_id,
                                                                    bool parallel) {
  auto fetching = _storage->get_workflow(workflow_id);
  WorkflowGraphPtr graph = co_await std::move(fetching);
  if (!graph) throw not_found(workflow_id);
  auto running = graph->execute(parallel);
  ExecutionSummary summary = co_await std::move(running);
  // Stored only after the run has returned its summary; an exception from execute passes to the
  // caller before this step.
  auto storing = _storage->store_workflow(workflow_id, graph);
  co_await std::move(storing);
  co_return summary;
}

}  // namespace vz
