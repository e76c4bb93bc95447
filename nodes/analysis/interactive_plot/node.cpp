// The interactive plot: draws a dataset as a Plotly figure (scatter, scatter
// matrix, parallel coordinates, histogram, or the Pareto front of two
// objectives with feasibility from the constraints), keeps it as its output
// and serves it below the node as GET .../figure for the browser to render.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/interactive_plot/figure.hpp"
#include "common/compute.hpp"
#include "common/dataset_columns.hpp"
#include "common/inputs.hpp"
#include "common/plotly_figure.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace vz {
// Stands in vz because a template can only be specialised in its own namespace or one around it,
// so vz::nodes is left and entered again. It must come before the config's fields use PlotType.
// These strings are the texts a stored config holds, so renaming one breaks configs that use it.
template <>
struct EnumTraits<nodes::PlotType> {
  static constexpr std::string_view name = "PlotType";
  static constexpr std::array values{
      std::pair{nodes::PlotType::SCATTER, std::string_view("scatter")},
      std::pair{nodes::PlotType::SCATTER_MATRIX, std::string_view("scatter_matrix")},
      std::pair{nodes::PlotType::PARALLEL_COORDINATES, std::string_view("parallel_coordinates")},
      std::pair{nodes::PlotType::HISTOGRAM, std::string_view("histogram")},
      std::pair{nodes::PlotType::PARETO_FRONT, std::string_view("pareto_front")}};
};
}  // namespace vz

namespace vz::nodes {
namespace {

// A scatter matrix of more panels than this is unreadable and slow to draw.
constexpr std::size_t kDefaultMatrixColumns = 8;

// What the user sets, before a dataset is known. The optional names stay null here and resolve()
// replaces them with columns of the dataset at each execution, so the same config can follow a
// dataset whose columns change.
struct InteractivePlotConfig : NodeConfigOf<InteractivePlotConfig> {
  PlotType plot_type = PlotType::SCATTER;
  std::optional<std::string> x;
  std::optional<std::string> y;
  std::optional<std::string> color;
  // Empty stands for the default choice in resolve(). The cap of kDefaultMatrixColumns applies to
  // that default alone: a list given here is drawn in full.
  std::vector<std::string> columns;
  std::int64_t bins = 0;
  bool minimize_x = true;
  bool minimize_y = true;
  std::optional<std::string> title;

  static constexpr std::string_view record_name = "InteractivePlotConfig";
  static auto record_fields() {
    using C = InteractivePlotConfig;
    // The fields shared by the nodes come first, then those of this one.
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{
            field(&C::plot_type, "plot_type",
                  "scatter: y against x; scatter_matrix: every pair of columns; "
                  "parallel_coordinates: one axis per column; histogram: the distribution of x; "
                  "pareto_front: the non-dominated feasible designs of objectives x and y"),
            field(&C::x, "x",
                  "Parameter on the x axis (scatter, histogram) or first objective (pareto_front); "
                  "default: the first design variable, the first column, or the first objective"),
            field(&C::y, "y",
                  "Parameter on the y axis (scatter) or second objective (pareto_front); default: "
                  "the first evaluation, the next column, or the second objective"),
            field(&C::color, "color",
                  "Parameter whose values colour the points or lines (scatter, scatter_matrix, "
                  "parallel_coordinates); null: one colour"),
            field_null_as_default(&C::columns, "columns",
                                  "Parameters shown (scatter_matrix, parallel_coordinates); "
                                  "empty: the design variables and evaluations (at most 8 for "
                                  "the scatter matrix)"),
            field(&C::bins, "bins",
                  "Number of histogram bins; 0: chosen from the data by the browser")
                .at_least(0)
                .at_most(1000),
            field(&C::minimize_x, "minimize_x",
                  "pareto_front: whether x is minimised (else maximised)"),
            field(&C::minimize_y, "minimize_y",
                  "pareto_front: whether y is minimised (else maximised)"),
            field(&C::title, "title", "Figure title; null: the plot type and the dataset name")});
  }
};

// The answer of the figure route: the figure's text as it stands.
struct FigureAnswer {
  // Shared ownership keeps the figure alive while the answer is written, even if the node runs
  // again and replaces its output meanwhile.
  std::shared_ptr<const PlotlyFigure> figure;
};

// The figure route's documented shape.
struct PlotlyFigureShape {
  // Serves only as the response model in routes(). The answer itself is a FigureAnswer, whose text
  // is written without being parsed into these members.
  std::vector<boost::json::value> data;
  boost::json::object layout;
  static constexpr std::string_view record_name = "PlotlyFigure";
  static constexpr std::string_view record_description =
      "A figure in Plotly's JSON form, for Plotly.react(element, data, layout).";
  static auto record_fields() {
    return std::tuple{required_field(&PlotlyFigureShape::data, "data", "The traces"),
                      required_field(&PlotlyFigureShape::layout, "layout", "Titles, axes, legend")};
  }
};

}  // namespace
}  // namespace vz::nodes

