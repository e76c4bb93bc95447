// A complete node type: its configuration, its two port schemas and its work.
#include <vurozivoze/nodes/plugin.hpp>

namespace {

struct ScaleColumnsConfig : vz::NodeConfigOf<ScaleColumnsConfig> {
  double factor = 2.0;

  static constexpr std::string_view record_name = "ScaleColumnsConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{vz::field(&ScaleColumnsConfig::factor, "factor",
                                               "Every value except the design ids is multiplied by it")});
  }
};

// The body and the answer of the node's own "preview" route.
struct PreviewRequest {
  std::vector<double> values;
  static constexpr std::string_view record_name = "PreviewRequest";
  static auto record_fields() {
    return std::tuple{vz::required_field(&PreviewRequest::values, "values", "Numbers to scale")};
  }
};
struct PreviewAnswer {
  std::vector<double> scaled;
  static constexpr std::string_view record_name = "PreviewAnswer";
  static auto record_fields() {
    return std::tuple{vz::required_field(&PreviewAnswer::scaled, "scaled", "The numbers scaled")};
  }
};

class ScaleColumnsNode : public vz::Node<ScaleColumnsNode, ScaleColumnsConfig> {
 public:
  static constexpr std::string_view class_name = "ScaleColumnsNode";
  using Node::Node;

  // The same ports for every configuration: the service lists them without
  // building a node.
  static vz::PortSchema input_ports() { return {{"dataset", vz::PortType::dataset()}}; }
  static vz::PortSchema output_ports() { return {{"output", vz::PortType::dataset()}}; }

  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap& inputs) override {
    const vz::DataSet& source = *inputs.at("dataset").as_dataset();
    // Inputs are shared with upstream nodes: build a new dataset, never change
    // it. Rows are read one by one: a filter's output is a selection of its
    // input's rows, which row() reads where they are, without a copy.
    const std::size_t cols = source.n_columns();
    std::vector<double> values(source.n_designs() * cols);
    for (std::size_t row = 0; row < source.n_designs(); ++row) {
      const double* in = source.row(row);
      double* out = values.data() + row * cols;
      out[0] = in[0];  // the design id
      for (std::size_t col = 1; col < cols; ++col) out[col] = in[col] * cfg().factor;
    }
    auto scaled = std::make_shared<const vz::DataSet>(vz::DataSetInit{
        .name = source.name(),
        .description = source.description(),
        .data = vz::DataArray::matrix(source.n_designs(), source.n_columns(), std::move(values)),
        .column_ids = source.column_ids(),
        .registry = source.registry()});
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{scaled}}};
  }

  // POST /workflows/{workflow_id}/<node type>/{node_id}/preview shows what the
  // node's factor does to a few numbers, without running it. The body and
  // answer records come from the member function's signature.
  static std::vector<vz::NodeRoute> routes() {
    return {vz::node_route<&ScaleColumnsNode::preview>(
        {.path = "preview", .method = "post", .summary = "Preview the scaling"})};
  }
  boost::asio::awaitable<PreviewAnswer> preview(PreviewRequest request) {
    PreviewAnswer answer;
    for (double v : request.values) answer.scaled.push_back(v * cfg().factor);
    co_return answer;
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<ScaleColumnsNode>(); }
