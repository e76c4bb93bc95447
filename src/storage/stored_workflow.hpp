#pragma once

// The form in which a store keeps a workflow, and rebuilding a workflow from
// it. A store gives back what it acknowledged: unlike an import, rebuilding
// refuses nothing that the service itself let a workflow become. A cycle
// (connections may close one; only a run refuses it) is kept as it was, and
// a node whose type is not registered now (its plug-in is missing) or whose
// configuration its type no longer accepts stands in as an UnavailableNode:
// it keeps its stored type name and configuration document, so the workflow
// is stored back unchanged and works again once the plug-in is back.
//
// Threads: on the event loop (or before it runs), like the graphs it reads
// and builds.

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "vurozivoze/nodes/node_base.hpp"
#include "workflow/graph.hpp"
#include "workflow/workflow_file.hpp"

namespace vz {

class NodeRegistry;

// A node of a type that cannot be built now. Its registered type reads
// "unknown" (no registered type matches it), it has no ports, and running it
// fails with a message that names the missing type. Its configuration is the
// stored document itself, given back member for member.
class UnavailableNode : public WorkflowNode {
 public:
  static constexpr std::string_view class_name = "UnavailableNode";

  // `reason`: why the stored type could not be built (its plug-in is
  // missing, or it refused the configuration).
  UnavailableNode(std::string node_id, std::string node_type, boost::json::object config,
                  std::string reason);

  std::string_view node_class_name() const override { return class_name; }
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {}; }
  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap& input_data) override;

  // The node type the workflow was stored with.
  const std::string& stored_type() const { return stored_type_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string stored_type_;
  std::string reason_;
};

// The snapshot of `graph` (snapshot_workflow) with every UnavailableNode
// under its stored type name, and the file form a store keeps made from it.
WorkflowSnapshot stored_workflow_snapshot(const WorkflowGraph& graph, const NodeRegistry& registry);
WorkflowFile stored_workflow_file(const WorkflowGraph& graph, const NodeRegistry& registry,
                                  const boost::json::object* positions = nullptr);

// Rebuilds a stored workflow under `workflow_id`: nodes in their order (an
// UnavailableNode for each one that cannot be built), connections in their
// order without type checks (they were checked when made), cycles included.
// Only what cannot be represented at all is left out, with a log line: a
// second node of the same id, a connection to a node the document lacks.
WorkflowGraphPtr restore_workflow(const WorkflowFile& file, std::string workflow_id,
                                  const NodeRegistry& registry);

}  // namespace vz
