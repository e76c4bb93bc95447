// The sensitivity analysis node type: first-order and total Sobol indices
// of each modelled evaluation with respect to each design variable,
// estimated on a trained surrogate (Saltelli's sampling, Jansen's
// estimators, bootstrap intervals), as a dataset and as a bar chart that the
// plot viewer draws.
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/sensitivity_analysis/sobol_indices.hpp"
#include "common/plotly_figure.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace vz::sensitivity {
namespace {

// Settings of one analysis. The limits declared in record_fields() matter further on: they keep
// the counts from being negative before they are cast to unsigned types, and keep the confidence
// level below 1.
struct SensitivityConfig : NodeConfigOf<SensitivityConfig> {
  // Null and empty differ: null analyses every evaluation the surrogate models, while an empty
  // list is refused when the node runs. The order given here is also the order of the rows and
  // bars.
  std::optional<std::vector<std::string>> evaluations;
  // Drives the cost: with 8192 samples and 3 design variables the surrogate predicts 8192 * 5 =
  // 40960 designs for each evaluation.
  std::int64_t n_samples = 8192;
  std::int64_t n_bootstrap = 200;
  double confidence_level = 0.95;
  std::int64_t seed = 0;

  static constexpr std::string_view record_name = "SensitivityAnalysisConfig";
  static auto record_fields() {
    using C = SensitivityConfig;
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{
            field(&C::evaluations, "evaluations",
                  "Names of the modelled evaluations to analyse; null: every one"),
            field(&C::n_samples, "n_samples",
                  "Base samples N: the surrogate predicts N (d + 2) designs per evaluation, d "
                  "the number of design variables; a power of two suits the Sobol sequence")
                .at_least(64)
                .at_most(1'000'000),
            field(&C::n_bootstrap, "n_bootstrap",
                  "Bootstrap resamples of the base samples for the confidence intervals; 0: "
                  "no intervals")
                .at_least(0)
                .at_most(10'000),
            field(&C::confidence_level, "confidence_level",
                  "Coverage of the percentile bootstrap intervals")
                .at_least(0.5)
                .at_most(0.999),
            field(&C::seed, "seed", "Seed of the samples and the resampling")});
  }
  // Rejects an evaluation named twice, which would otherwise be analysed twice and repeat its rows
  // and bars. The error points at the repeat, not the first mention: for ["lift", "drag", "lift"]
  // it is at index 2.
  static void record_check(SensitivityConfig& c, FieldErrors& errors) {
    if (!c.evaluations) return;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < c.evaluations->size(); ++i)
      if (!seen.insert((*c.evaluations)[i]).second)
        errors.push_back({{std::string("evaluations"), static_cast<std::int64_t>(i)},
                          "Evaluation '" + (*c.evaluations)[i] + "' is named twice",
                          "value_error"});
  }
};

// One index pair of one input and one evaluation, as the metadata lists it.
struct SobolIndexEntry {
  // Names rather than parameter ids, so that an entry can be read without the surrogate's
  // registry; the dataset rows hold the ids.
  std::string input;
  std::string evaluation;
  double first_order = 0;
  // Two values, low then high. Without bootstrap resamples both equal the index itself, and the
  // same holds for total_ci.
  std::vector<double> first_order_ci;
  double total = 0;
  std::vector<double> total_ci;

  static constexpr std::string_view record_name = "SobolIndexEntry";
  static auto record_fields() {
    using E = SobolIndexEntry;
    return std::tuple{
        required_field(&E::input, "input", "Design variable"),
        required_field(&E::evaluation, "evaluation", "Evaluation"),
        required_field(&E::first_order, "first_order", "First-order index"),
        required_field(&E::first_order_ci, "first_order_ci", "Bootstrap interval [low, high]"),
        required_field(&E::total, "total", "Total index"),
        required_field(&E::total_ci, "total_ci", "Bootstrap interval [low, high]")};
  }
};

