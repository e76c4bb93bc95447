#include "service/execution_engine.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "nodes/cache_budget.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz {

namespace asio = boost::asio;

namespace {

InvalidArgument not_found(const std::string& workflow_id) {
  return InvalidArgument("Workflow '" + workflow_id + "' not found");
}

}  // namespace

ExecutionEngine::ExecutionEngine(std::shared_ptr<WorkflowStorage> storage,
                                 NodeEnvironmentPtr environment,
                                 std::shared_ptr<EventManager> events)
    : storage_(std::move(storage)),
      environment_(std::move(environment)),
      events_(std::move(events)) {
  if (!storage_) throw InvalidArgument("The execution engine needs a workflow store");
}

WorkflowGraphPtr ExecutionEngine::attached(WorkflowGraphPtr graph) const {
  // Graphs come from this engine or from the store it was built with (a
  // database loads them at start); each is attached once.
  if (graph && graph->environment() != environment_) graph->attach(environment_);
  return graph;
}

asio::awaitable<WorkflowGraphPtr> ExecutionEngine::create_workflow(std::string workflow_id,
                                                                   WorkflowMetadata metadata) {
  // The in-memory store never suspends, so nothing runs between the check
  // and the store.
  auto existing = storage_->get_workflow(workflow_id);
  if (co_await std::move(existing))
    throw InvalidArgument("Workflow '" + workflow_id + "' already exists");
  auto graph = attached(std::make_shared<WorkflowGraph>(workflow_id, std::move(metadata)));
  auto storing = storage_->store_workflow(workflow_id, graph);
  co_await std::move(storing);
  co_return graph;
}

asio::awaitable<WorkflowGraphPtr> ExecutionEngine::update_workflow(
    std::string workflow_id, std::optional<std::string> name,
    std::optional<std::string> description) {
  auto fetching = get_workflow(workflow_id);
  WorkflowGraphPtr graph = co_await std::move(fetching);
  if (!graph) throw not_found(workflow_id);
  if (name) graph->metadata.name = std::move(*name);
  if (description) graph->metadata.description = std::move(description);
  graph->metadata.updated_at = now_timestamp();
  auto storing = storage_->store_workflow(workflow_id, graph);
  co_await std::move(storing);
  co_return graph;
}

asio::awaitable<WorkflowGraphPtr> ExecutionEngine::get_workflow(std::string workflow_id) {
  auto fetching = storage_->get_workflow(std::move(workflow_id));
  co_return attached(co_await std::move(fetching));
}

asio::awaitable<WorkflowGraphPtr> ExecutionEngine::require_workflow(std::string workflow_id) {
  auto fetching = get_workflow(workflow_id);
  WorkflowGraphPtr graph = co_await std::move(fetching);
  if (!graph) throw NotFound("Workflow '" + workflow_id + "' not found");
  co_return graph;
}

asio::awaitable<bool> ExecutionEngine::delete_workflow(std::string workflow_id) {
  auto fetching = storage_->get_workflow(workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(fetching);
  auto deleting = storage_->delete_workflow(workflow_id);
  const bool deleted = co_await std::move(deleting);
  // Its recent events go with it, but only once nothing can publish under
  // its id any more: a run still going keeps numbering its events where it
  // was, so a resumable stream never sees the numbers start again mid-run.
  // Its cache statistics go then too.
  const auto release = [id = workflow_id, events = events_,
                        budget = environment_ ? environment_->cache_budget : nullptr] {
    if (events) events->forget_journal(id);
    if (budget) budget->forget_workflow(id);
  };
  if (deleted && graph)
    graph->when_released(release);
  else if (deleted)
    release();
  co_return deleted;
}

asio::awaitable<std::vector<std::string>> ExecutionEngine::list_workflows() {
  auto listing = storage_->list_workflows();
  co_return co_await std::move(listing);
}

asio::awaitable<ExecutionSummary> ExecutionEngine::execute_workflow(std::string workflow_id,
                                                                    bool parallel) {
  auto fetching = get_workflow(workflow_id);
  WorkflowGraphPtr graph = co_await std::move(fetching);
  if (!graph) throw not_found(workflow_id);
  auto running = graph->execute(parallel);
  ExecutionSummary summary = co_await std::move(running);
  auto storing = storage_->store_workflow(workflow_id, graph);
  co_await std::move(storing);
  co_return summary;
}

asio::awaitable<void> ExecutionEngine::save(WorkflowGraphPtr graph) {
  attached(graph);
  auto storing = storage_->store_workflow(graph->workflow_id, graph);
  co_await std::move(storing);
}

std::string make_id(std::string_view prefix) {
  // The clock in milliseconds, or one past the last number given out under
  // the same prefix: creations within one millisecond (or after the clock
  // stepped back) get the next free number instead of a collision.
  static std::mutex mutex;
  static std::map<std::string, std::int64_t, std::less<>> last;
  const std::lock_guard lock(mutex);
  auto it = last.find(prefix);
  if (it == last.end()) it = last.emplace(std::string(prefix), 0).first;
  it->second = std::max<std::int64_t>(unix_time_ms(), it->second + 1);
  return std::string(prefix) + std::to_string(it->second);
}

}  // namespace vz
