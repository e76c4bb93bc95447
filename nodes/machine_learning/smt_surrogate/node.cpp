// The surrogate node type: one model per chosen evaluation of a dataset,
// over its design variables, trained on the worker pool; predictions and a
// description of the models through the node's own routes.
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <set>

#include "metadata_types.hpp"
#include "surrogate_value.hpp"
#include "training.hpp"
#include "vurozivoze/nodes/plugin.hpp"
#include "vurozivoze/nodes/surrogate_source.hpp"

namespace vz::surrogate {
// options_of turns this choice into a ModelKind and describe turns it into text. A new value needs
// a branch in both as well as a name in the table below, because options_of takes whatever is
// neither KRIGING nor RBF for a polynomial.
enum class ModelType { KRIGING, RBF, POLYNOMIAL };
}  // namespace vz::surrogate

namespace vz {
template <>
struct EnumTraits<surrogate::ModelType> {
  static constexpr std::string_view name = "SurrogateModelType";
  static constexpr std::array values{
      std::pair{surrogate::ModelType::KRIGING, std::string_view("kriging")},
      std::pair{surrogate::ModelType::RBF, std::string_view("rbf")},
      std::pair{surrogate::ModelType::POLYNOMIAL, std::string_view("polynomial")}};
};
template <>
struct EnumTraits<surrogate::KrigingKernel> {
  static constexpr std::string_view name = "KrigingKernel";
  // describe puts these names into the model text, so a changed string shows up in the node's
  // metadata and in the info answer too.
  static constexpr std::array values{
      std::pair{surrogate::KrigingKernel::SquaredExponential,
                std::string_view("squared_exponential")},
      std::pair{surrogate::KrigingKernel::Matern52, std::string_view("matern52")}};
};
template <>
struct EnumTraits<surrogate::KrigingTrend> {
  static constexpr std::string_view name = "KrigingTrend";
  static constexpr std::array values{
      std::pair{surrogate::KrigingTrend::Constant, std::string_view("constant")},
      std::pair{surrogate::KrigingTrend::Linear, std::string_view("linear")}};
};
template <>
struct EnumTraits<surrogate::RbfKernel> {
  static constexpr std::string_view name = "RbfKernel";
  static constexpr std::array values{
      std::pair{surrogate::RbfKernel::Gaussian, std::string_view("gaussian")},
      std::pair{surrogate::RbfKernel::Multiquadric, std::string_view("multiquadric")},
      std::pair{surrogate::RbfKernel::ThinPlateSpline, std::string_view("thin_plate_spline")}};
};
}  // namespace vz

namespace vz::surrogate {
namespace {

using boost::asio::awaitable;

// Settings are checked in two stages: record_fields and record_check judge them alone, and
// _execute_impl judges what depends on the dataset, such as whether an id is a column. options_of
// then carries the model settings over to the training code.
struct SurrogateConfig : NodeConfigOf<SurrogateConfig> {
  // Repeats are refused by record_check, but an empty list passes there and is refused only when
  // the node runs. The order given is the order of the models and of the evaluations in the
  // answers.
  std::vector<std::int64_t> evaluation_param_ids;
  // The order of the ids fixes the columns of the training matrix, which predict fills in the same
  // order.
  std::optional<std::vector<std::int64_t>> design_variable_ids;
  ModelType model_type = ModelType::KRIGING;
  KrigingKernel kernel = KrigingKernel::SquaredExponential;
  KrigingTrend trend = KrigingTrend::Constant;
  double nugget = 1e-10;
  std::int64_t n_starts = 5;
  std::optional<std::vector<double>> length_scales;
  RbfKernel rbf_kernel = RbfKernel::Gaussian;
  std::optional<double> rbf_shape;
  std::int64_t polynomial_degree = 2;
  std::int64_t seed = 0;
  // Null cannot be resolved here: the default depends on the number of variables, the number of
  // models and the memory bound, so _execute_impl works it out for each run.
  std::optional<std::int64_t> local_kriging_above;
  std::int64_t local_neighbours = 100;
  // Can only lower the service's bound. _execute_impl multiplies it by 1048576, so 512 stands for
  // 536870912 bytes.
  std::optional<double> max_memory_mb;