// Travels with the dataset output and repeats its rows in named form, together with how the
// estimate was made.
struct SensitivityMetadata : NodeMetadataOf<SensitivityMetadata> {
  std::vector<SobolIndexEntry> indices;
  std::string sampling;
  std::int64_t n_predictions = 0;
  // Stays null when each design variable has both bounds in the registry.
  std::optional<std::string> bounds_note;
  double seconds = 0;

  static constexpr std::string_view record_name = "SensitivityAnalysisMetadata";
  static auto record_fields() {
    using M = SensitivityMetadata;
    return std::tuple_cat(
        NodeMetadataBase::record_fields(),
        std::tuple{field(&M::indices, "indices",
                         "Per evaluation and design variable, in the dataset's row order"),
                   field(&M::sampling, "sampling", "How the sample matrices were drawn"),
                   field(&M::n_predictions, "n_predictions", "Surrogate predictions made"),
                   field(&M::bounds_note, "bounds_note",
                         "Set when a design variable has no bounds in the dataset's registry and "
                         "its training range was sampled instead"),
                   field(&M::seconds, "seconds", "Time the estimate took")});
  }
};

// Returns the position in model.outputs(), the numbering that the plan and the results use, and
// not the parameter id. An unknown name throws with the list of names the surrogate does model.
std::size_t output_index(const SurrogatePredictor& model, const std::string& name) {
  const auto& outputs = model.outputs();
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (outputs[i].name == name) return i;
  std::string names;
  for (const auto& o : outputs) names += (names.empty() ? "'" : ", '") + o.name + "'";
  throw InvalidArgument("'" + name +
                        "' named in 'evaluations' is not modelled by the surrogate; "
                        "it models " +
                        names);
}

// Grouped bars per evaluation: first-order and total index of each input,
// with their bootstrap intervals.
std::string bar_chart(const SurrogatePredictor& model, const IndexResult& result, bool intervals) {
  // The writer appends to `text`, so the string is declared first and is complete once the
  // outermost object is closed. Each begin call below needs its matching end.
  std::string text;
  JsonWriter w(text);
  w.begin_object();
  w.key("data");
  w.begin_array();
  // With one evaluation the traces are called "first order" and "total", and the figure title
  // names the evaluation. With several, the name goes in front, as in "lift: first order".
  const bool several = result.outputs.size() > 1;
  for (const OutputIndices& o : result.outputs) {
    // o.output counts in the model's outputs, not in result.outputs: analysing only the third
    // evaluation gives one result whose o.output is 2.
    const std::string& name = model.outputs()[o.output].name;
    // Two traces for each evaluation, first order and then total, so that the grouped bars stand
    // side by side over each design variable.
    for (int kind = 0; kind < 2; ++kind) {
      const auto& values = kind == 0 ? o.first_order : o.total;
      const auto& ci = kind == 0 ? o.first_order_ci : o.total_ci;
      w.begin_object();
      w.key("type");
      w.string("bar");
      w.key("name");
      w.string((several ? name + ": " : std::string()) + (kind == 0 ? "first order" : "total"));
      w.key("x");
      w.begin_array();
      // The values below carry no names of their own. They match these labels only because
      // sobol_indices() fills them in the order of model.variables().
      for (const auto& v : model.variables()) w.string(v.name);
      w.end_array();
      w.key("y");
      w.begin_array();
      for (double v : values) w.number(v);
      w.end_array();
      // Left out without resampling, where the intervals have no width.
      if (intervals) {
        w.key("error_y");
        w.begin_object();
        w.key("type");
        w.string("data");
        w.key("symmetric");
        w.boolean(false);
        w.key("array");
        w.begin_array();
        // Plotly expects distances from the bar's end, not positions: an index of 0.40 with
        // interval [0.35, 0.48] gives 0.08 up and 0.05 down. A percentile interval need not
        // contain the estimate, so a distance that would be negative is set to zero.
        for (std::size_t k = 0; k < values.size(); ++k)
          w.number(std::max(ci[k].high - values[k], 0.0));
        w.end_array();
        w.key("arrayminus");
        w.begin_array();
        for (std::size_t k = 0; k < values.size(); ++k)
          w.number(std::max(values[k] - ci[k].low, 0.0));
        w.end_array();
        w.end_object();
      }
      w.end_object();
    }
  }
  w.end_array();
  w.key("layout");
  w.begin_object();
  w.key("title");
  w.begin_object();
  w.key("text");
  w.string(several ? "Sobol indices"
                   : "Sobol indices of " + model.outputs()[result.outputs[0].output].name);
  w.end_object();
  w.key("barmode");
  w.string("group");
  w.key("xaxis");
  w.begin_object();
  w.key("title");
  w.begin_object();
  w.key("text");
  w.string("design variable");
  w.end_object();
  w.end_object();
  w.key("yaxis");
  w.begin_object();
  w.key("title");
  w.begin_object();
  w.key("text");
  w.string("index");
  w.end_object();
  w.key("rangemode");
  // Keeps zero on the axis so that bar lengths can be compared. Sampling noise can push a
  // first-order estimate slightly below zero, and this mode still shows such a bar.
  w.string("tozero");
  w.end_object();
  w.end_object();
  w.end_object();
  return text;
}

