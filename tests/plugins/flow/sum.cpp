// A test node type: adds every number connected to its list input.
#include "vurozivoze/nodes/plugin.hpp"

namespace {

// Discovery takes a plug-in's own configuration type, even one without
// fields of its own.
struct SumConfig : vz::NodeConfigOf<SumConfig> {
  static constexpr std::string_view record_name = "SumConfig";
  static auto record_fields() { return NodeConfig::record_fields(); }
};

class SumNode : public vz::Node<SumNode, SumConfig> {
 public:
  static constexpr std::string_view class_name = "SumNode";
  using Node::Node;
  vz::PortSchema get_input_schema() const override {
    return {{"values", vz::PortType::list_of(vz::PortType::float_())}};
  }
  vz::PortSchema get_output_schema() const override { return {{"output", vz::PortType::float_()}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap& inputs) override {
    double total = 0;
    for (const vz::NodeValue& item : *inputs.at("values").as_list())
      total += *item.get_if<double>();
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{total}}};
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<SumNode>(); }
