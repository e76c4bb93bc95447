// The surrogate optimiser node type: from a trained surrogate, the next
// designs worth evaluating, as a dataset of proposals with what the model
// predicts for each. The search runs on the worker pool and stops when the
// run is cancelled.
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "machine_learning/surrogate_optimizer/search.hpp"
#include "vurozivoze/core/number_format.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace vz::search {
// Belongs to the node's configuration; the search receives it as the flag `maximize`, and the
// metadata as its text.
enum class Goal { MINIMIZE, MAXIMIZE };
}  // namespace vz::search

namespace vz {
// A specialisation has to stand in the namespace of its primary template and before its first use,
// which is why vz::search is closed here and reopened after these tables. The strings are the
// spellings used in the configuration and, through enum_to_string, in the metadata.
template <>
struct EnumTraits<search::Goal> {
  static constexpr std::string_view name = "OptimizationGoal";
  static constexpr std::array values{
      std::pair{search::Goal::MINIMIZE, std::string_view("minimize")},
      std::pair{search::Goal::MAXIMIZE, std::string_view("maximize")}};
};
template <>
struct EnumTraits<search::Criterion> {
  static constexpr std::string_view name = "AcquisitionCriterion";
  static constexpr std::array values{
      std::pair{search::Criterion::ExpectedImprovement, std::string_view("expected_improvement")},
      std::pair{search::Criterion::LowerConfidenceBound,
                std::string_view("lower_confidence_bound")},
      std::pair{search::Criterion::Mean, std::string_view("mean")}};
};
template <>
struct EnumTraits<search::BatchStrategy> {
  static constexpr std::string_view name = "BatchStrategy";
  static constexpr std::array values{
      std::pair{search::BatchStrategy::KrigingBeliever, std::string_view("kriging_believer")},
      std::pair{search::BatchStrategy::ConstantLiar, std::string_view("constant_liar")}};
};
// "mean" also names a Criterion. The tables are separate per enum, so the two do not clash.
template <>
struct EnumTraits<search::Liar> {
  static constexpr std::string_view name = "ConstantLiarValue";
  static constexpr std::array values{std::pair{search::Liar::Best, std::string_view("best")},
                                     std::pair{search::Liar::Mean, std::string_view("mean")},
                                     std::pair{search::Liar::Worst, std::string_view("worst")}};
};
}  // namespace vz

namespace vz::search {
namespace {

// Either side may be left out, which makes a one-sided limit; record_check refuses a constraint
// with neither. Equal sides are allowed and pin the evaluation to one value.
struct ConstraintBound {
  std::string parameter;
  std::optional<double> lower;
  std::optional<double> upper;

  static constexpr std::string_view record_name = "SurrogateConstraint";
  static constexpr std::string_view record_description =
      "A modelled evaluation that must stay within bounds.";
  static constexpr bool record_forbid_extra = true;
  static auto record_fields() {
    return std::tuple{
        required_field(&ConstraintBound::parameter, "parameter", "Name of a modelled evaluation"),
        field(&ConstraintBound::lower, "lower", "Smallest feasible value; null: none"),
        field(&ConstraintBound::upper, "upper", "Largest feasible value; null: none")};
  }
  // The tests form one chain, so a constraint yields at most one error. Presence comes first, then
  // finiteness, then order, so the last test compares two finite numbers: 2 to 5 and 5 to 5 pass,
  // 5 to 2 fails on `upper`. When both sides are non-finite, the error is put on `lower`.
  static void record_check(ConstraintBound& c, FieldErrors& errors) {
    if (!c.lower && !c.upper)
      errors.push_back({{std::string("upper")},
                        "Constraint '" + c.parameter + "' needs a lower or an upper bound",
                        "value_error"});
    else if ((c.lower && !std::isfinite(*c.lower)) || (c.upper && !std::isfinite(*c.upper)))
      errors.push_back({{std::string(c.lower && !std::isfinite(*c.lower) ? "lower" : "upper")},
                        "Bounds must be finite numbers",
                        "value_error"});
    else if (c.lower && c.upper && !(*c.lower <= *c.upper))
      errors.push_back({{std::string("upper")},
                        "Upper bound " + format_double(*c.upper) + " of '" + c.parameter +
                            "' is below its lower bound " + format_double(*c.lower),
                        "value_error"});
  }
};

struct SurrogateOptimizerConfig : NodeConfigOf<SurrogateOptimizerConfig> {
  // Left null, it stands for output 0 of whichever surrogate is connected, so its name is known
  // only when the node runs.
  std::optional<std::string> objective;
  Goal goal = Goal::MINIMIZE;
  std::vector<ConstraintBound> constraints;
  Criterion criterion = Criterion::ExpectedImprovement;
  double kappa = 2.0;
  std::int64_t n_proposals = 1;
  BatchStrategy batch_strategy = BatchStrategy::KrigingBeliever;
  Liar liar = Liar::Best;
  std::int64_t n_starts = 10;
  std::int64_t n_candidates = 1000;
  std::int64_t max_evaluations = 200;
  double min_distance = 0.005;
  std::int64_t seed = 0;
  std::optional<std::string> dataset_name;