  static constexpr std::string_view record_name = "SurrogateConfig";
  static auto record_fields() {
    using C = SurrogateConfig;
    // The base class's fields come first and this record's own are appended; leaving out the first
    // tuple would drop the common node settings from the record.
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{
            field(&C::evaluation_param_ids, "evaluation_param_ids",
                  "Ids of the evaluation parameters to model, one model each"),
            field(&C::design_variable_ids, "design_variable_ids",
                  "Ids of the design variables modelled over; null: every design variable"),
            field(&C::model_type, "model_type",
                  "kriging, rbf (radial basis functions) or polynomial"),
            field(&C::kernel, "kernel", "Kriging correlation kernel"),
            field(&C::trend, "trend", "Kriging trend"),
            field(&C::nugget, "nugget",
                  "Kriging nugget (relative to the process variance); raised automatically when "
                  "the correlation matrix cannot be factored")
                .at_least(0)
                .at_most(1e-2),
            field(&C::n_starts, "n_starts", "Kriging likelihood optimisation starts")
                .at_least(1)
                .at_most(50),
            field(&C::length_scales, "length_scales",
                  "Fixed Kriging length scales, one per design variable in its own units; null: "
                  "fitted by maximum likelihood"),
            field(&C::rbf_kernel, "rbf_kernel", "Radial basis function"),
            field(&C::rbf_shape, "rbf_shape",
                  "Shape parameter of the Gaussian and multiquadric functions (unit-box inputs); "
                  "null: chosen by leave-one-out error")
                .greater_than(0),
            field(&C::polynomial_degree, "polynomial_degree", "Polynomial degree, 1 to 3")
                .at_least(1)
                .at_most(3),
            field(&C::seed, "seed", "Seed of the likelihood optimisation starts"),
            field(&C::local_kriging_above, "local_kriging_above",
                  "Above this many designs, Kriging predicts each point from its nearest "
                  "designs (local_neighbours) with length scales fitted on a spread subset, and "
                  "measures its quality on held-out designs; null: the most designs whose full "
                  "Kriging fits the memory bound, at most 4000")
                .at_least(1),
            field(&C::local_neighbours, "local_neighbours",
                  "Designs each local Kriging prediction uses, 5 to 500")
                .at_least(5)
                .at_most(500),
            field(&C::max_memory_mb, "max_memory_mb",
                  "Memory the training may take, in MiB; null or more than the service's bound "
                  "(VUROZIVOZE_SURROGATE_MAX_BYTES): the service's bound")
                .greater_than(0)});
  }
  // Failures are appended to errors and not thrown, so one pass can report several bad fields
  // together.
  static void record_check(SurrogateConfig& c, FieldErrors& errors) {
    auto fail = [&](const char* field_name, std::string msg) {
      errors.push_back(FieldError{{std::string(field_name)}, std::move(msg), "value_error"});
    };
    // Numeric bounds are declared with the fields (and so reach the schema
    // and the editor's form); what bounds cannot say is checked here.
    if (c.max_memory_mb && !std::isfinite(*c.max_memory_mb))
      fail("max_memory_mb", "Value error, must be a finite number");
    // Written as a negated "positive and finite" so that NaN, for which every comparison is false,
    // is refused too. Each bad entry adds its own error. The number of scales is not compared with
    // the variables here, since with design_variable_ids null those are known only from the
    // dataset.
    if (c.length_scales)
      for (double l : *c.length_scales)
        if (!(l > 0 && std::isfinite(l))) fail("length_scales", "Value error, must be positive");
    // The declared greater_than(0) does not stop an infinite value, since infinity is greater than
    // 0.
    if (c.rbf_shape && !std::isfinite(*c.rbf_shape))
      fail("rbf_shape", "Value error, must be a finite number");
    // The set drops repeats, so ids 4, 7, 4 leave a size of 2 against 3 and fail. Design variable
    // ids get their own check for repeats in _execute_impl.
    if (std::set<std::int64_t>(c.evaluation_param_ids.begin(), c.evaluation_param_ids.end())
            .size() != c.evaluation_param_ids.size())
      fail("evaluation_param_ids", "Value error, ids must not repeat");
  }
};

// --- the node's routes

struct PredictRequest {
  // Exactly one of the two members is set once record_check has passed. predict depends on this:
  // it reads points without a test whenever point is null.
  std::optional<OrderedMap<std::string, double>> point;
  std::optional<std::vector<OrderedMap<std::string, double>>> points;

