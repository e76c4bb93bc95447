#include "storage/stored_workflow.hpp"

#include <unordered_set>

#include "nodes/registry.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/log.hpp"

namespace vz {

namespace {

constexpr std::string_view kLogger = "vurozivoze.storage";

// The stored configuration document of a node that cannot be built, kept
// whole: written back member for member. The base fields are read from it
// where they have their usual types, so listings show the node's name.
struct StoredConfig : NodeConfig {
  boost::json::object document;

  // A field of another type keeps the NodeConfig default but stays in the document: a stored
  // "name" of 5 leaves `name` untouched, and 5 is still written back.
  explicit StoredConfig(boost::json::object stored) : document(std::move(stored)) {
    if (const auto* v = document.if_contains("name"); v && v->is_string())
      name = std::string(v->get_string());
    if (const auto* v = document.if_contains("description"); v && v->is_string())
      description = std::string(v->get_string());
    if (const auto* v = document.if_contains("cache_enabled"); v && v->is_bool())
      cache_enabled = v->get_bool();
    if (const auto* v = document.if_contains("auto_execute"); v && v->is_bool())
      auto_execute = v->get_bool();
  }
  void write_json(JsonWriter& w) const override { w.value(document); }
};

// Joins the errors of a ValidationError as "location: message" with "; " between them, so two
// errors give "a: m1; b: m2". Other exceptions, and an empty error list, fall back to what().
std::string failure_text(const std::exception& e) {
  if (const auto* invalid = dynamic_cast<const ValidationError*>(&e)) {
    std::string text;
    for (const auto& error : invalid->errors())
      text += (text.empty() ? "" : "; ") + location_text(error.loc) + ": " + error.msg;
    if (!text.empty()) return text;
  }
  return e.what();
}

// The node as stored, or its stand-in when its type cannot build it now.
NodePtr rebuild_node(const WorkflowFileNode& node, const NodeRegistry& registry) {
  std::string reason;
  if (!registry.contains(node.type)) {
    reason = "its plug-in was not found at start-up";
  } else {
    // The failure ends here as a reason text, so one refused configuration doesn't stop the rest
    // of the workflow from being rebuilt.
    try {
      return registry.create_node(node.type, node.id, node.config);
    } catch (const std::exception& e) {
      reason = "its type refused the stored configuration (" + failure_text(e) + ")";
    }
  }
  return std::make_shared<UnavailableNode>(node.id, node.type, node.config, std::move(reason));
}

}  // namespace

UnavailableNode::UnavailableNode(std::string node_id, std::string node_type,
                                 boost::json::object config, std::string reason)
    : WorkflowNode(std::move(node_id), std::make_shared<const StoredConfig>(std::move(config))),
      stored_type_(std::move(node_type)),
      reason_(std::move(reason)) {}

boost::asio::awaitable<NodeOutputs> UnavailableNode::_execute_impl(const InputMap&) {
  throw InvalidArgument("Node '" + node_id + "' cannot run: its node type '" + stored_type_ +
                        "' is not available (" + reason_ + ")");
  // Not reached, but the co_return makes this body a coroutine: the exception then surfaces where
  // the result is awaited, not at the call.
  co_return NodeOutputs{};
}

WorkflowSnapshot stored_workflow_snapshot(const WorkflowGraph& graph,
                                          const NodeRegistry& registry) {
  WorkflowSnapshot snapshot = snapshot_workflow(graph, registry);
  for (WorkflowSnapshot::Node& entry : snapshot.nodes)
    if (const auto* stand_in = dynamic_cast<const UnavailableNode*>(graph.get_node(entry.id).get()))
      entry.type = stand_in->stored_type();
  return snapshot;
}

WorkflowFile stored_workflow_file(const WorkflowGraph& graph, const NodeRegistry& registry,
                                  const boost::json::object* positions) {
  return export_workflow(stored_workflow_snapshot(graph, registry), positions);
}

WorkflowGraphPtr restore_workflow(const WorkflowFile& file, std::string workflow_id,
                                  const NodeRegistry& registry) {
  auto graph = std::make_shared<WorkflowGraph>(
      std::move(workflow_id),
      WorkflowMetadata{.name = file.name, .description = file.description, .tags = file.tags});
  // Read from the graph because `workflow_id` was moved from above.
  const std::string where = "Workflow '" + graph->workflow_id + "': ";
  for (const WorkflowFileNode& node : file.nodes) {
    // Tested before rebuilding, so the first node of an id wins and a repeated one is never built.
    if (graph->get_node(node.id)) {
      log_warning(kLogger, where + "a second node '" + node.id + "' was left out");
      continue;
    }
    NodePtr rebuilt = rebuild_node(node, registry);
    // Must come before the move below, which leaves `rebuilt` null.
    if (const auto* stand_in = dynamic_cast<const UnavailableNode*>(rebuilt.get()))
      log_warning(kLogger, where + "node '" + node.id + "' of type '" + node.type +
                               "' is kept but cannot run: " + stand_in->reason());
    graph->add_node(std::move(rebuilt));
  }
  for (const NodeConnection& connection : file.connections) {
    try {
      // The catch is inside the loop, so a refused connection costs only itself and later ones are
      // still tried.
      graph->add_connection(connection, /*validate=*/false);
    } catch (const std::exception& e) {
      log_warning(kLogger, where + "a connection was left out: " + e.what());
    }
  }
  return graph;
}

}  // namespace vz
