// A plug-in that needs a library the loader cannot find.
#include "vurozivoze/nodes/plugin.hpp"

// Registers a node whose output comes from a function that is only declared here, so its
// definition has to be supplied by another library.
int fixture_dependency_value();

namespace {

struct NeedyConfig : vz::NodeConfigOf<NeedyConfig> {
  static constexpr std::string_view record_name = "NeedyConfig";
  static auto record_fields() { return NodeConfig::record_fields(); }
};

class NeedyNode : public vz::Node<NeedyNode, NeedyConfig> {
 public:
  static constexpr std::string_view class_name = "NeedyNode";
  using Node::Node;
  vz::PortSchema get_input_schema() const override { return {}; }
  vz::PortSchema get_output_schema() const override { return {{"output", vz::PortType::int_()}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap&) override {
    // This call is what ties the plug-in to that library; the declaration alone, without a use,
    // would create no dependency.
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{fixture_dependency_value()}}};
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<NeedyNode>(); }