  static constexpr std::string_view record_name = "SurrogateOptimizerConfig";
  static auto record_fields() {
    using C = SurrogateOptimizerConfig;
    // Joins the fields every node configuration has with this node's own, so leaving out the base
    // call would drop the shared ones.
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{
            field(&C::objective, "objective",
                  "Name of the modelled evaluation to optimise; null: the surrogate's first"),
            field(&C::goal, "goal", "minimize or maximize the objective"),
            field_null_as_default(
                &C::constraints, "constraints",
                "Further modelled evaluations that must stay within bounds; expected "
                "improvement is weighed by the probability that all of them hold, the other "
                "criteria penalise the mean's violations"),
            field(&C::criterion, "criterion",
                  "expected_improvement over the best feasible known design; "
                  "lower_confidence_bound: mean minus kappa standard deviations (plus, when "
                  "maximising); mean: the prediction alone (pure exploitation, the only "
                  "criterion for models without a variance)"),
            field(&C::kappa, "kappa",
                  "lower_confidence_bound: standard deviations subtracted from the mean")
                .at_least(0)
                .at_most(100),
            field(&C::n_proposals, "n_proposals",
                  "Designs to propose at once (a batch); after each, the model is conditioned "
                  "on it as batch_strategy says")
                .at_least(1)
                .at_most(100),
            field(&C::batch_strategy, "batch_strategy",
                  "kriging_believer: each proposal is believed to have its predicted values; "
                  "constant_liar: its objective is taken to be the value 'liar' says"),
            field(&C::liar, "liar", "constant_liar: the best, mean or worst known objective value"),
            field(&C::n_starts, "n_starts",
                  "Local searches per proposal, each from one of the best screened designs")
                .at_least(1)
                .at_most(200),
            field(&C::n_candidates, "n_candidates",
                  "Random designs screened per proposal to choose the starts")
                .at_least(10)
                .at_most(100'000),
            field(&C::max_evaluations, "max_evaluations",
                  "Most criterion evaluations of one local search")
                .at_least(10)
                .at_most(100'000),
            field(&C::min_distance, "min_distance",
                  "Smallest distance between a proposal and every known design and every "
                  "other proposal, each variable scaled to [0, 1] over its bounds")
                .at_least(0)
                .at_most(0.5),
            field(&C::seed, "seed", "Seed of the screened designs: equal seeds, equal proposals"),
            field(&C::dataset_name, "dataset_name", "Name of the dataset; null: \"proposals\"")});
  }
  // Finds constraints that name the same evaluation twice; one entry can hold both a lower and an
  // upper bound, so a second is never needed. Whether a constraint names the objective is tested
  // in _execute_impl instead, because a null objective is resolved only against the surrogate.
  static void record_check(SurrogateOptimizerConfig& c, FieldErrors& errors) {
    std::set<std::string> seen;
    // insert reports false for a name already seen, so the error lands on the repeat and not on
    // the first use: for a, b, a it points at index 2.
    for (std::size_t i = 0; i < c.constraints.size(); ++i)
      if (!seen.insert(c.constraints[i].parameter).second)
        errors.push_back(
            {{std::string("constraints"), static_cast<std::int64_t>(i), std::string("parameter")},
             "Constraint '" + c.constraints[i].parameter + "' is named twice",
             "value_error"});
    // NaN compares false with both ends of the 0 to 100 range, so finiteness gets its own test.
    if (!std::isfinite(c.kappa))
      errors.push_back({{std::string("kappa")}, "Must be finite", "value_error"});
  }
};

// Where one variable's search bounds came from.
struct SearchBounds {
  std::string name;
  double lower = 0;
  double upper = 0;
  std::string source;

