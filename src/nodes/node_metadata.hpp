/*
 * Describes node types as plain records: one holds what a plug-in states about its type, the other
 * what the API returns for it. Both carry a group from the same enum. Neither record converts
 * itself; each names its members in record_fields(), paired with their keys, so a member added to
 * a struct stays out of the record until it is listed there too.
 */
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "vurozivoze/core/enum_traits.hpp"
#include "vurozivoze/core/ordered_map.hpp"
#include "vurozivoze/core/record.hpp"

namespace vz {

// The groups node types are listed under, in their listing order.
enum class NodeGroup { INPUT, FILTERING, PROCESSING, SURROGATE, OUTPUT, ANALYSIS };

template <>
struct EnumTraits<NodeGroup> {
  static constexpr std::string_view name = "NodeGroup";
  // The array takes its length from the pairs, so an enumerator added to NodeGroup needs its pair
  // added here by hand.
  static constexpr std::array values{
      std::pair{NodeGroup::INPUT, std::string_view("Input")},
      std::pair{NodeGroup::FILTERING, std::string_view("Filtering")},
      std::pair{NodeGroup::PROCESSING, std::string_view("Processing")},
      std::pair{NodeGroup::SURROGATE, std::string_view("Surrogate")},
      std::pair{NodeGroup::OUTPUT, std::string_view("Output")},
      std::pair{NodeGroup::ANALYSIS, std::string_view("Analysis")}};
};

// What a plug-in says about its node type (its `metadata.json`:
// {"METADATA": {...}}).
struct NodeMetadata {
  std::string node_type;
  std::string name;
  std::string description;
  // This initializer merely keeps a fresh object defined: group is listed as a required field, so
  // a plug-in has to state it.
  NodeGroup group = NodeGroup::INPUT;
  std::string version = "1.0.0";
  std::vector<std::string> tags;

  static constexpr std::string_view record_name = "NodeMetadata";
  // The first four fields are required; version and tags may be left out and then keep their
  // member initializers, "1.0.0" and an empty list.
  static auto record_fields() {
    return std::tuple{required_field(&NodeMetadata::node_type, "node_type"),
                      required_field(&NodeMetadata::name, "name"),
                      required_field(&NodeMetadata::description, "description"),
                      required_field(&NodeMetadata::group, "group"),
                      field(&NodeMetadata::version, "version"),
                      field_null_as_default(&NodeMetadata::tags, "tags")};
  }
};

// The public description of a node type, as the API returns it.
struct NodeRegistryInfo {
  std::string node_type;
  std::string name;
  std::string description;
  NodeGroup group = NodeGroup::INPUT;
  // Has no default, unlike the version in NodeMetadata, because it is a required field here.
  std::string version;
  std::vector<std::string> tags;
  // Keys and values are both text, so types appear here by name and not as PortType objects.
  OrderedMap<std::string, std::string> input_schema;
  OrderedMap<std::string, std::string> output_schema;
  boost::json::object base_config_schema;
  boost::json::object node_config_schema;

  static constexpr std::string_view record_name = "NodeRegistryInfo";
  static auto record_fields() {
    return std::tuple{
        required_field(&NodeRegistryInfo::node_type, "node_type",
                       "Unique identifier for the node type"),
        required_field(&NodeRegistryInfo::name, "name", "Human-readable name"),
        required_field(&NodeRegistryInfo::description, "description", "Node description"),
        required_field(&NodeRegistryInfo::group, "group", "Node group/category"),
        required_field(&NodeRegistryInfo::version, "version", "Node version"),
        field(&NodeRegistryInfo::tags, "tags", "Tags for categorization"),
        required_field(&NodeRegistryInfo::input_schema, "input_schema", "Expected input types"),
        required_field(&NodeRegistryInfo::output_schema, "output_schema", "Expected output types"),
        required_field(&NodeRegistryInfo::base_config_schema, "base_config_schema",
                       "Base NodeConfig parameters"),
        required_field(&NodeRegistryInfo::node_config_schema, "node_config_schema",
                       "Node-specific configuration parameters")};
  }
};

}  // namespace vz
