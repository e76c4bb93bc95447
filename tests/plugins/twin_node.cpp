// Built twice, into two plug-ins that differ only in TWIN_FACTOR: the same
// class names, outside an anonymous namespace, in two libraries. Each unit
// defines two node types; the one whose name sorts last (BetaNode) is the
// unit's node type, and its configuration (AlphaConfig) sorts first.
#include "vurozivoze/nodes/plugin.hpp"

#ifndef TWIN_FACTOR
#error "TWIN_FACTOR must be defined"
#endif

namespace twin {

struct AlphaConfig : vz::NodeConfigOf<AlphaConfig> {
  double factor = TWIN_FACTOR;
  static constexpr std::string_view record_name = "AlphaConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{vz::field(&AlphaConfig::factor, "factor", "Multiplier")});
  }
};

struct ZuluConfig : vz::NodeConfigOf<ZuluConfig> {
  std::string unit = "m";
  static constexpr std::string_view record_name = "ZuluConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{vz::field(&ZuluConfig::unit, "unit", "Unit")});
  }
};

class AlphaNode : public vz::Node<AlphaNode, ZuluConfig> {
 public:
  static constexpr std::string_view class_name = "AlphaNode";
  using Node::Node;
  vz::PortSchema get_input_schema() const override { return {}; }
  vz::PortSchema get_output_schema() const override { return {{"unit", vz::PortType::str()}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap&) override {
    co_return vz::NodeOutputs{{"unit", vz::NodeOutput{cfg().unit}}};
  }
};

class BetaNode : public vz::Node<BetaNode, AlphaConfig> {
 public:
  static constexpr std::string_view class_name = "BetaNode";
  using Node::Node;
  vz::PortSchema get_input_schema() const override { return {{"value", vz::PortType::float_()}}; }
  vz::PortSchema get_output_schema() const override { return {{"output", vz::PortType::float_()}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap& inputs) override {
    const double value = *inputs.at("value").get_if<double>();
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{value * cfg().factor}}};
  }
};

}  // namespace twin

VZ_NODE_PLUGIN(registrar) {
  registrar.add_node<twin::AlphaNode>();
  registrar.add_node<twin::BetaNode>();
}
