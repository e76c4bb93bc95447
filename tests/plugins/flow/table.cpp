// A test node type: gives a small dataset (one missing value), a numeric
// array and a text, for the output forms; or, with `rows` set, a dataset of
// that many rows of `columns` design variables (benchmarks of large answers).
#include <cmath>
#include <limits>

#include "vurozivoze/nodes/plugin.hpp"

namespace {

// Discovery takes a plug-in's own configuration type, even one without
// fields of its own.
struct TableConfig : vz::NodeConfigOf<TableConfig> {
  // Zero selects the small fixed dataset, and a positive count selects large_table().
  std::int64_t rows = 0;
  // Counts design variables only: a large table is one column wider, as its first column holds the
  // row numbers. It has no effect while rows is 0.
  std::int64_t columns = 10;
  static constexpr std::string_view record_name = "TableConfig";
  static auto record_fields() {
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{
            vz::field(&TableConfig::rows, "rows", "Rows of a large table; 0 for the small one")
                .at_least(0),
            vz::field(&TableConfig::columns, "columns", "Design variables of a large table")
                .at_least(1)});
  }
};

class TableNode : public vz::Node<TableNode, TableConfig> {
 public:
  static constexpr std::string_view class_name = "TableNode";
  using Node::Node;
  vz::PortSchema get_input_schema() const override { return {}; }
  vz::PortSchema get_output_schema() const override {
    return {{"output", vz::PortType::dataset()},
            {"array", vz::PortType::any()},
            {"label", vz::PortType::str()}};
  }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap&) override {
    // A large run fills only the output port; array and label get no value, so nothing should rely
    // on them when rows is set.
    if (cfg().rows > 0) co_return large_table();
    auto registry = std::make_shared<vz::ParameterRegistry>();
    const auto x = registry->add_parameter("x", vz::ParameterType::DESIGN_VARIABLE);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The cells are listed row by row, and column_ids names the columns in the same order: the
    // rows are (1.0, 0.5) and (2.0, missing), with id 0 over the first column and x over the
    // second. NaN marks the missing value.
    auto dataset = std::make_shared<const vz::DataSet>(
        vz::DataSetInit{.name = "table",
                        .data = vz::DataArray::matrix(2, 2, {1.0, 0.5, 2.0, nan}),
                        .column_ids = {0, x},
                        .registry = registry});
    auto array = std::make_shared<const vz::DataArray>(vz::DataArray::matrix(2, 1, {3.0, 4.0}));
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{dataset}},
                              {"array", vz::NodeOutput{array}},
                              {"label", vz::NodeOutput{std::string("two rows")}}};
  }

 private:
  vz::NodeOutputs large_table() const {
    const auto rows = static_cast<std::size_t>(cfg().rows);
    const auto columns = static_cast<std::size_t>(cfg().columns);
    auto registry = std::make_shared<vz::ParameterRegistry>();
    // Id 0 stands for the leading column, which is not registered here. The registered ids follow
    // in column order, so x0 labels column 1 of the matrix; ids must end up with columns + 1
    // entries to match its width.
    std::vector<vz::ParameterId> ids{0};
    for (std::size_t c = 0; c < columns; ++c)
      ids.push_back(
          registry->add_parameter("x" + std::to_string(c), vz::ParameterType::DESIGN_VARIABLE));
    std::vector<double> values(rows * (columns + 1));
    // Fills the flat buffer row by row, where cell (r, c) sits at r * (columns + 1) + c. With 2
    // columns, row 1 starts at index 3 and holds 2, then 0.001 + 1/7 (about 0.144), then 0.001 +
    // 2/7 (about 0.287). The values depend only on the position, so equal settings give equal
    // tables.
    for (std::size_t r = 0; r < rows; ++r) {
      values[r * (columns + 1)] = static_cast<double>(r + 1);
      for (std::size_t c = 1; c <= columns; ++c)
        values[r * (columns + 1) + c] =
            static_cast<double>(r) * 0.001 + static_cast<double>(c) / 7.0;
    }
    auto dataset = std::make_shared<const vz::DataSet>(
        vz::DataSetInit{.name = "large",
                        .data = vz::DataArray::matrix(rows, columns + 1, std::move(values)),
                        .column_ids = std::move(ids),
                        .registry = registry});
    return vz::NodeOutputs{{"output", vz::NodeOutput{dataset}}};
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<TableNode>(); }
