// A test node type that answers with the process it ran in.
#include <unistd.h>

#include "vurozivoze/nodes/plugin.hpp"

namespace {

struct ProcessIdConfig : vz::NodeConfigOf<ProcessIdConfig> {
  static constexpr std::string_view record_name = "ProcessIdConfig";
  // No settings of its own: the record consists of the fields taken from the base config.
  static auto record_fields() { return NodeConfig::record_fields(); }
};

class ProcessIdNode : public vz::Node<ProcessIdNode, ProcessIdConfig> {
 public:
  static constexpr std::string_view class_name = "ProcessIdNode";
  using Node::Node;
  static vz::PortSchema input_ports() { return {}; }
  static vz::PortSchema output_ports() { return {{"output", vz::PortType::int_()}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap&) override {
    // getpid is called while the node executes, so the answer names the process that runs this
    // body and not the one that built the graph.
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{vz::NodeValue(std::int64_t{::getpid()})}}};
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<ProcessIdNode>(); }
