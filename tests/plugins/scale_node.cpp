// A test node type: multiplies a number by the configured factor.
#include "vurozivoze/nodes/plugin.hpp"

namespace {

// Reads one number from the value port, multiplies it by the configured factor and gives the
// product; a value of 4 with factor 2.5 gives 10, and the default factor of 1.0 passes the number
// through unchanged.
struct ScaleConfig : vz::NodeConfigOf<ScaleConfig> {
  double factor = 1.0;
  static constexpr std::string_view record_name = "ScaleConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{vz::field(&ScaleConfig::factor, "factor", "Multiplier")});
  }
};

class ScaleNode : public vz::Node<ScaleNode, ScaleConfig> {
 public:
  static constexpr std::string_view class_name = "ScaleNode";
  using Node::Node;

  vz::PortSchema get_input_schema() const override { return {{"value", vz::PortType::float_()}}; }
  vz::PortSchema get_output_schema() const override { return {{"output", vz::PortType::float_()}}; }

  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap& inputs) override {
    // The input must be present and hold a double, as the float port declares, because the result
    // of get_if is dereferenced directly.
    const double value = *inputs.at("value").get_if<double>();
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{value * cfg().factor}}};
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<ScaleNode>(); }
