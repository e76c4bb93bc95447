// A test node type: gives a small dataset (one missing value), a numeric
// array and a text, for the output forms.
#include <cmath>
#include <limits>

#include "nodes/plugin.hpp"

namespace {

// Discovery takes a plug-in's own configuration type, even one without
// fields of its own.
struct TableConfig : vz::NodeConfigOf<TableConfig> {
  static constexpr std::string_view record_name = "TableConfig";
  static auto record_fields() { return NodeConfig::record_fields(); }
};

class TableNode : public vz::Node<TableNode, TableConfig> {
 public:
  static constexpr std::string_view class_name = "TableNode";
  using Node::Node;
  vz::PortSchema get_input_schema() const override { return {}; }
  vz::PortSchema get_output_schema() const override {
    return {{"output", vz::PortType::dataset()}, {"array", vz::PortType::any()},
            {"label", vz::PortType::str()}};
  }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap&) override {
    auto registry = std::make_shared<vz::ParameterRegistry>();
    const auto x = registry->add_parameter("x", vz::ParameterType::DESIGN_VARIABLE);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto dataset = std::make_shared<const vz::DataSet>(vz::DataSetInit{
        .name = "table",
        .data = vz::DataArray::matrix(2, 2, {1.0, 0.5, 2.0, nan}),
        .column_ids = {0, x},
        .registry = registry});
    auto array = std::make_shared<const vz::DataArray>(vz::DataArray::matrix(2, 1, {3.0, 4.0}));
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{dataset}},
                              {"array", vz::NodeOutput{array}},
                              {"label", vz::NodeOutput{std::string("two rows")}}};
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<TableNode>(); }
