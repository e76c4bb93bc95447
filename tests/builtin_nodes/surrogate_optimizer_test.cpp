// The surrogate optimiser as the service loads it, fed by a surrogate node
// trained on small known functions: expected improvement finds a known
// minimiser, constraints keep proposals out of the infeasible region,
// batches keep their distance, and models without a variance refuse the
// criteria that need one. Also the predictor interface the two plug-ins
// share: gradients against finite differences, conditioning, search box.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "node_harness.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/nodes/surrogate_predictor.hpp"

namespace vz::testing {
namespace {

using Point = std::vector<double>;
using Fn = std::function<double(const Point&)>;

// Either bound may be left out on its own; the search-box test leaves out only the lower one to
// see a box built from two sources.
struct Variable {
  std::string name;
  std::optional<double> lower, upper;
};

// Variables (with registry bounds when given), then one evaluation per
// function, named "f", "g", ...
std::shared_ptr<const DataSet> evaluated(const std::vector<Variable>& vars,
                                         const std::vector<Point>& points,
                                         const std::vector<Fn>& fns) {
  auto registry = std::make_shared<ParameterRegistry>();
  // Column 0 holds the design ids rather than a parameter, so the id list starts with 0 and the
  // parameter ids follow in the order the registry gives them out.
  std::vector<ParameterId> ids{0};
  for (const auto& v : vars)
    ids.push_back(registry->add_parameter(v.name, ParameterType::DESIGN_VARIABLE,
                                          {.lower_bound = v.lower, .upper_bound = v.upper}));
  // The names run on from 'f' by position: function 0 becomes "f" and function 1 becomes "g".
  // Tests refer to these names in their constraints and columns.
  for (std::size_t e = 0; e < fns.size(); ++e)
    ids.push_back(registry->add_parameter(std::string(1, static_cast<char>('f' + e)),
                                          ParameterType::EVALUATION));
  // Filled row after row as design id, variables, evaluations, which must match the order of
  // `ids`. Each point therefore needs exactly one coordinate per variable, or the value count no
  // longer equals rows times columns.
  std::vector<double> values;
  for (std::size_t r = 0; r < points.size(); ++r) {
    // Design ids count from 1, so six points take the ids 1 to 6 and the first new proposal is
    // expected to be 7.
    values.push_back(static_cast<double>(r + 1));
    values.insert(values.end(), points[r].begin(), points[r].end());
    for (const auto& f : fns) values.push_back(f(points[r]));
  }
  return std::make_shared<const DataSet>(
      DataSetInit{.name = "evaluated",
                  .data = DataArray::matrix(points.size(), ids.size(), std::move(values)),
                  .column_ids = ids,
                  .registry = registry});
}

// A Latin hypercube in the unit cube: for each variable, every one of the n equal slices holds
// exactly one point. With n = 4, a slice number of 2 and a draw of 0.5 give (2 + 0.5) / 4 = 0.625.
// The generator is seeded, so repeated calls in one build give the same points.
std::vector<Point> lhs(std::size_t n, std::size_t d, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Point> pts(n, Point(d));
  for (std::size_t k = 0; k < d; ++k) {
    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    for (std::size_t i = 0; i < n; ++i) pts[i][k] = (perm[i] + unit(rng)) / n;
  }
  return pts;
}

// The surrogate node's output value, trained on `data` (every evaluation).
NodeValue surrogate(const std::shared_ptr<const DataSet>& data, const std::string& model = "") {
  std::string ids;
  for (ParameterId id : data->registry()->get_evaluation_ids())
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  // `model` is spliced in straight after the id array, so a non-empty value must begin with a
  // comma, as in `,"model_type":"rbf"`. The node itself ends with this function; only the returned
  // value carries the model on.
  auto node = make_builtin("smt_surrogate",
                           R"({"name":"s","evaluation_param_ids":[)" + ids + "]" + model + "}");
  return execute(*node, {{"dataset", NodeValue(data)}})->at("output").data;
}

// The value must hold a CustomValue, because the pointer from get_if is dereferenced at once. A
// custom value that is not a predictor gives a null pointer from the cast. The result shares
// ownership, so it stays valid after `value` is gone.
std::shared_ptr<const SurrogatePredictor> predictor(const NodeValue& value) {
  return std::dynamic_pointer_cast<const SurrogatePredictor>(
      *value.get_if<std::shared_ptr<const CustomValue>>());
}

// Keeps the whole outputs beside the data set, since the search-box test also reads the metadata
// attached to the output.
struct Proposed {
  std::shared_ptr<const DataSet> data;
  OutputsPtr outputs;
  // Design-variable values of each proposal.
  std::vector<Point> points() const {
    std::vector<Point> out;
    const auto variables = data->registry()->get_variable_ids();
    for (std::size_t r = 0; r < data->n_designs(); ++r) {
      // The values are stored by parameter, so a point is put together by taking entry r of each
      // variable's column. Coordinates follow the registry's variable order.
      Point p;
      for (ParameterId id : variables) p.push_back(data->get_parameter_values(id)[r]);
      out.push_back(p);
    }
    return out;
  }
  // Looks a column up by its parameter name, starting at 1 to pass over the design ids. An unknown
  // name records a failure and returns NaN, so the test goes on and a comparison made with the
  // result fails as well.
  double column(const std::string& name, std::size_t row) const {
    for (std::size_t col = 1; col < data->n_columns(); ++col) {
      const Parameter* p = data->registry()->get_parameter(data->column_ids()[col]);
      if (p != nullptr && p->name == name) return data->value(row, col);
    }
    ADD_FAILURE() << "no column " << name;
    return std::nan("");
  }
};

// Here `config` follows a comma already in the text, so it must be non-empty and must not start
// with one, unlike the `model` argument of surrogate(). Exceptions from the node pass through,
// which the refusal tests rely on.
Proposed propose(const NodeValue& model, const std::string& config) {
  auto node = make_builtin("surrogate_optimizer", R"({"name":"opt",)" + config + "}");
  Proposed out;
  out.outputs = execute(*node, {{"surrogate", model}});
  out.data = out.outputs->at("output").data.dataset_ptr();
  return out;
}

// Its least value is 0 at x = 0.3, a point the tests below never sample exactly.
const Fn kParabola = [](const Point& x) { return (x[0] - 0.3) * (x[0] - 0.3); };

TEST(SurrogateOptimizer, ExpectedImprovementProposesTheMinimiserOfAQuadratic) {
  // The minimiser falls in the gap between 0.15 and 0.55, where the samples give 0.0225 and
  // 0.0625. Proposing 0.3 therefore takes the model's prediction between samples, not a copy of
  // the best known design.
  const std::vector<Point> pts{{0.0}, {0.15}, {0.55}, {0.7}, {0.85}, {1.0}};
  const auto model = surrogate(evaluated({{"x", 0.0, 1.0}}, pts, {kParabola}));
  const Proposed p = propose(model, R"("criterion":"expected_improvement","seed":1)");
  ASSERT_EQ(p.data->n_designs(), 1u);
  EXPECT_NEAR(p.points()[0][0], 0.3, 0.02);
  // Design ids continue after the known designs'.
  EXPECT_EQ(p.data->design_ids()[0], 7);
  EXPECT_GT(p.column("criterion", 0), 0.0);
  EXPECT_NEAR(p.column("f_mean", 0), 0.0, 1e-3);
  // Exact equality is meant: with no constraints given, nothing may lower the probability.
  EXPECT_EQ(p.column("probability_of_feasibility", 0), 1.0);
  // Maximising the negated quadratic lands on the same design.
  const auto negated =
      surrogate(evaluated({{"x", 0.0, 1.0}}, pts, {[](const Point& x) { return -kParabola(x); }}));
  const Proposed q = propose(negated, R"("goal":"maximize","seed":1)");
  EXPECT_NEAR(q.points()[0][0], 0.3, 0.02);
}

TEST(SurrogateOptimizer, ConstraintKeepsProposalsOutOfTheInfeasibleRegion) {
  // Minimise x1 + x2 outside the disc of radius 0.6 around the origin; the
  // unconstrained minimum (the origin) is infeasible.
  const Fn sum = [](const Point& x) { return x[0] + x[1]; };
  // The squared radius is the second function, hence the evaluation "g", and the constraint's
  // lower limit of 0.36 is 0.6 squared.
  const Fn radius2 = [](const Point& x) { return x[0] * x[0] + x[1] * x[1]; };
  const auto model =
      surrogate(evaluated({{"x1", 0.0, 1.0}, {"x2", 0.0, 1.0}}, lhs(16, 2, 5), {sum, radius2}));
  // One proposal by EI times the probability of feasibility (later ones of
  // a batch may trade feasibility for improvement), a batch by the mean.
  for (const std::string criterion : {"expected_improvement", "mean"}) {
    const std::string batch = criterion == "mean" ? "3" : "1";
    const Proposed p =
        propose(model, R"("criterion":")" + criterion + R"(","n_proposals":)" + batch +
                           R"(,"constraints":[{"parameter":"g","lower":0.36}])");
    for (const Point& x : p.points()) {
      SCOPED_TRACE(criterion);
      // The true function is checked while the search only sees a model of it, so a small
      // shortfall is allowed. On the arc the sum runs from 0.6 at an axis to about 0.85 on the
      // diagonal, and the corner (1, 1) gives 2, so the limit of 1.2 below rules out retreating to
      // that corner.
      EXPECT_GE(radius2(x), 0.36 - 0.03);
      // And it is not a corner far from the boundary: the objective is used.
      EXPECT_LT(sum(x), 1.2);
    }
    if (criterion == "expected_improvement") {
      EXPECT_GT(p.column("probability_of_feasibility", 0), 0.5);
    }
  }
  // Without the constraint the same search heads for the origin.
  const Proposed unconstrained = propose(model, R"("criterion":"mean")");
  // The same model is used, so the move towards the origin comes from dropping the constraint
  // alone. A squared radius of 0.05 is a distance of about 0.22.
  EXPECT_LT(radius2(unconstrained.points()[0]), 0.05);
}

TEST(SurrogateOptimizer, BatchProposalsAreDistinctAndKeepTheMinimumDistance) {
  // The Branin function with its usual domain, x1 in [-5, 10] and x2 in [0, 15], mapped from the
  // unit square. It has three equally low minima, near u[0] = 0.12, 0.54 and 0.96, so a batch has
  // more than one good region to choose from.
  const Fn branin = [](const Point& u) {
    const double x1 = -5 + 15 * u[0], x2 = 15 * u[1], pi = std::acos(-1.0);
    const double t = x2 - 5.1 / (4 * pi * pi) * x1 * x1 + 5 / pi * x1 - 6;
    return t * t + 10 * (1 - 1 / (8 * pi)) * std::cos(x1) + 10;
  };
  const auto pts = lhs(12, 2, 3);
  const auto model = surrogate(evaluated({{"x1", 0.0, 1.0}, {"x2", 0.0, 1.0}}, pts, {branin}));
  struct Case {
    std::string config;
  };
  // The first three entries vary the batch strategy under the default criterion; the last two vary
  // the criterion instead.
  for (const std::string config :
       {R"("batch_strategy":"kriging_believer")", R"("batch_strategy":"constant_liar")",
        R"("batch_strategy":"constant_liar","liar":"worst")",
        R"("criterion":"lower_confidence_bound","kappa":1)", R"("criterion":"mean")"}) {
    SCOPED_TRACE(config);
    const Proposed p = propose(model, config + R"(,"n_proposals":4,"min_distance":0.1)");
    const auto got = p.points();
    ASSERT_EQ(got.size(), 4u);
    // Plain Euclidean distance in the variables' own units. Both variables span exactly 1, so
    // scaling by the box would not change it.
    auto distance = [](const Point& a, const Point& b) {
      return std::hypot(a[0] - b[0], a[1] - b[1]);
    };
    // Each pair of proposals is compared once, and each proposal also with the training designs,
    // as the minimum distance covers both. The 1e-9 only absorbs rounding for points lying right
    // on the limit.
    for (std::size_t i = 0; i < got.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) EXPECT_GE(distance(got[i], got[j]), 0.1 - 1e-9);
      for (const Point& known : pts) EXPECT_GE(distance(got[i], known), 0.1 - 1e-9);
    }
  }
  // The same seed gives the same batch.
  const std::string config = R"("n_proposals":3,"seed":4)";
  // Compared without a tolerance: a single draw that did not depend on the seed could change the
  // batch.
  EXPECT_EQ(propose(model, config).points(), propose(model, config).points());
}

TEST(SurrogateOptimizer, ModelsWithoutVarianceOfferOnlyTheMean) {
  const auto pts = lhs(10, 2, 9);
  const Fn bowl = [](const Point& x) {
    return (x[0] - 0.4) * (x[0] - 0.4) + (x[1] - 0.6) * (x[1] - 0.6);
  };
  for (const std::string model :
       {R"(,"model_type":"rbf")", R"(,"model_type":"polynomial","polynomial_degree":2)"}) {
    SCOPED_TRACE(model);
    const auto value =
        surrogate(evaluated({{"x1", 0.0, 1.0}, {"x2", 0.0, 1.0}}, pts, {bowl}), model);
    // The refusal has to name a way out, so the message is checked both for the reason and for the
    // criterion that would work.
    for (const std::string criterion : {"expected_improvement", "lower_confidence_bound"}) {
      try {
        propose(value, R"("criterion":")" + criterion + "\"");
        ADD_FAILURE() << criterion << " was accepted";
      } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("needs a prediction variance"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("use criterion 'mean'"), std::string::npos);
      }
    }
    // The mean is searched without gradients, and finds the bowl's bottom.
    const Proposed p = propose(value, R"("criterion":"mean","n_proposals":2,"min_distance":0.05)");
    // Only the first proposal is held to the minimum at (0.4, 0.6); the second must stay at least
    // 0.05 away from it.
    EXPECT_NEAR(p.points()[0][0], 0.4, 0.05);
    EXPECT_NEAR(p.points()[0][1], 0.6, 0.05);
    // Without a variance the deviation column is left out altogether, rather than filled with NaN
    // or zero.
    EXPECT_EQ(p.data->registry()->get_parameter_by_name("f_std"), nullptr);
  }
}

