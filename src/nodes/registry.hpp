#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nodes/node_metadata.hpp"
#include "vurozivoze/core/ordered_map.hpp"
#include "vurozivoze/nodes/node_class.hpp"
#include "vurozivoze/nodes/portable_value.hpp"

namespace vz {

// One registered node type.
struct NodeInfo {
  NodeClass node_class;
  ConfigClass config_class;
  NodeMetadata metadata;
  // The plug-in directory it was loaded from; empty for a type registered
  // by code. A worker process loads the type again from there.
  std::filesystem::path directory{};
};

// The catalogue of node types: filled once by discovery at start-up, only
// read afterwards (on the event loop, so without a lock).
class NodeRegistry {
 public:
  NodeRegistry();

  void register_node(const std::string& node_type, NodeClass node_class, ConfigClass config_class,
                     NodeMetadata metadata, std::filesystem::path directory = {});
  void unregister_node(const std::string& node_type);

  const NodeClass& get_node_class(const std::string& node_type) const;
  const ConfigClass& get_config_class(const std::string& node_type) const;
  const NodeInfo& get_node_info(const std::string& node_type) const;
  bool contains(const std::string& node_type) const { return nodes_.contains(node_type); }

  std::vector<std::string> list_nodes(std::optional<NodeGroup> group = std::nullopt) const;
  std::vector<NodeGroup> list_groups() const;
  OrderedMap<NodeGroup, std::vector<std::string>> get_nodes_by_group() const;

  NodeRegistryInfo get_public_node_info(const std::string& node_type) const;
  std::vector<NodeRegistryInfo> list_public_nodes(
      std::optional<NodeGroup> group = std::nullopt) const;
  std::vector<NodeRegistryInfo> search_nodes(
      std::optional<std::string> query = std::nullopt,
      std::optional<NodeGroup> group = std::nullopt,
      std::optional<std::vector<std::string>> tags = std::nullopt) const;

  bool has_custom_endpoints(const std::string& node_type) const;
  std::vector<NodeEndpointDefinition> get_custom_endpoints(const std::string& node_type) const;
  std::vector<std::string> list_nodes_with_custom_endpoints() const;

  // The registered type of a node: the first in registration order whose
  // class the node belongs to; "unknown" when none.
  std::string detect_node_type(const WorkflowNode& node) const;

  // The portable forms of the plug-ins' own value types.
  const ValueTypeCodecs& value_codecs() const { return value_codecs_; }
  void add_value_codec(ValueTypeCodec codec) { value_codecs_.add(std::move(codec)); }

  // Creates a node of a registered type from configuration data.
  std::unique_ptr<WorkflowNode> create_node(
      const std::string& node_type, std::string node_id, const boost::json::value& config_data,
      std::optional<std::string> workflow_id = std::nullopt) const;

 private:
  const NodeInfo& entry(const std::string& node_type) const;

  OrderedMap<std::string, NodeInfo> nodes_;
  OrderedMap<NodeGroup, std::vector<std::string>> groups_;
  ValueTypeCodecs value_codecs_;
};

// The type name of a port type: "DataSet", "list[DataSet]",
// "Union[DataSet, null]", "Any"; the missing type's name when absent.
std::string _format_type_annotation(const std::optional<PortType>& type);

// Discovery: the built-in directory, then every directory named in
// `nodes_dir_setting` (colon-separated). Plug-in failures are logged and
// skipped; discovery itself never fails.
void discover_nodes(NodeRegistry& registry, const std::filesystem::path& builtin_dir,
                    const std::string& nodes_dir_setting);

// Discovery into `registry` from the built-in nodes directory and the
// VUROZIVOZE_NODES_DIR setting.
void discover_and_register_nodes(NodeRegistry& registry, const std::string& nodes_dir_setting);

// Loads the one plug-in in `node_dir` (holding metadata.json and node.so)
// into `registry`. Throws InvalidArgument saying why when it cannot be
// loaded or registered; a plug-in whose type is already registered is left
// as it is.
void load_plugin_directory(NodeRegistry& registry, const std::filesystem::path& node_dir);

// The built-in nodes directory of this build or installation.
std::filesystem::path builtin_nodes_directory();

}  // namespace vz