  static constexpr std::string_view record_name = "SurrogatePredictRequest";
  static constexpr std::string_view record_description =
      "Design-variable values by name: one point, or a list of points.";
  static auto record_fields() {
    return std::tuple{field(&PredictRequest::point, "point", "One design"),
                      field(&PredictRequest::points, "points", "Several designs")};
  }
  static void record_check(PredictRequest& r, FieldErrors& errors) {
    // The two flags are equal both when neither member is given and when both are, so one test
    // covers the two mistakes. The field path is left empty because the error concerns the request
    // as a whole.
    if (r.point.has_value() == r.points.has_value())
      errors.push_back(
          FieldError{{}, "Value error, give either 'point' or 'points'", "value_error"});
  }
};

struct EvaluationPrediction {
  std::int64_t param_id = 0;
  std::string name;
  double mean = 0;
  // Stays null when the model reports no variance, which tells a client "not available" apart from
  // a variance of zero.
  std::optional<double> variance;

  static constexpr std::string_view record_name = "SurrogateEvaluationPrediction";
  static auto record_fields() {
    return std::tuple{
        required_field(&EvaluationPrediction::param_id, "param_id", "Evaluation parameter id"),
        required_field(&EvaluationPrediction::name, "name", "Evaluation name"),
        required_field(&EvaluationPrediction::mean, "mean", "Predicted value"),
        required_field(&EvaluationPrediction::variance, "variance",
                       "Prediction variance (Kriging); null for other models")};
  }
};

// One answer per requested design. A design outside the box still gets its evaluations; the flag
// and the names only warn that they are extrapolated.
struct PointPrediction {
  bool outside_training_box = false;
  std::vector<std::string> outside_variables;
  std::vector<EvaluationPrediction> evaluations;

  static constexpr std::string_view record_name = "SurrogatePointPrediction";
  static auto record_fields() {
    return std::tuple{
        required_field(&PointPrediction::outside_training_box, "outside_training_box",
                       "Whether the point lies outside the range of the training designs "
                       "(an extrapolation)"),
        required_field(&PointPrediction::outside_variables, "outside_variables",
                       "The design variables outside their training range"),
        required_field(&PointPrediction::evaluations, "evaluations", "One entry per model")};
  }
};

struct PredictResponse {
  std::vector<PointPrediction> predictions;
  // Counts points and not variables: a point outside its range in three variables adds one.
  std::int64_t n_outside = 0;

  static constexpr std::string_view record_name = "SurrogatePredictResponse";
  static auto record_fields() {
    return std::tuple{required_field(&PredictResponse::predictions, "predictions",
                                     "One entry per point, in order"),
                      required_field(&PredictResponse::n_outside, "n_outside",
                                     "Number of points outside the training box")};
  }
};

// For an untrained node only model is filled, from the configuration, while trained stays false
// and the lists stay empty.
struct InfoResponse {
  bool trained = false;
  std::string model;
  std::vector<SurrogateInputInfo> inputs;
  std::vector<SurrogateEvaluationInfo> evaluations;
  std::vector<SurrogateValidationPoints> validation_points;