// Checks the input, turns the config into an IndexPlan, has sobol_indices() do the work away from
// the event loop, then lays the result out as a dataset, metadata and a figure.
class SensitivityNode : public Node<SensitivityNode, SensitivityConfig> {
 public:
  static constexpr std::string_view class_name = "SensitivityAnalysisNode";
  using Node::Node;

  static PortSchema input_ports() { return {{"surrogate", PortType::plain("SurrogateModel")}}; }
  static PortSchema output_ports() {
    return {{"output", PortType::dataset()}, {"figure", PortType::plain("PlotlyFigure")}};
  }

  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap& inputs) override {
    const auto started = std::chrono::steady_clock::now();
    const SensitivityConfig& c = cfg();
    const auto it = inputs.find("surrogate");
    if (it == inputs.end()) throw InvalidArgument("Missing required input: surrogate");
    // A value of another kind and a custom value that is no surrogate both leave `model` null, so
    // the single TypeError below covers both.
    const auto* custom = it->second.get_if<std::shared_ptr<const CustomValue>>();
    std::shared_ptr<const SurrogatePredictor> model =
        custom ? std::dynamic_pointer_cast<const SurrogatePredictor>(*custom) : nullptr;
    if (!model)
      throw TypeError("Input 'surrogate' expected a trained surrogate model, got " +
                      kind_name(it->second));

    IndexPlan plan;
    // Names are resolved before the work is started, so an unknown evaluation fails at once
    // instead of after the sampling.
    if (c.evaluations) {
      for (const std::string& name : *c.evaluations)
        plan.outputs.push_back(output_index(*model, name));
      if (plan.outputs.empty()) throw InvalidArgument("'evaluations' is empty: name at least one");
    } else {
      for (std::size_t o = 0; o < model->outputs().size(); ++o) plan.outputs.push_back(o);
    }
    plan.n_samples = static_cast<std::size_t>(c.n_samples);
    plan.n_bootstrap = static_cast<std::size_t>(c.n_bootstrap);
    plan.confidence = c.confidence_level;
    plan.seed = static_cast<std::uint64_t>(c.seed);
    // Lets sobol_indices() give up between its steps when the execution is stopped.
    plan.stop = stop_token();

    // The lambda holds its own share of the model and a copy of the plan. A copy, because the plan
    // is read again below for the prediction count and the figure.
    auto work = run_off_loop([model, plan] { return sobol_indices(*model, plan); });
    IndexResult result = co_await std::move(work);

    // One row per evaluation and design variable: their parameter ids (as
    // the surrogate's registry numbers them), then the indices.
    auto registry = std::make_shared<ParameterRegistry>();
    // Id 0 is not among the parameters added to the registry: its column holds the running row
    // number. The ids that follow must be in the same order as the cells appended below.
    std::vector<ParameterId> ids{0};
    ids.push_back(registry->add_parameter(
        "evaluation_param_id", ParameterType::DESIGN_VARIABLE,
        {.description = "Parameter id of the evaluation in the surrogate's dataset"}));
    ids.push_back(registry->add_parameter(
        "input_param_id", ParameterType::DESIGN_VARIABLE,
        {.description = "Parameter id of the design variable in the surrogate's dataset"}));
    // The order must match the last six values of `cells`; a swap would put numbers under the
    // wrong names without any error.
    for (const char* name :
         {"first_order", "first_order_low", "first_order_high", "total", "total_low", "total_high"})
      ids.push_back(registry->add_parameter(name, ParameterType::EVALUATION));
    auto metadata = std::make_shared<SensitivityMetadata>();
    const auto& vars = model->variables();
    ValueBuffer values;
    // Counted up before use, so rows are numbered from 1 and the final value is the number of
    // rows. Two evaluations and three design variables give six rows, with row 4 the second
    // evaluation's first variable.
    std::int64_t row = 0;
    for (const OutputIndices& o : result.outputs) {
      const SurrogateOutput& out = model->outputs()[o.output];
      for (std::size_t k = 0; k < vars.size(); ++k) {
        // The buffer takes doubles, so the ids are converted too; whole numbers of up to 53 bits
        // stay exact.
        const double cells[] = {static_cast<double>(++row),
                                static_cast<double>(out.param_id),
                                static_cast<double>(vars[k].param_id),
                                o.first_order[k],
                                o.first_order_ci[k].low,
                                o.first_order_ci[k].high,
                                o.total[k],
                                o.total_ci[k].low,
                                o.total_ci[k].high};
        values.append(cells, std::size(cells));
        metadata->indices.push_back({vars[k].name,
                                     out.name,
                                     o.first_order[k],
                                     {o.first_order_ci[k].low, o.first_order_ci[k].high},
                                     o.total[k],
                                     {o.total_ci[k].low, o.total_ci[k].high}});
      }
    }
    // The column count is the eight registered parameters plus the one for id 0, nine in all,
    // equal to the number of cells appended for each row.
    auto dataset = std::make_shared<const DataSet>(
        DataSetInit{.name = "sobol_indices", .column_ids = std::move(ids), .registry = registry},
        std::move(values), static_cast<std::size_t>(row), registry->size() + 1);

    metadata->sampling = result.sampling;
    // Follows the calls in sobol_indices(): A, B and one mixed matrix for each design variable.
    // With 8192 samples, 3 variables and 2 evaluations that is 8192 * 5 * 2 = 81920.
    metadata->n_predictions =
        static_cast<std::int64_t>(plan.n_samples * (vars.size() + 2) * plan.outputs.size());
    std::string fallen;
    // One missing bound is enough for a variable to be listed, and a variable missing both is
    // listed once.
    for (const SurrogateVariable& v : vars)
      if (!v.lower_from_registry || !v.upper_from_registry)
        fallen += (fallen.empty() ? "'" : ", '") + v.name + "'";
    if (!fallen.empty())
      metadata->bounds_note = "The dataset's registry gives no bounds (or only one) for " + fallen +
                              ": the range of the training designs was sampled instead";
    // Taken before the chart is written, so it covers the checks, the wait for the worker and the
    // building of the dataset, but not the figure.
    metadata->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto figure = std::make_shared<const nodes::PlotlyFigure>(
        bar_chart(*model, result, plan.n_bootstrap > 0));
    // The metadata is moved into the output here, so it has to be complete by this point.
    co_return NodeOutputs{
        {"output", NodeOutput{dataset, std::move(metadata)}},
        {"figure", NodeOutput{NodeValue(std::shared_ptr<const CustomValue>(figure))}}};
  }
};

}  // namespace
}  // namespace vz::sensitivity

// PlotlyFigure is registered here as well, since this node also puts one on an output port.
VZ_NODE_PLUGIN(registrar) {
  registrar.add_node<vz::sensitivity::SensitivityNode>();
  registrar.add_value_type<vz::nodes::PlotlyFigure>();
}