TEST(SurrogateOptimizer, SearchesTheRegistryBoxAndSaysWhenItFallsBackToTheTrainingRange) {
  // Trained on [0.2, 0.8]; the mean of a rising line is least at the lower bound.
  const std::vector<Point> pts{{0.2}, {0.35}, {0.5}, {0.65}, {0.8}};
  // The line rises, so its minimum always sits on the lower edge of the box. The proposal thereby
  // shows which lower bound was searched: 0.0 from the registry or 0.2 from the samples.
  const Fn line = [](const Point& x) { return 2 * x[0] + 1; };
  const Proposed boxed = propose(surrogate(evaluated({{"x", 0.0, 1.0}}, pts, {line})),
                                 R"("criterion":"mean","min_distance":0)");
  EXPECT_NEAR(boxed.points()[0][0], 0.0, 1e-6);
  const auto* meta = boxed.outputs->at("output").metadata.get();
  std::string text;
  JsonWriter w(text);
  meta->write_json(w);
  EXPECT_NE(text.find(R"("bounds_note":null)"), std::string::npos) << text;

  // Here the expected optimum coincides with the known design at 0.2, so the minimum distance is
  // set to 0; a positive one would push the proposal away from the edge.
  const Proposed spanned = propose(surrogate(evaluated({{"x", std::nullopt, 1.0}}, pts, {line})),
                                   R"("criterion":"mean","min_distance":0)");
  EXPECT_NEAR(spanned.points()[0][0], 0.2, 1e-6);
  // Emptied so that the searches below can match only the second run's metadata.
  text.clear();
  JsonWriter w2(text);
  spanned.outputs->at("output").metadata->write_json(w2);
  EXPECT_NE(text.find("training range (lower), registry (upper)"), std::string::npos) << text;
  EXPECT_NE(text.find("no bounds (or only one) for 'x'"), std::string::npos) << text;
  // The proposals' registry carries the box searched.
  const Parameter* x = spanned.data->registry()->get_parameter_by_name("x");
  // The lower bound is the smallest sample and the upper one is the registry's own, so both are
  // compared exactly.
  EXPECT_EQ(x->lower_bound, 0.2);
  EXPECT_EQ(x->upper_bound, 1.0);
}

