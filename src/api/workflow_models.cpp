/*
 * Fills the answer records from the engine's own objects: a graph, a node, one output or a
 * validation result goes in and a plain record comes out. require_node is the lookup that goes
 * before, and it turns an id the graph does not hold into a NotFound exception, so its callers get
 * a non-null node.
 */
#include "api/workflow_models.hpp"

#include "vurozivoze/core/errors.hpp"

namespace vz::api {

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

// The type name comes from the caller and is moved in. node.config and node.outputs are
// dereferenced unchecked, so both must be set.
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

// An output whose value is null still gives an entry, with has_data false and its own created_at.
OutputEntry OutputEntry::of(const NodeOutput& output) {
  return OutputEntry{.created_at = output.created_at,
                     .has_data = !output.data.is_null(),
                     .data = output.data,
                     .metadata = output.metadata};
}

ConnectionValidationResponse ConnectionValidationResponse::of(
    const ConnectionValidationResult& result) {
  // The verdict is copied, not worked out from the issues below.
  ConnectionValidationResponse response{.is_valid = result.is_valid};
  // One pass keeps the issues' order in all three lists: a WARNING followed by an ERROR gives two
  // issues, one error and one warning.
  for (const ValidationIssue& issue : result.issues) {
    const ValidationIssueResponse converted{issue};
    response.issues.push_back(converted);
    if (issue.severity == ValidationSeverity::ERROR) response.errors.push_back(converted);
    if (issue.severity == ValidationSeverity::WARNING) response.warnings.push_back(converted);
  }
  return response;
}

NodePtr require_node(const WorkflowGraph& graph, const std::string& node_id) {
  NodePtr node = graph.get_node(node_id);
  if (!node) throw NotFound("Node '" + node_id + "' not found in workflow");
  return node;
}

}  // namespace vz::api
