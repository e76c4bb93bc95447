#pragma once

// The file form of a workflow: one JSON document with the workflow's name,
// description and tags, its nodes (id, registered node type, configuration
// and the front end's position of each) and its connections. Exporting and
// importing it again rebuilds the same workflow under a new id; node ids are
// kept, so export, import and export again give the same document.
//
// Building checks the whole document before anything exists: every node
// type, every configuration, every connection (ends, duplicates, port
// types) and the absence of cycles, and refuses the document with every
// problem found. Nothing here touches a store; callers store the graph.
//
// Threads: on the event loop, like the graphs it reads and builds.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/record.hpp"
#include "workflow/graph.hpp"

namespace vz {

class NodeRegistry;

// The version written into every document; documents of other versions are
// refused.
inline constexpr std::int64_t kWorkflowFileVersion = 1;
// The value of the document's "format" member.
inline constexpr std::string_view kWorkflowFileFormat = "vurozivoze-workflow";

struct WorkflowFileNode {
  std::string id;
  std::string type;
  boost::json::object config;
  std::optional<boost::json::value> position;

  static constexpr std::string_view record_name = "WorkflowFileNode";
  static auto record_fields() {
    return std::tuple{
        required_field(&WorkflowFileNode::id, "id", "The node's id, unique in the document"),
        required_field(&WorkflowFileNode::type, "type", "The registered node type"),
        required_field(&WorkflowFileNode::config, "config", "The node's configuration"),
        field(&WorkflowFileNode::position, "position",
              "The front end's position of the node (any JSON), or null")};
  }
};

struct WorkflowFile {
  std::string format = std::string(kWorkflowFileFormat);
  std::int64_t format_version = kWorkflowFileVersion;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::vector<WorkflowFileNode> nodes;
  std::vector<NodeConnection> connections;

  static constexpr std::string_view record_name = "WorkflowFile";
  // A workflow of many thousand nodes is a document of many megabytes:
  // written on the worker pool.
  static constexpr bool write_off_loop = true;
  static auto record_fields() {
    return std::tuple{
        field(&WorkflowFile::format, "format", "Always \"vurozivoze-workflow\""),
        required_field(&WorkflowFile::format_version, "format_version",
                       "The version of this document's layout (1)"),
        required_field(&WorkflowFile::name, "name", "Workflow name"),
        field(&WorkflowFile::description, "description", "Workflow description"),
        field(&WorkflowFile::tags, "tags", "Free tags"),
        field(&WorkflowFile::nodes, "nodes", "The nodes, in the workflow's node order"),
        field(&WorkflowFile::connections, "connections",
              "The connections, in the order they were made")};
  }
};

// What a workflow's document is made of, taken from the graph in one cheap
// pass on the loop. Configurations are shared, immutable records, so the
// document can then be built from the snapshot on any thread.
struct WorkflowSnapshot {
  struct Node {
    std::string id;
    std::string type;
    std::shared_ptr<const NodeConfig> config;
  };
  WorkflowMetadata metadata;
  std::vector<Node> nodes;
  std::vector<NodeConnection> connections;
};
WorkflowSnapshot snapshot_workflow(const WorkflowGraph& graph, const NodeRegistry& registry);

// The document of a workflow. `positions` is the front end's object of node
// id to position, when it keeps one; a node without an entry gets null.
WorkflowFile export_workflow(const WorkflowSnapshot& snapshot,
                             const boost::json::object* positions = nullptr);
WorkflowFile export_workflow(const WorkflowGraph& graph, const NodeRegistry& registry,
                             const boost::json::object* positions = nullptr);

// Builds a new pending graph under `workflow_id` from the document, or throws
// ValidationError listing every problem (locations from the document's
// root, prefixed with `root`). Node types and configurations come from the
// registry.
WorkflowGraphPtr import_workflow(const WorkflowFile& file, std::string workflow_id,
                                 const NodeRegistry& registry, const Location& root = {});

// The positions of the document's nodes as the front end keeps them (node id
// to position), or nullopt when no node has one.
std::optional<boost::json::object> workflow_file_positions(const WorkflowFile& file);

// The UI store key under which the front end keeps the layout of a
// workflow: "layout.{workflow_id}", a JSON object whose "positions" member
// maps node ids to positions (beside the view it was left in).
std::string positions_key(std::string_view workflow_id);

}  // namespace vz
