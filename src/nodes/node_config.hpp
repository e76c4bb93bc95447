#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/record.hpp"

namespace vz {

// The validated base of every node type's configuration. A node type's own
// configuration derives from it and appends its fields:
//
//   struct ScaleConfig : vz::NodeConfig {
//     double factor = 1.0;
//     static constexpr std::string_view record_name = "ScaleConfig";
//     static auto record_fields() {
//       return std::tuple_cat(NodeConfig::record_fields(),
//                             std::tuple{vz::field(&ScaleConfig::factor, "factor", "Scale factor")});
//     }
//   };
//
// Keys a configuration does not declare are dropped without an error.
struct NodeConfig {
  std::string name;
  std::optional<std::string> description;
  bool cache_enabled = true;
  bool auto_execute = false;

  virtual ~NodeConfig() = default;

  static constexpr std::string_view record_name = "NodeConfig";
  static constexpr std::string_view record_description =
      "Base configuration for all workflow nodes.";
  static auto record_fields() {
    return std::tuple{
        required_field(&NodeConfig::name, "name", "Human-readable node name"),
        field(&NodeConfig::description, "description", "Node description"),
        field(&NodeConfig::cache_enabled, "cache_enabled", "Whether caching is enabled"),
        field(&NodeConfig::auto_execute, "auto_execute",
              "Whether to automatically execute the node when inputs are available")};
  }
};

}  // namespace vz
