/*
 * Keeps the table of node types and answers lookups, listings, searches and node creation from it.
 * Registration writes two structures that must stay in step: nodes_, keyed by type name, and
 * groups_, which lists the same names under their group. The read methods that take a type name go
 * through entry(), which throws InvalidArgument for an unknown one. Public descriptions are
 * assembled on each call from the metadata, the port types and the configuration schema, and both
 * the public listing and the search build on them.
 */
#include "nodes/registry.hpp"

#include <algorithm>
#include <cctype>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/text.hpp"

namespace vz {
namespace {

// A value of the probe configuration for a required field, by its schema type.
boost::json::value probe_value(const boost::json::object& property) {
  // A property whose "type" is absent or not a string, such as one described only by "$ref", is
  // treated as a string.
  std::string type = "string";
  if (auto* t = property.if_contains("type"); t && t->is_string())
    type = std::string(t->get_string());
  if (type == "integer") return 0;
  if (type == "number") return 0.0;
  if (type == "boolean") return false;
  if (type == "array") return boost::json::array{};
  if (type == "object") return boost::json::object{};
  // Also the answer for type names not listed above. If the configuration type rejects it,
  // get_public_node_info catches the error and leaves the ports empty.
  return "";
}

OrderedMap<std::string, std::string> type_names(const PortSchema& schema) {
  OrderedMap<std::string, std::string> out;
  for (const auto& [key, type] : schema) out.insert_or_assign(key, _format_type_annotation(type));
  return out;
}

}  // namespace

NodeRegistry::NodeRegistry() {
  // Indexing creates an empty list for each group. list_nodes can therefore use at() on a group
  // without nodes, and list_groups names the empty groups too.
  for (const auto& [group, text] : EnumTraits<NodeGroup>::values) groups_[group];
}

void NodeRegistry::register_node(const std::string& node_type, NodeClass node_class,
                                 ConfigClass config_class, NodeMetadata metadata,
                                 std::filesystem::path directory) {
  // All checks run before the first write, so a rejected registration leaves both maps unchanged.
  if (nodes_.contains(node_type))
    throw InvalidArgument("Node type '" + node_type + "' is already registered");
  if (!node_class.is_workflow_node)
    throw TypeError("node_class must be a subclass of WorkflowNode");
  if (!config_class.is_node_config)
    throw TypeError("config_class must be a subclass of NodeConfig");
  if (!config_class.type)
    throw TypeError("config_class '" + config_class.name + "' has no configuration type");
  // Copied out here because metadata is moved into the entry before groups_ is updated.
  const NodeGroup group = metadata.group;
  nodes_.insert_or_assign(node_type, NodeInfo{std::move(node_class), std::move(config_class),
                                              std::move(metadata), std::move(directory)});
  groups_[group].push_back(node_type);
}

void NodeRegistry::unregister_node(const std::string& node_type) {
  auto it = nodes_.find(node_type);
  if (it == nodes_.end()) throw InvalidArgument("Node type '" + node_type + "' is not registered");
  // The group is read from the entry, so this has to happen before the entry is erased. The other
  // names in the list keep their order.
  auto& list = groups_[it->second.metadata.group];
  list.erase(std::remove(list.begin(), list.end(), node_type), list.end());
  nodes_.erase(node_type);
}

// The reference points into nodes_, so it must not be used once the type is unregistered.
const NodeInfo& NodeRegistry::entry(const std::string& node_type) const {
  auto it = nodes_.find(node_type);
  if (it == nodes_.end()) throw InvalidArgument("Unknown node type: " + node_type);
  return it->second;
}

const NodeClass& NodeRegistry::get_node_class(const std::string& node_type) const {
  return entry(node_type).node_class;
}
const ConfigClass& NodeRegistry::get_config_class(const std::string& node_type) const {
  return entry(node_type).config_class;
}
const NodeInfo& NodeRegistry::get_node_info(const std::string& node_type) const {
  return entry(node_type);
}

std::vector<std::string> NodeRegistry::list_nodes(std::optional<NodeGroup> group) const {
  // The names come in registration order, as register_node appends them.
  if (group) return groups_.at(*group);
  return nodes_.keys();
}

std::vector<NodeGroup> NodeRegistry::list_groups() const { return groups_.keys(); }

OrderedMap<NodeGroup, std::vector<std::string>> NodeRegistry::get_nodes_by_group() const {
  return groups_;
}

// Throws for an unknown type. A failure while probing for ports or while splitting the schema only
// empties the fields concerned, and neither part affects the other.
NodeRegistryInfo NodeRegistry::get_public_node_info(const std::string& node_type) const {
  const NodeInfo& info = entry(node_type);
  NodeRegistryInfo out;
  out.node_type = info.metadata.node_type;
  out.name = info.metadata.name;
  out.description = info.metadata.description;
  out.group = info.metadata.group;
  out.version = info.metadata.version;
  out.tags = info.metadata.tags;

  // Ports declared statically are read as they are. Otherwise they come from
  // a probe node built from the least configuration that may validate;
  // whatever cannot be worked out stays empty.
  if (info.node_class.input_ports && info.node_class.output_ports) {
    out.input_schema = type_names(info.node_class.input_ports());
    out.output_schema = type_names(info.node_class.output_ports());
  } else {
    try {
      const boost::json::object full = info.config_class.type->schema();
      // "name" is preset, so the loop below skips it. With "name" and a number "alpha" required,
      // the probe becomes {"name": "dummy", "alpha": 0.0}.
      boost::json::object probe{{"name", "dummy"}};
      const auto* props = full.if_contains("properties");
      if (const auto* required = full.if_contains("required")) {
        for (const auto& name : required->as_array()) {
          const std::string key(name.as_string());
          // A required field that "properties" does not describe is left out, as there is no type
          // to choose a value from.
          if (probe.contains(key) || !props || !props->as_object().contains(key)) continue;
          probe[key] = probe_value(props->as_object().at(key).as_object());
        }
      }
      auto config = info.config_class.type->from_json(probe);
      auto node = info.node_class.create("dummy", std::move(config), std::nullopt);
      // Each direction has its own try, so a node that cannot tell its inputs can still report its
      // outputs.
      try {
        out.input_schema = type_names(node->get_input_schema());
      } catch (...) {
      }
      try {
        out.output_schema = type_names(node->get_output_schema());
      } catch (...) {
      }
    } catch (...) {
      out.input_schema = {};
      out.output_schema = {};
    }
  }

  try {
    // Splits the configuration schema into the fields of NodeConfig and those the node type adds.
    // If the base has "name" and the full schema has "name" and "alpha", the node part holds only
    // "alpha".
    const boost::json::object base = record_schema<NodeConfig>();
    const boost::json::object full = info.config_class.type->schema();
    boost::json::object base_schema{{"properties", base.at("properties")},
                                    {"required", base.at("required")},
                                    {"type", "object"}};
    boost::json::object node_props;
    const auto& base_props = base.at("properties").as_object();
    for (const auto& p : full.at("properties").as_object())
      if (!base_props.contains(p.key())) node_props[p.key()] = p.value();
    boost::json::array node_required;
    const auto& base_required = base.at("required").as_array();
    // A schema without "required" gives an empty array here, while one without "properties" has
    // already thrown at at() and ends in the catch below.
    if (const auto* req = full.if_contains("required"))
      for (const auto& r : req->as_array())
        if (std::find(base_required.begin(), base_required.end(), r) == base_required.end())
          node_required.push_back(r);
    boost::json::object node_schema{{"properties", std::move(node_props)},
                                    {"required", std::move(node_required)},
                                    {"type", "object"}};
    // Definitions go along whole, so that "$ref" entries among the node's own properties still
    // resolve.
    if (const auto* defs = full.if_contains("$defs")) node_schema["$defs"] = *defs;
    // Assigned only after both parts are complete, so the two are either filled together or
    // emptied together.
    out.base_config_schema = std::move(base_schema);
    out.node_config_schema = std::move(node_schema);
  } catch (...) {
    out.base_config_schema = {};
    out.node_config_schema = {};
  }
  return out;
}

std::vector<NodeRegistryInfo> NodeRegistry::list_public_nodes(
    std::optional<NodeGroup> group) const {
  std::vector<NodeRegistryInfo> out;
  // Types without static ports have a probe node attempted for them on each call.
  for (const auto& node_type : list_nodes(group)) out.push_back(get_public_node_info(node_type));
  return out;
}

std::vector<NodeRegistryInfo> NodeRegistry::search_nodes(
    std::optional<std::string> query, std::optional<NodeGroup> group,
    std::optional<std::vector<std::string>> tags) const {
  std::vector<NodeRegistryInfo> out;
  // A missing query and an empty one both give an empty needle, which matches every node.
  // Otherwise the match is a case-insensitive substring search.
  const std::string needle = query ? to_lower(*query) : std::string();
  for (const auto& node_type : list_nodes(group)) {
    const NodeMetadata& m = entry(node_type).metadata;
    const bool text_match = needle.empty() || to_lower(m.name).find(needle) != std::string::npos ||
                            to_lower(m.description).find(needle) != std::string::npos ||
                            to_lower(m.node_type).find(needle) != std::string::npos;
    // No tags, or an empty list, means no tag filter.
    bool tag_match = !tags || tags->empty();
    // One shared tag is enough: a search for "a" and "b" finds a node tagged only "b". Tags are
    // compared exactly, including case.
    if (!tag_match)
      for (const auto& t : *tags)
        if (std::find(m.tags.begin(), m.tags.end(), t) != m.tags.end()) tag_match = true;
    // The filters need only the metadata, so the costlier public description is built for matches
    // alone.
    if (text_match && tag_match) out.push_back(get_public_node_info(node_type));
  }
  return out;
}

bool NodeRegistry::has_custom_endpoints(const std::string& node_type) const {
  return !get_custom_endpoints(node_type).empty();
}

std::vector<NodeEndpointDefinition> NodeRegistry::get_custom_endpoints(
    const std::string& node_type) const {
  return entry(node_type).node_class.custom_endpoints();
}

std::vector<std::string> NodeRegistry::list_nodes_with_custom_endpoints() const {
  std::vector<std::string> out;
  for (const auto& [node_type, info] : nodes_)
    if (!info.node_class.custom_endpoints().empty()) out.push_back(node_type);
  return out;
}

std::string NodeRegistry::detect_node_type(const WorkflowNode& node) const {
  for (const auto& [node_type, info] : nodes_)
    if (info.node_class.is_instance(node)) return node_type;
  return "unknown";
}

std::unique_ptr<WorkflowNode> NodeRegistry::create_node(
    const std::string& node_type, std::string node_id, const boost::json::value& config_data,
    std::optional<std::string> workflow_id) const {
  const NodeInfo& info = entry(node_type);
  // Unlike in the probe, nothing is caught here: an error from reading the configuration reaches
  // the caller, and no node is created.
  auto config = info.config_class.type->from_json(config_data);
  return info.node_class.create(std::move(node_id), std::move(config), std::move(workflow_id));
}

std::string _format_type_annotation(const std::optional<PortType>& type) {
  if (!type) return std::string(kMissingTypeName);
  const PortType& t = *type;
  // Calls back into the formatter for each part, so nested types work out to any depth: a generic
  // "dict" of "str" and a list of "DataSet" gives "dict[str, list[DataSet]]".
  auto joined = [](const std::vector<PortType>& types) {
    std::string out;
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i) out += ", ";
      out += _format_type_annotation(types[i]);
    }
    return out;
  };
  switch (t.kind()) {
    case PortType::Kind::Any:
      return "Any";
    case PortType::Kind::Null:
      return std::string(kNullTypeName);
    case PortType::Kind::Plain:
      return t.name();
    case PortType::Kind::Generic:
      // Without arguments the brackets are dropped, giving "list" and not "list[]".
      return t.args().empty() ? t.origin().name()
                              : t.origin().name() + "[" + joined(t.args()) + "]";
    case PortType::Kind::Optional:
      // An optional is written as a union with null last, the same form as an explicit two-member
      // union.
      return "Union[" + _format_type_annotation(t.inner()) + ", " + std::string(kNullTypeName) +
             "]";
    case PortType::Kind::Union:
      return "Union[" + joined(t.members()) + "]";
  }
  // Reached only for a kind outside the cases above. With no default label, compilers can warn
  // when a new kind is not handled.
  return "Any";
}

}  // namespace vz