TEST(SurrogateOptimizer, RefusesUnknownEvaluationsAndOtherInputs) {
  const auto model = surrogate(evaluated({{"x", 0.0, 1.0}}, lhs(6, 1, 1), {kParabola}));
  EXPECT_THROW(propose(model, R"("objective":"nope")"), InvalidArgument);
  // "f" is the model's only evaluation and so already the objective; constraining it as well is
  // refused.
  EXPECT_THROW(propose(model, R"("constraints":[{"parameter":"f","upper":1}])"), InvalidArgument);
  auto node = make_builtin("surrogate_optimizer", R"({"name":"opt"})");
  // A plain number on the surrogate input is a fault of type, reported differently from a bad name
  // in the configuration.
  EXPECT_THROW(execute(*node, {{"surrogate", NodeValue(2.0)}}), TypeError);
}

// Gradients of the mean and variance against central differences, for the
// kernels and trends whose formulas differ.
TEST(SurrogatePredictorInterface, KrigingGradientsMatchFiniteDifferences) {
  const Fn f = [](const Point& x) { return std::sin(3 * x[0]) + x[1] * x[1] + 0.5 * x[0] * x[1]; };
  const auto data = evaluated({{"x1", -1.0, 2.0}, {"x2", 0.0, 10.0}},
                              [] {
                                auto p = lhs(15, 2, 2);
                                // Stretches the unit points to the registry box, so (0.5, 0.5)
                                // becomes (0.5, 5). The braces are evaluated in full before the
                                // assignment overwrites x. The unequal spans of 3 and 10 would
                                // expose a gradient returned in scaled rather than raw units.
                                for (auto& x : p) x = {-1 + 3 * x[0], 10 * x[1]};
                                return p;
                              }(),
                              {f});
  for (const std::string& model : {std::string(), std::string(R"(,"kernel":"matern52")"),
                                   std::string(R"(,"trend":"linear")")}) {
    SCOPED_TRACE(model);
    const auto p = predictor(surrogate(data, model));
    ASSERT_TRUE(p->outputs()[0].has_gradient);
    Eigen::MatrixXd x(3, 2);
    // Eigen fills the matrix row by row, giving the points (0.3, 4.0), (-0.7, 8.5) and (1.6, 1.2).
    x << 0.3, 4.0, -0.7, 8.5, 1.6, 1.2;
    const SurrogatePrediction at = p->predict(0, x, true, true);
    // Left out when not asked for (the sensitivity analysis's cheap path).
    EXPECT_EQ(p->predict(0, x, false, false).variance.size(), 0);
    ASSERT_EQ(at.mean_gradient.rows(), 3);
    ASSERT_EQ(at.variance_gradient.rows(), 3);
    for (Eigen::Index k = 0; k < 2; ++k) {
      // The second variable spans a wider range and gets a larger step. Too small a step drowns
      // the difference in rounding, and too large a one adds curvature error.
      const double h = k == 0 ? 1e-5 : 1e-4;
      Eigen::MatrixXd up = x, down = x;
      up.col(k).array() += h;
      down.col(k).array() -= h;
      const SurrogatePrediction a = p->predict(0, up, true, false),
                                b = p->predict(0, down, true, false);
      for (Eigen::Index i = 0; i < 3; ++i) {
        const double dm = (a.mean(i) - b.mean(i)) / (2 * h);
        const double dv = (a.variance(i) - b.variance(i)) / (2 * h);
        // The tolerance is absolute for small slopes and relative for large ones: a slope of 50
        // may be off by about 0.005.
        EXPECT_NEAR(at.mean_gradient(i, k), dm, 1e-4 * (1 + std::abs(dm)));
        EXPECT_NEAR(at.variance_gradient(i, k), dv, 1e-4 * (1 + std::abs(dv)) + 1e-8);
      }
    }
  }
}