  static constexpr std::string_view record_name = "SurrogateInfoResponse";
  static auto record_fields() {
    return std::tuple{
        required_field(&InfoResponse::trained, "trained", "Whether the node holds fitted models"),
        required_field(&InfoResponse::model, "model", "The model and its options"),
        required_field(&InfoResponse::inputs, "inputs", "Design variables and training ranges"),
        required_field(&InfoResponse::evaluations, "evaluations", "Models with their quality"),
        required_field(&InfoResponse::validation_points, "validation_points",
                       "Per model, in the order of evaluations: observed values beside the "
                       "predictions that validated them, for a predicted-versus-actual plot")};
  }
};

// The texts end in a closing bracket, for example "kriging (matern52 kernel, linear trend)".
// _execute_impl relies on this when it inserts the note on local prediction just before the last
// character, so keep the bracket last.
std::string describe(const SurrogateConfig& c) {
  switch (c.model_type) {
    case ModelType::KRIGING:
      return "kriging (" + std::string(enum_to_string(c.kernel)) + " kernel, " +
             std::string(enum_to_string(c.trend)) + " trend)";
    case ModelType::RBF:
      return "rbf (" + std::string(enum_to_string(c.rbf_kernel)) + ")";
    case ModelType::POLYNOMIAL:
      return "polynomial (degree " + std::to_string(c.polynomial_degree) + ")";
  }
  // Reached only if model_type holds none of the three enumerators.
  return {};
}

// Copies the settings of all three kinds whichever one is chosen. The stop token and local_above
// are not set here: they belong to a run and its dataset, and _execute_impl adds them before
// memory is reserved.
ModelOptions options_of(const SurrogateConfig& c) {
  ModelOptions o;
  o.kind = c.model_type == ModelType::KRIGING ? ModelKind::Kriging
           : c.model_type == ModelType::RBF   ? ModelKind::Rbf
                                              : ModelKind::Polynomial;
  o.kriging.kernel = c.kernel;
  o.kriging.trend = c.trend;
  o.kriging.nugget = c.nugget;
  o.kriging.starts = static_cast<int>(c.n_starts);
  // A negative seed is valid and wraps modulo 2^64, so -1 becomes 18446744073709551615; distinct
  // seeds stay distinct.
  o.kriging.seed = static_cast<std::uint64_t>(c.seed);
  o.length_scales = c.length_scales;
  o.rbf.kernel = c.rbf_kernel;
  o.rbf.shape = c.rbf_shape;
  o.polynomial_degree = static_cast<int>(c.polynomial_degree);
  o.local_neighbours = static_cast<std::size_t>(c.local_neighbours);
  return o;
}

// Falls back to a made-up name when the registry does not know the id, such as "param_7" for 7, so
// that a label is still available.
std::string parameter_name(const ParameterRegistry& registry, ParameterId id) {
  const Parameter* p = registry.get_parameter(id);
  return p ? p->name : "param_" + std::to_string(id);
}

// Running the node trains the models and leaves them in its output; the class itself declares no
// field for them. The routes and the surrogate listing reach them through trained(), so they
// follow whatever output the node currently holds, including none.
class SurrogateNode : public Node<SurrogateNode, SurrogateConfig>, public SurrogateSource {
 public:
  static constexpr std::string_view class_name = "SMTSurrogateNode";
  using Node::Node;

  static PortSchema input_ports() { return {{"dataset", PortType::dataset()}}; }
  static PortSchema output_ports() { return {{"output", PortType::plain("SurrogateModel")}}; }

