#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "vurozivoze/nodes/node_base.hpp"

namespace vz {

// What the registry keeps of a configuration type.
struct ConfigClass {
  std::string name;
  std::vector<std::string> bases;
  bool is_node_config = false;
  const ConfigType* type = nullptr;  // the registry refuses a class without one
};

// What the registry keeps of a node type: plain data plus a factory, so that
// listing or checking types never needs an instance.
struct NodeClass {
  std::string name;                // the class name
  std::vector<std::string> bases;  // the types it derives from, nearest first
  bool is_workflow_node = false;
  // The node type's own configuration type: the one its nodes are built with.
  ConfigClass config_class;
  std::function<std::unique_ptr<WorkflowNode>(std::string node_id,
                                              std::shared_ptr<const NodeConfig> config,
                                              std::optional<std::string> workflow_id)>
      create;
  // True when `node` is an instance of this type or of a type derived from it.
  std::function<bool(const WorkflowNode& node)> is_instance;
  std::function<std::vector<NodeEndpointDefinition>()> custom_endpoints;
  // The ports of a node type that declares them statically (the same for
  // every configuration), read without building a node; empty otherwise.
  std::function<PortSchema()> input_ports;
  std::function<PortSchema()> output_ports;
};

// True when `type` is `base` or derives from it publicly. Types are told
// apart by their type_info objects, not by their names as dynamic_cast does:
// two plug-ins may each define a class of the same name, and neither may be
// taken for the other.
bool is_same_or_derived_type(const std::type_info& type, const std::type_info& base);

template <class T>
concept HasCustomEndpoints = requires {
  T::get_custom_endpoints();
};

template <class C>
ConfigClass config_class_of() {
  return ConfigClass{std::string(C::record_name),
                     {"NodeConfig"},
                     std::is_base_of_v<NodeConfig, C>,
                     &config_type_of<C>()};
}

// The node class of a C++ node type (a `Node<Derived, Config>`), paired with
// its configuration type.
template <class T>
NodeClass node_class_of() {
  NodeClass c;
  c.name = std::string(T::class_name);
  c.bases = {"WorkflowNode"};
  c.is_workflow_node = std::is_base_of_v<WorkflowNode, T>;
  c.config_class = config_class_of<typename T::config_type>();
  c.create = [](std::string id, std::shared_ptr<const NodeConfig> config,
                std::optional<std::string> workflow_id) -> std::unique_ptr<WorkflowNode> {
    return std::make_unique<T>(std::move(id), std::move(config), std::move(workflow_id));
  };
  c.is_instance = [](const WorkflowNode& node) {
    return is_same_or_derived_type(typeid(node), typeid(T));
  };
  if constexpr (requires { T::routes(); }) {
    c.custom_endpoints = [] {
      std::vector<NodeEndpointDefinition> definitions;
      for (NodeRoute& route : T::routes()) definitions.push_back(std::move(route.definition));
      return definitions;
    };
  } else if constexpr (HasCustomEndpoints<T>) {
    c.custom_endpoints = [] { return T::get_custom_endpoints(); };
  } else {
    c.custom_endpoints = [] { return std::vector<NodeEndpointDefinition>{}; };
  }
  if constexpr (
      requires { T::input_ports(); } && requires { T::output_ports(); }) {
    c.input_ports = [] { return T::input_ports(); };
    c.output_ports = [] { return T::output_ports(); };
  }
  return c;
}

}  // namespace vz