TEST(SurrogatePredictorInterface, ConditioningLeavesTheOriginalAlone) {
  const Fn wave = [](const Point& x) { return std::sin(9 * x[0]); };
  const auto p = predictor(surrogate(evaluated({{"x", 0.0, 1.0}}, lhs(7, 1, 3), {wave})));
  Eigen::MatrixXd at(1, 1);
  at << 0.5;
  const SurrogatePrediction before = p->predict(0, at, true, false);
  // Guards the ratio checked later: if 0.5 lay almost on a sample, the variance would already be
  // near zero and its drop would show nothing.
  ASSERT_GT(before.variance(0), 1e-6);
  Eigen::MatrixXd y(1, 1);
  // The pseudo-observation is set 0.3 off the current mean, so the copy has to move to follow it;
  // the 0.03 allowed below is a tenth of that shift.
  y << before.mean(0) + 0.3;
  const auto conditioned = p->condition(at, y);
  // The copy (nearly) interpolates its pseudo-observation; the original is unchanged.
  const SurrogatePrediction after = conditioned->predict(0, at, true, false);
  EXPECT_NEAR(after.mean(0), y(0, 0), 0.03);
  EXPECT_LT(after.variance(0), 0.1 * before.variance(0));
  EXPECT_EQ(p->predict(0, at, true, false).variance(0), before.variance(0));
  EXPECT_EQ(conditioned->known_designs().rows(), p->known_designs().rows() + 1);
  // The seven training designs take rows 0 to 6, so the added one is row 7.
  EXPECT_EQ(conditioned->known_values()(7, 0), y(0, 0));
  // Local Kriging cannot be conditioned, and says so.
  const auto local = predictor(surrogate(evaluated({{"x", 0.0, 1.0}}, lhs(12, 1, 3), {wave}),
                                         R"(,"local_kriging_above":8,"local_neighbours":5)"));
  // Twelve designs exceed the threshold of 8, so this model is local. The flag lets a caller find
  // out beforehand what the call itself reports by throwing.
  EXPECT_FALSE(local->outputs()[0].can_condition);
  EXPECT_THROW(local->condition(at, y), InvalidArgument);
}

}  // namespace
}  // namespace vz::testing