  // Works in a fixed order: resolve the variables, settle the memory bound and reserve under it,
  // copy the columns, check them, train, then assemble the value and its metadata. A failure at
  // any step throws before an output is returned.
  awaitable<NodeOutputs> _execute_impl(const InputMap& inputs) override {
    const auto started = std::chrono::steady_clock::now();
    const SurrogateConfig& c = cfg();
    const DataSet& data = *inputs.at("dataset").as_dataset();
    const ParameterRegistry& registry = *data.registry();
    if (c.evaluation_param_ids.empty())
      throw InvalidArgument("evaluation_param_ids is empty: choose the evaluations to model");

    // Copies of what the training needs, made here on the event loop.
    auto training = std::make_shared<TrainingInputs>();
    const std::vector<std::int64_t> variable_ids =
        c.design_variable_ids ? *c.design_variable_ids : registry.get_variable_ids();
    const auto column_ids = data.column_ids();
    // The registry may know parameters that this dataset has no column for, so membership is
    // tested against the dataset's own columns and apart from the parameter's kind.
    auto has_column = [&](std::int64_t id) {
      return std::find(column_ids.begin(), column_ids.end(), id) != column_ids.end();
    };
    for (const std::int64_t id : variable_ids) {
      if (!has_column(id) || !registry.is_variable(id))
        throw InvalidArgument("Parameter " + std::to_string(id) +
                              " is not a design variable of the input dataset");
      // The same column entered twice would give the model two identical inputs, and predict looks
      // values up by name, so a repeat is refused.
      if (std::find(training->param_ids.begin(), training->param_ids.end(), id) !=
          training->param_ids.end())
        throw InvalidArgument("Design variable " + std::to_string(id) + " is listed twice");
      training->param_ids.push_back(id);
      training->names.push_back(parameter_name(registry, id));
    }
    const std::size_t n = data.n_designs(), d = training->param_ids.size();
    ModelOptions options = options_of(c);
    options.stop = stop_token();  // a cancelled run ends the fits at their next check
    // The bound, the method it allows and the memory held back for this
    // training, all before anything in proportion to the designs is made.
    std::size_t bound = surrogate_memory_bound();
    // Travels with bound to reserve_memory and must change together with it, so that the limit and
    // the setting it came from agree.
    std::string_view bound_source = "VUROZIVOZE_SURROGATE_MAX_BYTES";
    // The comparison is made in double, before the cast, because converting a double too large for
    // size_t is undefined. Only a value below the service's bound gets as far as the cast.
    if (c.max_memory_mb && *c.max_memory_mb * 1048576.0 < static_cast<double>(bound)) {
      bound = static_cast<std::size_t>(*c.max_memory_mb * 1048576.0);
      bound_source = "the node's max_memory_mb";
    }
    const std::size_t n_models = c.evaluation_param_ids.size();
    // Must follow the lowering of bound above, since the default threshold is derived from it:
    // computed earlier, it would be based on memory this node may not use.
    options.local_above = c.local_kriging_above ? static_cast<std::size_t>(*c.local_kriging_above)
                                                : default_local_above(d, options, n_models, bound);
    // Takes the final options, local_above included. The handle is shared with the training tasks,
    // and this coroutine keeps its own reference while it goes on to build the output.
    auto reservation = reserve_memory(n, d, options, n_models, bound, bound_source);
    training->x.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
    // Column k of x belongs to param_ids[k] and names[k]. The map only views the dataset's values;
    // the assignment makes the copy that the worker threads read.
    for (std::size_t k = 0; k < d; ++k) {
      const auto values = data.get_parameter_values(training->param_ids[k]);
      training->x.col(k) = Eigen::Map<const Vector>(values.data(), values.size());
    }
    training->design_ids = data.design_ids();

    std::vector<TrainingTarget> targets;
    // The targets follow the configured order, and the models, the columns of known_values and the
    // results in predict keep it, so position e means the same evaluation throughout.
    for (const std::int64_t id : c.evaluation_param_ids) {
      if (!has_column(id) || !registry.is_evaluation(id))
        throw InvalidArgument("Parameter " + std::to_string(id) +
                              " is not an evaluation of the input dataset");
      const auto values = data.get_parameter_values(id);
      targets.push_back(
          TrainingTarget{.param_id = id,
                         .name = parameter_name(registry, id),
                         .y = Eigen::Map<const Vector>(values.data(), values.size())});
    }
    // Inputs and targets are checked before any task starts, so bad data is reported here and not
    // from the middle of several fits.
    check_inputs(*training, options);
    for (const auto& target : targets) check_target(*training, target);
    // Filled before training because the targets are moved into train_all, after which their y can
    // no longer be read. Row i is design i and column e is evaluation e.
    auto known_values = std::make_shared<Matrix>(static_cast<Eigen::Index>(n),
                                                 static_cast<Eigen::Index>(targets.size()));
    for (std::size_t e = 0; e < targets.size(); ++e)
      known_values->col(static_cast<Eigen::Index>(e)) = targets[e].y;

    // One task per evaluation on the worker pool, all under way together.
    auto models = co_await train_all(training, std::move(targets), options, reservation);

    auto value = std::make_shared<SurrogateValue>();
    value->model = describe(c);
    if (options.local_kriging(n)) {
      // Capped at n - 1, so with 60 designs and local_neighbours at 100 the text says 59.
      const std::size_t k = std::min<std::size_t>(options.local_neighbours, n - 1);
      // Inserting before the last character keeps the note inside the brackets: "kriging
      // (squared_exponential kernel, constant trend; local: each prediction from the 100 nearest
      // designs)".
      value->model.insert(value->model.size() - 1, "; local: each prediction from the " +
                                                       std::to_string(k) + " nearest designs");
    }
    // The limits are the smallest and largest training values, not the registry's bounds. predict
    // flags extrapolation against them, while search_variables below builds a separate box for
    // searches.
    for (std::size_t k = 0; k < d; ++k)
      value->inputs.push_back(SurrogateInputInfo{.param_id = training->param_ids[k],
                                                 .name = training->names[k],
                                                 .lower = training->x.col(k).minCoeff(),
                                                 .upper = training->x.col(k).maxCoeff()});
    for (const TrainedModel& m : models) {
      value->evaluation_names[m.param_id] = m.name;
      value->output_infos.push_back(SurrogateOutput{.param_id = m.param_id,
                                                    .name = m.name,
                                                    .has_variance = m.has_variance(),
                                                    .has_gradient = m.has_gradient(),
                                                    .can_condition = m.can_condition});
    }
    value->search_variables = search_variables(registry, *training);
    value->designs = std::make_shared<const Matrix>(training->x);
    value->values = std::move(known_values);
    value->design_ids = std::make_shared<const std::vector<std::int64_t>>(training->design_ids);
    // Held as a shared pointer to const so that a prediction on the pool can keep the models alive
    // by copying the pointer, without copying the models.
    value->models = std::make_shared<const std::vector<TrainedModel>>(std::move(models));
    value->registry = data.registry();

    auto metadata = std::make_shared<SurrogateMetadata>();
    metadata->model = value->model;
    metadata->inputs = value->inputs;
    // The info route calls the same method, so the metadata and the route describe the models
    // alike.
    metadata->evaluations = value->evaluation_infos();
    // Measured from the start of this method, so it includes copying, checking and any wait for
    // the worker pool, and not just the fitting.
    metadata->training_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    co_return NodeOutputs{
        {"output", NodeOutput{.data = NodeValue(std::shared_ptr<const CustomValue>(value)),
                              .metadata = std::move(metadata)}}};
  }