  static constexpr std::string_view record_name = "SearchBounds";
  static auto record_fields() {
    return std::tuple{required_field(&SearchBounds::name, "name", "Design variable"),
                      required_field(&SearchBounds::lower, "lower", "Lower bound searched"),
                      required_field(&SearchBounds::upper, "upper", "Upper bound searched"),
                      required_field(&SearchBounds::source, "source",
                                     "registry, training range, or which side came from which")};
  }
};

struct SurrogateOptimizerMetadata : NodeMetadataOf<SurrogateOptimizerMetadata> {
  std::string objective;
  std::string goal;
  std::string criterion;
  std::int64_t n_proposals = 0;
  // Counts the rows of the surrogate's known designs, whether or not they meet the constraints;
  // best_known below covers the feasible ones alone.
  std::int64_t n_known = 0;
  std::optional<double> best_known;
  std::string method;
  std::vector<SearchBounds> bounds;
  std::optional<std::string> bounds_note;
  double seconds = 0;

  static constexpr std::string_view record_name = "SurrogateOptimizerMetadata";
  static auto record_fields() {
    using M = SurrogateOptimizerMetadata;
    return std::tuple_cat(
        NodeMetadataBase::record_fields(),
        std::tuple{field(&M::objective, "objective", "The evaluation optimised"),
                   field(&M::goal, "goal", "minimize or maximize"),
                   field(&M::criterion, "criterion", "The acquisition criterion"),
                   field(&M::n_proposals, "n_proposals", "Designs proposed"),
                   field(&M::n_known, "n_known", "Designs the surrogate was trained on"),
                   field(&M::best_known, "best_known",
                         "Best objective value among the feasible known designs; null: none "
                         "is feasible"),
                   field(&M::method, "method", "How the criterion was maximised"),
                   field(&M::bounds, "bounds", "The box searched, per design variable"),
                   field(&M::bounds_note, "bounds_note",
                         "Set when a design variable has no bounds in the dataset's registry "
                         "and its training range was searched instead"),
                   field(&M::seconds, "seconds", "Time the search took")});
  }
};

// Turns a configured name into its position in outputs(), the index SearchProblem uses and under
// which each proposal stores its mean and deviation. The first match wins. `field_name` serves the
// error message alone, which also lists the names that would have worked.
std::size_t output_index(const SurrogatePredictor& model, const std::string& name,
                         const std::string& field_name) {
  const auto& outputs = model.outputs();
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (outputs[i].name == name) return i;
  std::string names;
  // The first name gets just an opening quote and later ones a comma before it, giving 'mass',
  // 'drag'. The caller has already refused a surrogate without outputs, so the list is not empty.
  for (const auto& o : outputs) names += (names.empty() ? "'" : ", '") + o.name + "'";
  throw InvalidArgument("'" + name + "' named in '" + field_name +
                        "' is not modelled by the surrogate; it models " + names);
}

std::string bounds_source(const SurrogateVariable& v) {
  if (v.lower_from_registry && v.upper_from_registry) return "registry";
  if (!v.lower_from_registry && !v.upper_from_registry) return "training range";
  // The two tests above settle the cases where both sides agree, so exactly one side is from the
  // registry here and one flag decides the text.
  return v.lower_from_registry ? "registry (lower), training range (upper)"
                               : "training range (lower), registry (upper)";
}

class SurrogateOptimizerNode : public Node<SurrogateOptimizerNode, SurrogateOptimizerConfig> {
 public:
  static constexpr std::string_view class_name = "SurrogateOptimizerNode";
  using Node::Node;

  static PortSchema input_ports() { return {{"surrogate", PortType::plain("SurrogateModel")}}; }
  static PortSchema output_ports() { return {{"output", PortType::dataset()}}; }

