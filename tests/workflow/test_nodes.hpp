/*
 * Stores the schemas passed to make_node and returns copies of them from its getters, unless the
 * matching error text is set, in which case that getter throws it as a std::runtime_error.
 */
#pragma once

// A node type for the workflow tests whose port schemas are given per
// instance, and whose schema getters can be made to fail.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "vurozivoze/nodes/node_base.hpp"

namespace vz::testing {

class SchemaNode : public Node<SchemaNode, NodeConfig> {
 public:
  static constexpr std::string_view class_name = "SchemaNode";

  SchemaNode(std::string id, PortSchema inputs, PortSchema outputs)
      : Node(std::move(id), make_config()), in_(std::move(inputs)), out_(std::move(outputs)) {}

  PortSchema get_input_schema() const override {
    if (input_error) throw std::runtime_error(*input_error);
    return in_;
  }
  PortSchema get_output_schema() const override {
    if (output_error) throw std::runtime_error(*output_error);
    return out_;
  }
  // Yields empty outputs whatever the inputs; co_return is what makes the body a coroutine.
  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap&) override {
    co_return NodeOutputs{};
  }

  // Looked up on every getter call, so a test can set or clear them after the node is built.
  std::optional<std::string> input_error;
  std::optional<std::string> output_error;

 private:
  // Static because it runs for the base class constructor, before this class's own members exist.
  static std::shared_ptr<NodeConfig> make_config() {
    auto config = std::make_shared<NodeConfig>();
    config->name = "test node";
    return config;
  }

  PortSchema in_;
  PortSchema out_;
};

inline std::shared_ptr<SchemaNode> make_node(std::string id, PortSchema inputs,
                                             PortSchema outputs) {
  return std::make_shared<SchemaNode>(std::move(id), std::move(inputs), std::move(outputs));
}

}  // namespace vz::testing