  // --- what the surrogate listing reads: the models in the node's current
  // output, so a cached output brings back its own registry and names.
  std::shared_ptr<ParameterRegistry> _parameter_registry() const override {
    const SurrogateValue* v = trained();
    return v ? v->registry : nullptr;
  }
  std::map<ParameterId, std::string> _evaluation_names() const override {
    const SurrogateValue* v = trained();
    return v ? v->evaluation_names : std::map<ParameterId, std::string>{};
  }

  // --- routes
  static std::vector<NodeEndpointDefinition> get_custom_endpoints() {
    return {{.path = "predict",
             .method = "post",
             .handler_name = "predict",
             .response_model = record_model<PredictResponse>(),
             .request_model = record_model<PredictRequest>(),
             .summary = "Predict with the surrogate",
             .description = "The mean of every model (and the Kriging variance) at one design "
                            "or several, given by design-variable name. Points outside the "
                            "training range are predicted and flagged."},
            {.path = "info",
             .method = "get",
             .handler_name = "info",
             .response_model = record_model<InfoResponse>(),
             .summary = "Describe the surrogate",
             .description =
                 "The models, their design variables with training ranges, and "
                 "their quality and hyperparameters, and per model the observed values beside "
                 "their validation predictions (at most 5,000 points, an even "
                 "subsample when more designs were validated)."}};
  }
  // The keys match the handler_name values in get_custom_endpoints, so a route added or renamed
  // there needs the same change here.
  static NodeOperations operations() {
    return {{"predict", operation<&SurrogateNode::predict>()},
            {"info", operation<&SurrogateNode::info>()}};
  }