  // Names are resolved and the problem is filled in on the event loop, so configuration errors
  // surface before any search starts. The search then runs on the pool, and the coroutine resumes
  // to turn its result into metadata and a dataset.
  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap& inputs) override {
    // A steady clock, so that changes to the system time during the search cannot distort the
    // reported seconds.
    const auto started = std::chrono::steady_clock::now();
    const SurrogateOptimizerConfig& c = cfg();
    std::shared_ptr<const SurrogatePredictor> model = predictor(inputs);
    // Must precede the next step, where a missing objective falls back to index 0, and
    // output_index, whose message lists the modelled names.
    if (model->outputs().empty()) throw InvalidArgument("The surrogate models no evaluation");

    SearchProblem problem;
    problem.objective = c.objective ? output_index(*model, *c.objective, "objective") : 0;
    problem.maximize = c.goal == Goal::MAXIMIZE;
    for (const ConstraintBound& b : c.constraints) {
      const std::size_t o = output_index(*model, b.parameter, "constraints");
      // Compares positions, not names, so the clash is also caught when the objective was left
      // null and a constraint names the surrogate's first evaluation.
      if (o == problem.objective)
        throw InvalidArgument("'" + b.parameter +
                              "' is the objective; it cannot also be a constraint");
      problem.constraints.push_back({o, b.lower, b.upper});
    }
    problem.criterion = c.criterion;
    problem.kappa = c.kappa;
    // The ranges declared in record_fields keep this and the casts below lossless: no count is
    // below 1 and the largest limit is 100,000, which fits an int.
    problem.batch_size = static_cast<std::size_t>(c.n_proposals);
    problem.batch = c.batch_strategy;
    problem.liar = c.liar;
    problem.starts = static_cast<std::size_t>(c.n_starts);
    problem.candidates = static_cast<std::size_t>(c.n_candidates);
    problem.max_evaluations = static_cast<int>(c.max_evaluations);
    problem.min_distance = c.min_distance;
    // A negative seed wraps modulo 2^64, so -1 becomes 18,446,744,073,709,551,615. Distinct seeds
    // stay distinct and the same seed gives the same number on each run.
    problem.seed = static_cast<std::uint64_t>(c.seed);
    // Copies of a stop token share one stop state, so the copy inside `problem` still sees a
    // cancellation requested after the search has begun.
    problem.stop = stop_token();

    // Captures by value: the worker owns a reference to the model and its own copy of the problem,
    // and touches neither the node nor this coroutine's locals. The local `problem` stays usable
    // after the wait.
    auto work = run_off_loop([model, problem] { return propose(model, problem); });
    SearchResult result = co_await std::move(work);

    auto metadata = std::make_shared<SurrogateOptimizerMetadata>();
    metadata->objective = model->outputs()[problem.objective].name;
    metadata->goal = std::string(enum_to_string(c.goal));
    metadata->criterion = std::string(enum_to_string(c.criterion));
    // Counted from the result, not the configuration, so it matches the rows of the dataset.
    metadata->n_proposals = static_cast<std::int64_t>(result.proposals.size());
    metadata->n_known = static_cast<std::int64_t>(model->known_designs().rows());
    metadata->best_known = result.best_known;
    metadata->method = result.method;
    std::string fallen;
    for (const SurrogateVariable& v : model->variables()) {
      metadata->bounds.push_back({v.name, v.lower, v.upper, bounds_source(v)});
      // A variable is listed as soon as one side is missing from the registry; bounds_source tells
      // which side that was.
      if (!v.lower_from_registry || !v.upper_from_registry)
        fallen += (fallen.empty() ? "'" : ", '") + v.name + "'";
    }
    if (!fallen.empty())
      metadata->bounds_note = "The dataset's registry gives no bounds (or only one) for " + fallen +
                              ": the range of the training designs was searched instead";
    // Covers the setup, any wait for the pool and the search, but not the building of the dataset
    // below.
    metadata->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    co_return NodeOutputs{
        {"output", NodeOutput{dataset_of(*model, problem, result, c), std::move(metadata)}}};
  }

