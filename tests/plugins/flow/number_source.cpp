// A test node type: gives the configured number.
#include "vurozivoze/nodes/plugin.hpp"

namespace {

struct NumberSourceConfig : vz::NodeConfigOf<NumberSourceConfig> {
  double value = 0.0;
  static constexpr std::string_view record_name = "NumberSourceConfig";
  static auto record_fields() {
    // The inherited fields are joined in front of `value`; returning `value` alone would drop them
    // from this record.
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{vz::field(&NumberSourceConfig::value, "value", "The number")});
  }
};

class NumberSourceNode : public vz::Node<NumberSourceNode, NumberSourceConfig> {
 public:
  static constexpr std::string_view class_name = "NumberSourceNode";
  using Node::Node;
  vz::PortSchema get_input_schema() const override { return {}; }
  vz::PortSchema get_output_schema() const override { return {{"output", vz::PortType::float_()}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap&) override {
    // The key repeats the port name declared in get_output_schema, and the double fits its float
    // type; a configured 2.5 comes out as 2.5, an unset value as 0.0.
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{cfg().value}}};
  }
};

}  // namespace

// The node class has internal linkage, so this registration is what exposes it outside the unit.
VZ_NODE_PLUGIN(registrar) { registrar.add_node<NumberSourceNode>(); }