  // Checks all points and fills one matrix first, evaluates the models on the pool, then sorts the
  // results back by point. The request succeeds or fails as a whole: one bad name or value in one
  // point refuses all of them.
  awaitable<PredictResponse> predict(PredictRequest request) {
    const SurrogateValue* value = trained();
    if (value == nullptr)
      throw InvalidArgument("The surrogate has not been trained yet; execute the node first");
    // A single point becomes a list of one, so the rest handles one form only. Reading points here
    // needs no test because record_check has ensured that it is set when point is not.
    std::vector<OrderedMap<std::string, double>> points =
        request.point ? std::vector{*request.point} : std::move(*request.points);
    // An empty list does get past record_check, which only asks whether points was given.
    if (points.empty()) throw InvalidArgument("No points to predict");

    const std::size_t d = value->inputs.size();
    Matrix x(static_cast<Eigen::Index>(points.size()), static_cast<Eigen::Index>(d));
    PredictResponse response;
    for (std::size_t i = 0; i < points.size(); ++i) {
      // Error texts name the point by its index from zero, and leave it out when there is only
      // one, also when that one came in a list.
      const std::string where = points.size() == 1 ? "" : " in point " + std::to_string(i);
      // Unknown names are looked for before missing ones, so a misspelt variable is reported under
      // the spelling that was sent, with the valid names beside it, and not as a missing variable.
      for (const auto& entry : points[i]) {
        const std::string& name = entry.first;
        if (std::none_of(value->inputs.begin(), value->inputs.end(),
                         [&](const SurrogateInputInfo& in) { return in.name == name; }))
          throw InvalidArgument("Unknown design variable '" + name + "'" + where +
                                "; the surrogate's design variables are: " + input_names(*value));
      }
      // The reference is used only within this pass of the loop; the next emplace_back may move
      // the elements and invalidate it.
      PointPrediction& p = response.predictions.emplace_back();
      // Walks the model's inputs and not the request's entries, so the values land in the training
      // column order however the request was ordered.
      for (std::size_t k = 0; k < d; ++k) {
        const SurrogateInputInfo& in = value->inputs[k];
        const auto found = points[i].find(in.name);
        if (found == points[i].end())
          throw InvalidArgument("Missing design variable '" + in.name + "'" + where);
        // Must come before the range test: NaN compares false with both limits and would otherwise
        // count as inside the box.
        if (!std::isfinite(found->second))
          throw InvalidArgument("Design variable '" + in.name + "'" + where +
                                " is not a finite number");
        x(i, k) = found->second;
        // The limits themselves count as inside. With a training range of 0 to 10, the value 10 is
        // not flagged and 10.5 is, but both are predicted.
        if (found->second < in.lower || found->second > in.upper)
          p.outside_variables.push_back(in.name);
      }
      p.outside_training_box = !p.outside_variables.empty();
      response.n_outside += p.outside_training_box ? 1 : 0;
    }

    // The models are immutable and shared: the pool reads them while the
    // node may be retrained on the loop.
    auto compute = run_off_loop([models = value->models, x = std::move(x)] {
      std::vector<std::pair<Vector, Vector>> out;
      for (const TrainedModel& m : *models) {
        Vector mean, variance;
        // The variance is requested only from models that have one. For the others the vector
        // keeps size 0, which the code after the wait reads as "no variance".
        m.predict(x, mean, m.has_variance() ? &variance : nullptr);
        out.emplace_back(std::move(mean), std::move(variance));
      }
      return out;
    });
    const auto results = co_await std::move(compute);
    for (std::size_t e = 0; e < results.size(); ++e) {
      const TrainedModel& m = (*value->models)[e];
      // The results are grouped by model and the response by point. Appending in this nesting
      // gives each point its evaluations in model order.
      for (std::size_t i = 0; i < response.predictions.size(); ++i) {
        const auto at = static_cast<Eigen::Index>(i);
        // The answer's numbers are numbers: a prediction that overflowed
        // (far outside the training range) is refused, never sent as null.
        if (!std::isfinite(results[e].first(at)) ||
            (results[e].second.size() > 0 && !std::isfinite(results[e].second(at))))
          throw InvalidArgument(
              "The prediction of '" + m.name + "'" +
              (points.size() == 1 ? "" : " at point " + std::to_string(i)) +
              " is not a finite number: the point lies too far outside the training range "
              "for the model to answer");
        EvaluationPrediction ep{.param_id = m.param_id,
                                .name = m.name,
                                .mean = results[e].first(static_cast<Eigen::Index>(i))};
        if (results[e].second.size() > 0)
          ep.variance = results[e].second(static_cast<Eigen::Index>(i));
        response.predictions[i].evaluations.push_back(std::move(ep));
      }
    }
    co_return response;
  }

  // Unlike predict, an untrained node is not an error here: it answers with trained false and the
  // model it is configured to fit.
  awaitable<InfoResponse> info() {
    InfoResponse response;
    if (const SurrogateValue* value = trained()) {
      response.trained = true;
      response.model = value->model;
      response.inputs = value->inputs;
      response.evaluations = value->evaluation_infos();
      response.validation_points = value->validation_points();
    } else {
      // Built from the settings alone, so it lacks the note on local prediction, which depends on
      // the number of designs.
      response.model = describe(cfg());
    }
    co_return response;
  }