 private:
  // A missing input and an input of the wrong kind give different errors. A value that is not
  // custom, a null pointer and a custom value of another type all end as a null `model` and share
  // the TypeError. The cast shares ownership with the input, so the predictor outlives the input
  // map if need be.
  static std::shared_ptr<const SurrogatePredictor> predictor(const InputMap& inputs) {
    const auto it = inputs.find("surrogate");
    if (it == inputs.end()) throw InvalidArgument("Missing required input: surrogate");
    const auto* custom = it->second.get_if<std::shared_ptr<const CustomValue>>();
    auto model = custom ? std::dynamic_pointer_cast<const SurrogatePredictor>(*custom) : nullptr;
    if (!model)
      throw TypeError("Input 'surrogate' expected a trained surrogate model, got " +
                      kind_name(it->second));
    return model;
  }

  // Variables with their search bounds, then per modelled evaluation its
  // predicted mean (and deviation), then the criterion and feasibility.
  static std::shared_ptr<const DataSet> dataset_of(const SurrogatePredictor& model,
                                                   const SearchProblem& problem,
                                                   const SearchResult& result,
                                                   const SurrogateOptimizerConfig& c) {
    // Columns are declared here in the order the row loop below appends values. Nothing ties the
    // two together but that order, so a column added in one place must be added at the same
    // position in the other.
    auto registry = std::make_shared<ParameterRegistry>();
    // Column 0 holds the design id and is not a registry parameter, so there is always one more
    // column than the registry has entries.
    std::vector<ParameterId> ids{0};
    for (const SurrogateVariable& v : model.variables())
      ids.push_back(registry->add_parameter(
          v.name, ParameterType::DESIGN_VARIABLE,
          {.lower_bound = v.lower, .upper_bound = v.upper, .unit = v.unit}));
    const auto& outputs = model.outputs();
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      // Only the mean column of the objective is marked as such; its deviation column is a plain
      // evaluation.
      const bool objective = o == problem.objective;
      ids.push_back(registry->add_parameter(outputs[o].name + "_mean", ParameterType::EVALUATION,
                                            {.is_objective = objective}));
      // The same condition decides below whether a deviation is appended. If the two differed,
      // every later value in the row would shift by one column.
      if (outputs[o].has_variance)
        ids.push_back(registry->add_parameter(outputs[o].name + "_std", ParameterType::EVALUATION));
    }
    ids.push_back(registry->add_parameter("criterion", ParameterType::EVALUATION));
    ids.push_back(registry->add_parameter("probability_of_feasibility", ParameterType::EVALUATION));

    // Ids continue after the known designs', so proposals join them.
    std::int64_t next_id = 1;
    // Takes the largest known id plus one, in whatever order the ids come: 3, 50, 7 gives 51.
    // Without known ids the numbering starts at 1.
    for (std::int64_t id : model.known_design_ids()) next_id = std::max(next_id, id + 1);
    ValueBuffer values;
    // Rows times columns. With 2 variables and 2 evaluations, one of which has a variance, a row
    // has 1 + 2 + 3 + 2 = 8 values, so 3 proposals need 24.
    values.reserve(result.proposals.size() * ids.size());
    for (const Proposal& p : result.proposals) {
      values.append(1, static_cast<double>(next_id++));
      // Adds one value per design variable, so `x` has to follow the order of variables() used for
      // the columns.
      values.append(p.x.data(), p.x.size());
      for (std::size_t o = 0; o < outputs.size(); ++o) {
        values.append(1, p.mean[o]);
        if (outputs[o].has_variance) values.append(1, p.sd[o]);
      }
      values.append(1, p.criterion);
      values.append(1, p.feasibility);
    }
    // The column count comes from the registry because `ids` is moved from in this same call and
    // its size could already be zero. The registry pointer is copied, not moved, for the same
    // reason.
    return std::make_shared<const DataSet>(DataSetInit{.name = c.dataset_name.value_or("proposals"),
                                                       .column_ids = std::move(ids),
                                                       .registry = registry},
                                           std::move(values), result.proposals.size(),
                                           registry->size() + 1);
  }
};

}  // namespace
}  // namespace vz::search

// Stands outside the namespaces, hence the qualified name. The class sits in an unnamed namespace
// and can be named only within this source file, so it has to be registered here.
VZ_NODE_PLUGIN(registrar) { registrar.add_node<vz::search::SurrogateOptimizerNode>(); }
