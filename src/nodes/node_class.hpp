#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "nodes/node_base.hpp"

namespace vz {

// What the registry keeps of a node type: plain data plus a factory, so that
// listing or checking types never needs an instance.
struct NodeClass {
  std::string name;                // the class name
  std::vector<std::string> bases;  // the types it derives from, nearest first
  bool is_workflow_node = false;
  std::function<std::unique_ptr<WorkflowNode>(std::string node_id,
                                               std::shared_ptr<const NodeConfig> config,
                                               std::optional<std::string> workflow_id)>
      create;
  // True when `node` is an instance of this type or of a type derived from it.
  std::function<bool(const WorkflowNode& node)> is_instance;
  std::function<std::vector<NodeEndpointDefinition>()> custom_endpoints;
};

// What the registry keeps of a configuration type.
struct ConfigClass {
  std::string name;
  std::vector<std::string> bases;
  bool is_node_config = false;
  const ConfigType* type = nullptr;  // the registry refuses a class without one
};

template <class T>
concept HasCustomEndpoints = requires { T::get_custom_endpoints(); };

// The node class of a C++ node type (a `Node<Derived, Config>`).
template <class T>
NodeClass node_class_of() {
  NodeClass c;
  c.name = std::string(T::class_name);
  c.bases = {"WorkflowNode"};
  c.is_workflow_node = std::is_base_of_v<WorkflowNode, T>;
  c.create = [](std::string id, std::shared_ptr<const NodeConfig> config,
                std::optional<std::string> workflow_id) -> std::unique_ptr<WorkflowNode> {
    return std::make_unique<T>(std::move(id), std::move(config), std::move(workflow_id));
  };
  c.is_instance = [](const WorkflowNode& node) { return dynamic_cast<const T*>(&node) != nullptr; };
  if constexpr (HasCustomEndpoints<T>)
    c.custom_endpoints = [] { return T::get_custom_endpoints(); };
  else
    c.custom_endpoints = [] { return std::vector<NodeEndpointDefinition>{}; };
  return c;
}

template <class C>
ConfigClass config_class_of() {
  return ConfigClass{std::string(C::record_name), {"NodeConfig"}, std::is_base_of_v<NodeConfig, C>,
                     &config_type_of<C>()};
}

}  // namespace vz
