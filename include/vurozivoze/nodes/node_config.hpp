#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vurozivoze/core/record.hpp"

namespace vz {

struct NodeConfig;

// What the framework knows of a configuration type without knowing the type:
// its name, its JSON schema, and how to build one from JSON (with every field
// checked). Made once per type by `config_type_of<T>()`.
struct ConfigType {
  std::string name;
  std::function<boost::json::object()> schema;
  // Throws ValidationError listing every offending field.
  std::function<std::shared_ptr<NodeConfig>(const boost::json::value&)> from_json;
};

// The validated base of every node type's configuration. A node type's own
// configuration derives from it through `NodeConfigOf` and appends its fields:
//
//   struct ScaleConfig : vz::NodeConfigOf<ScaleConfig> {
//     double factor = 1.0;
//     static constexpr std::string_view record_name = "ScaleConfig";
//     static auto record_fields() {
//       return std::tuple_cat(NodeConfig::record_fields(),
//                             std::tuple{vz::field(&ScaleConfig::factor, "factor", "Scale
//                             factor")});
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

  // Every field, base fields first, in declaration order.
  virtual void write_json(JsonWriter& w) const;
  virtual const ConfigType& config_type() const;
  // The fields as a JSON object.
  boost::json::object to_json_object() const;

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

// Hidden, so that each library keeps its own: the runtime would otherwise
// merge the function's static across plug-ins, and a plug-in would be handed
// the type of another plug-in's configuration class of the same name.
template <class T>
[[gnu::visibility("hidden")]] const ConfigType& config_type_of() {
  static const ConfigType type{std::string(T::record_name), [] { return record_schema<T>(); },
                               [](const boost::json::value& v) -> std::shared_ptr<NodeConfig> {
                                 return std::make_shared<T>(record_from_json<T>(v));
                               }};
  return type;
}

// The base of a node type's own configuration: gives it the polymorphic
// operations from its record declaration.
template <class Derived>
struct NodeConfigOf : NodeConfig {
  void write_json(JsonWriter& w) const override {
    write_record(w, static_cast<const Derived&>(*this));
  }
  const ConfigType& config_type() const override { return config_type_of<Derived>(); }
};

}  // namespace vz
