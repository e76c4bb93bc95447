#include "api/workflow_models.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/errors.hpp"
#include "storage/factory.hpp"
#include "storage/memory_storage.hpp"

namespace vz::api {

ExecutionEngine& get_execution_engine() {
  // Never destroyed: event streams and background runs may still reach it
  // while the loop is torn down.
  static auto* engine = new ExecutionEngine();
  return *engine;
}

std::shared_ptr<DataSetStorage> get_storage() {
  static auto* storage = new std::shared_ptr<DataSetStorage>(create_dataset_storage("memory"));
  return *storage;
}

WorkflowResponse WorkflowResponse::of(const WorkflowGraph& graph) {
  return WorkflowResponse{
      .workflow_id = graph.workflow_id,
      .name = graph.metadata.name,
      .description = graph.metadata.description,
      .tags = graph.metadata.tags,
      .status = graph.status,
      .created_at = graph.metadata.created_at,
      .updated_at = graph.metadata.updated_at,
      .node_count = static_cast<std::int64_t>(graph.nodes().size()),
      .connection_count = static_cast<std::int64_t>(graph.connections().size())};
}

NodeResponse NodeResponse::of(const WorkflowNode& node, std::string node_type) {
  return NodeResponse{.node_id = node.node_id,
                      .node_type = std::move(node_type),
                      .name = node.config->name,
                      .status = node.status,
                      .error_message = node.error_message,
                      .execution_time = node.execution_time,
                      .has_outputs = !node.outputs->empty(),
                      .cache_enabled = node.config->cache_enabled,
                      .config = node.config->to_json_object()};
}

OutputEntry OutputEntry::of(const NodeOutput& output) {
  return OutputEntry{.created_at = output.created_at,
                     .has_data = !output.data.is_null(),
                     .data = output.data,
                     .metadata = output.metadata};
}

ConnectionValidationResponse ConnectionValidationResponse::of(
    const ConnectionValidationResult& result) {
  ConnectionValidationResponse response{.is_valid = result.is_valid};
  for (const ValidationIssue& issue : result.issues) {
    const ValidationIssueResponse converted{issue};
    response.issues.push_back(converted);
    if (issue.severity == ValidationSeverity::ERROR) response.errors.push_back(converted);
    if (issue.severity == ValidationSeverity::WARNING) response.warnings.push_back(converted);
  }
  return response;
}

boost::asio::awaitable<WorkflowGraphPtr> require_workflow(const std::string& workflow_id) {
  auto lookup = get_execution_engine().get_workflow(workflow_id);
  WorkflowGraphPtr graph = co_await std::move(lookup);
  if (!graph) throw NotFound("Workflow '" + workflow_id + "' not found");
  co_return graph;
}

NodePtr require_node(const WorkflowGraph& graph, const std::string& node_id) {
  NodePtr node = graph.get_node(node_id);
  if (!node) throw NotFound("Node '" + node_id + "' not found in workflow");
  return node;
}

boost::asio::awaitable<void> write_back(const WorkflowGraphPtr& graph) {
  auto store = get_execution_engine()._storage->store_workflow(graph->workflow_id, graph);
  co_await std::move(store);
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

}  // namespace vz::api