namespace vz {
// Has to be declared before the node class below, whose route returns a FigureAnswer.
template <>
struct JsonCodec<nodes::FigureAnswer> {
  // Dereferences the pointer unchecked: figure() throws NotFound rather than return an answer with
  // a null figure.
  static void write(JsonWriter& w, const nodes::FigureAnswer& a) { a.figure->write_json(w); }
};
}  // namespace vz

namespace vz::nodes {
namespace {

// `column` is a position in the dataset, which column_ids() turns into the parameter id the
// registry is asked for. A column "mass" with unit "kg" gives "mass [kg]"; without a registered
// parameter, or with a null or empty unit, the name stands alone.
std::string axis_label(const DataSet& data, std::size_t column) {
  std::string label = column_name(data, column);
  const Parameter* p = data.registry()->get_parameter(data.column_ids()[column]);
  if (p != nullptr && p->unit && !p->unit->empty()) label += " [" + *p->unit + "]";
  return label;
}

const char* plot_title(PlotType type) {
  switch (type) {
    case PlotType::SCATTER:
      return "Scatter";
    case PlotType::SCATTER_MATRIX:
      return "Scatter matrix";
    case PlotType::PARALLEL_COORDINATES:
      return "Parallel coordinates";
    case PlotType::HISTOGRAM:
      return "Histogram";
    case PlotType::PARETO_FRONT:
      return "Pareto front";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, so a compiler
  // can warn when a new plot type is left out.
  return "Plot";
}

// The column named by `name`, or the first of `defaults` not in `taken`.
std::size_t pick(const DataSet& data, const std::optional<std::string>& name,
                 std::string_view field, const std::vector<std::size_t>& defaults,
                 const std::vector<std::size_t>& taken, const std::string& what) {
  // A name given by the user wins and is not compared with `taken`. A caller that needs distinct
  // columns must check for itself, as the Pareto case in resolve() does.
  if (name) return find_column(data, *name, field);
  // The order of `defaults` is the order of preference, and a column listed twice does no harm.
  // With defaults {1, 2} and taken {1} the result is 2.
  for (std::size_t col : defaults)
    if (std::find(taken.begin(), taken.end(), col) == taken.end()) return col;
  // Reached when no name was given and the defaults are empty or all taken. The message lists the
  // columns so that the user can set the field.
  throw InvalidArgument("Cannot choose " + what + " for dataset '" + data.name() + "': set '" +
                        std::string(field) + "'; its columns are: " + column_list(data));
}

// Turns the config into a spec with concrete columns and labels. A choice that does not fit the
// dataset throws here, before any drawing starts. The order of spec.axes carries meaning: where a
// plot has x and y, x is added first.
FigureSpec resolve(const InteractivePlotConfig& config, const DataSet& data) {
  FigureSpec spec;
  spec.type = config.plot_type;
  // Only a null title gets the default, such as "Scatter matrix: wing" for a dataset named wing;
  // an empty string is kept as it is.
  spec.title =
      config.title.value_or(std::string(plot_title(config.plot_type)) + ": " + data.name());
  spec.bins = config.bins;
  spec.minimize_x = config.minimize_x;
  spec.minimize_y = config.minimize_y;
  const auto data_columns = variable_and_evaluation_columns(data);
  auto add_axis = [&](std::size_t col) { spec.axes.push_back({col, axis_label(data, col)}); };

  switch (config.plot_type) {
    case PlotType::SCATTER: {
      // Design variables are preferred for x. The general list behind them lets a dataset without
      // design variables still get an axis.
      auto x_defaults = data.get_variable_columns();
      x_defaults.insert(x_defaults.end(), data_columns.begin(), data_columns.end());
      const std::size_t x = pick(data, config.x, "x", x_defaults, {}, "the x axis");
      auto y_defaults = data.get_evaluation_columns();
      // Evaluations are preferred for y, and x is excluded from the defaults. With variables 1 and
      // 2 and evaluation 3, x is 1 and y is 3; without the evaluation, y falls to 2. If the user
      // names 3 as x, y falls to 1.
      y_defaults.insert(y_defaults.end(), data_columns.begin(), data_columns.end());
      const std::size_t y = pick(data, config.y, "y", y_defaults, {x}, "the y axis");
      add_axis(x);
      add_axis(y);
      break;
    }
    case PlotType::HISTOGRAM:
      add_axis(pick(data, config.x, "x", data_columns, {}, "the column"));
      break;
    case PlotType::SCATTER_MATRIX:
    case PlotType::PARALLEL_COORDINATES: {
      std::vector<std::size_t> columns =
          config.columns.empty() ? data_columns : find_columns(data, config.columns, "columns");
      // Of twelve default columns the scatter matrix keeps the first eight, while parallel
      // coordinates keeps all twelve.
      if (config.columns.empty() && config.plot_type == PlotType::SCATTER_MATRIX &&
          columns.size() > kDefaultMatrixColumns)
        columns.resize(kDefaultMatrixColumns);
      // Tested after the default has been filled in, so it covers both a short list from the user
      // and a dataset with too few columns.
      if (columns.size() < 2)
        throw InvalidArgument(std::string(plot_title(config.plot_type)) +
                              " needs at least two columns; dataset '" + data.name() +
                              "' has: " + column_list(data));
      for (std::size_t col : columns) add_axis(col);
      break;
    }
    case PlotType::PARETO_FRONT: {
      const auto objectives = data.get_objective_columns();
      // Only axes left unnamed need a marked objective. With both named this is 0, and a dataset
      // without any objectives will do; with only x named, one objective is enough.
      const std::size_t unnamed = (config.x ? 0 : 1) + (config.y ? 0 : 1);
      if (objectives.size() < unnamed)
        throw InvalidArgument(
            "The Pareto front needs two objectives: name them in 'x' and 'y', or "
            "mark two evaluations of dataset '" +
            data.name() + "' as objectives (its columns are: " + column_list(data) + ")");
      const std::size_t x = pick(data, config.x, "x", objectives, {}, "the first objective");
      // If x names the only objective, the count above passes and pick() throws here, since that
      // objective is taken.
      const std::size_t y = pick(data, config.y, "y", objectives, {x}, "the second objective");
      // Can only happen when the user named y, as a default y is never x.
      if (x == y)
        throw InvalidArgument(
            "The Pareto front needs two different objectives; 'x' and 'y' both "
            "name '" +
            column_name(data, x) + "'");
      add_axis(x);
      add_axis(y);
      spec.constraints = registry_constraint_limits(data);
      break;
    }
  }
  // For the histogram and the Pareto front the colour is ignored without being looked up, so a
  // name the dataset lacks raises no error there.
  if (config.color && config.plot_type != PlotType::HISTOGRAM &&
      config.plot_type != PlotType::PARETO_FRONT) {
    const std::size_t col = find_column(data, *config.color, "color");
    spec.color = Axis{col, axis_label(data, col)};
  }
  return spec;
}

// An execution leaves the figure in the node's outputs, and the route reads it back from there
// without drawing again.
class InteractivePlotNode : public Node<InteractivePlotNode, InteractivePlotConfig> {
 public:
  static constexpr std::string_view class_name = "InteractivePlotNode";
  using Node::Node;

  static PortSchema input_ports() { return {{"dataset", PortType::dataset()}}; }
  static PortSchema output_ports() { return {{"figure", PortType::plain("PlotlyFigure")}}; }

  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap& inputs) override {
    std::shared_ptr<const DataSet> input = dataset_input(inputs, "dataset");
    FigureSpec spec = resolve(cfg(), *input);
    // The size of the job handed to compute(): 1000 designs and two axes give 4000. It has to be
    // worked out before the next statement moves `spec` away.
    const std::size_t cells = input->n_designs() * (spec.axes.size() + 2);
    // The lambda owns the spec and a share of the dataset, so neither depends on this coroutine's
    // locals while the work runs.
    auto work = compute(cells, [input, spec = std::move(spec)] {
      return std::make_shared<const PlotlyFigure>(write_figure(*input, spec));
    });
    std::shared_ptr<const PlotlyFigure> figure = co_await std::move(work);
    // Stored under the base type CustomValue, the exact pointer type that figure() asks get_if
    // for.
    co_return NodeOutputs{{"figure", NodeOutput{std::shared_ptr<const CustomValue>(figure)}}};
  }

  // GET /workflows/{workflow_id}/interactive_plot/{node_id}/figure
  static std::vector<NodeRoute> routes() {
    return {node_route<&InteractivePlotNode::figure>(
        {.path = "figure",
         .method = "get",
         .response_model = record_model<PlotlyFigureShape>(),
         .summary = "The node's figure",
         .description = "The figure of the node's last execution in Plotly's JSON form "
                        "({\"data\": [...], \"layout\": {...}}), ready for Plotly.react."})};
  }

  boost::asio::awaitable<FigureAnswer> figure() {
    const auto it = outputs->find("figure");
    const auto* value = it == outputs->end()
                            ? nullptr
                            : it->second.data.get_if<std::shared_ptr<const CustomValue>>();
    // A missing output, a value of another kind and a custom value of another type all end as null
    // here, and so in the same NotFound.
    auto figure = value ? std::dynamic_pointer_cast<const PlotlyFigure>(*value) : nullptr;
    if (!figure) throw NotFound("Node '" + node_id + "' has no figure yet: execute it first");
    co_return FigureAnswer{std::move(figure)};
  }
};

}  // namespace
}  // namespace vz::nodes

// The value type is registered along with the node because the node's output port carries it.
VZ_NODE_PLUGIN(registrar) {
  registrar.add_node<vz::nodes::InteractivePlotNode>();
  registrar.add_value_type<vz::nodes::PlotlyFigure>();
}