 private:
  // The fitted models of the node's current output, or null.
  const SurrogateValue* trained() const {
    // Gives null in three cases: there is no output yet, the output is not a custom value, or it
    // is a custom value of another type. The pointer is borrowed; the output keeps the ownership.
    const auto found = outputs->find("output");
    if (found == outputs->end()) return nullptr;
    const auto* custom = found->second.data.get_if<std::shared_ptr<const CustomValue>>();
    return custom ? dynamic_cast<const SurrogateValue*>(custom->get()) : nullptr;
  }

  // The box a search over the model stays in: the registry's bounds, the
  // training range for a side the registry leaves open (or gives as no
  // interval).
  static std::vector<SurrogateVariable> search_variables(const ParameterRegistry& registry,
                                                         const TrainingInputs& training) {
    std::vector<SurrogateVariable> out;
    for (std::size_t k = 0; k < training.param_ids.size(); ++k) {
      const auto col = training.x.col(static_cast<Eigen::Index>(k));
      SurrogateVariable v{.param_id = training.param_ids[k],
                          .name = training.names[k],
                          .lower = col.minCoeff(),
                          .upper = col.maxCoeff()};
      if (const Parameter* p = registry.get_parameter(v.param_id)) {
        v.unit = p->unit;
        // Each side falls back on its own. With a training range of 2 to 8, a registry lower bound
        // of 0 and no upper bound, the box is 0 to 8.
        const double lo = p->lower_bound.value_or(v.lower), hi = p->upper_bound.value_or(v.upper);
        // Limits and flags change together or not at all. A registry lower bound of 9 with no
        // upper bound, against training values of 2 to 8, would give 9 to 8, so the training range
        // stays. The unit is taken over either way.
        if (std::isfinite(lo) && std::isfinite(hi) && lo < hi) {
          v.lower_from_registry = p->lower_bound.has_value();
          v.upper_from_registry = p->upper_bound.has_value();
          v.lower = lo;
          v.upper = hi;
        }
      }
      out.push_back(std::move(v));
    }
    return out;
  }

  static std::string input_names(const SurrogateValue& value) {
    std::string out;
    for (const auto& in : value.inputs) out += (out.empty() ? "" : ", ") + in.name;
    return out;
  }

  // Builds one deferred operation per target and starts them as a group, so the fits can overlap
  // when the pool has several threads. The returned models are in the order of the targets.
  static awaitable<std::vector<TrainedModel>> train_all(
      std::shared_ptr<const TrainingInputs> inputs, std::vector<TrainingTarget> targets,
      ModelOptions options, std::shared_ptr<const MemoryReservation> reservation) {
    namespace asio = boost::asio;
    const auto loop = co_await asio::this_coro::executor;
    using Op =
        decltype(asio::co_spawn(loop, std::declval<awaitable<TrainedModel>>(), asio::deferred));
    std::vector<Op> ops;
    for (TrainingTarget& target : targets)
      ops.push_back(asio::co_spawn(
          loop,
          // Each task holds the reservation while it trains: the memory is given
          // back when the last one returns, not when the pool destroys the task.
          run_off_loop([inputs, target = std::move(target), options, reservation]() mutable {
            // The lambda is mutable for this move: in a const closure it would be a copy, and the
            // captured reference would live on in the task.
            const auto held = std::move(reservation);
            return train(*inputs, target, options);
          }),
          asio::deferred));
    // wait_for_all lets every fit finish even after one has failed; a failure does not cancel the
    // others.
    auto all = asio::experimental::make_parallel_group(std::move(ops))
                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // order lists the operations as they completed and is not used. failures and models are
    // indexed as ops was filled, which is what keeps model e matched to target e.
    auto [order, failures, models] = co_await std::move(all);
    // If several fits failed, the one earliest in target order is rethrown and the rest are
    // dropped, as are the models that succeeded.
    for (const auto& failure : failures)
      if (failure) std::rethrow_exception(failure);
    co_return std::move(models);
  }
};

}  // namespace
}  // namespace vz::surrogate

// The value type is registered along with the node because the node's output carries a
// SurrogateValue.
VZ_NODE_PLUGIN(registrar) {
  registrar.add_node<vz::surrogate::SurrogateNode>();
  registrar.add_value_type<vz::surrogate::SurrogateValue>();
}
