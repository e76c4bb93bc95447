// The sensitivity analysis as the service loads it, on surrogates of an
// additive linear function whose Sobol indices are known: a_i^2 Var(x_i)
// over the sum, first order and total alike.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <random>

#include "node_harness.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz::testing {
namespace {

// f = 3 x1 + x2 - 2 x3 + 1 on [0, 1] x [0, 4] x [0, 1] (registry bounds),
// sampled by a Latin hypercube that stays inside the box.
std::shared_ptr<const DataSet> linear_samples(std::size_t n) {
  const double lower[] = {0, 0, 0}, upper[] = {1, 4, 1};
  auto registry = std::make_shared<ParameterRegistry>();
  // The first column is the design id. The parameters follow in the order they are added, which
  // makes f the parameter with id 4 that the tests refer to.
  std::vector<ParameterId> ids{0};
  for (int k = 0; k < 3; ++k)
    ids.push_back(registry->add_parameter("x" + std::to_string(k + 1),
                                          ParameterType::DESIGN_VARIABLE,
                                          {.lower_bound = lower[k], .upper_bound = upper[k]}));
  ids.push_back(registry->add_parameter("f", ParameterType::EVALUATION));
  std::mt19937 rng(11);
  // Staying between 0.1 and 0.9 of a cell keeps each sample off the cell borders.
  std::uniform_real_distribution<double> unit(0.1, 0.9);
  std::vector<std::vector<std::size_t>> perms(3, std::vector<std::size_t>(n));
  // Each variable gets its own shuffle of the n cells, so every cell of every variable is used
  // exactly once.
  for (auto& p : perms) {
    for (std::size_t i = 0; i < n; ++i) p[i] = i;
    std::shuffle(p.begin(), p.end(), rng);
  }
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i) {
    values.push_back(static_cast<double>(i + 1));
    double x[3];
    for (int k = 0; k < 3; ++k) {
      // The cell number plus the offset is scaled to the variable's range. For n = 30, x2 runs
      // from at least 0.1 / 30 * 4 = 0.013 to at most 29.9 / 30 * 4 = 3.987.
      x[k] = lower[k] + (perms[k][i] + unit(rng)) / n * (upper[k] - lower[k]);
      values.push_back(x[k]);
    }
    // There is no noise, so a model with a linear part can reproduce f and the indices can be
    // compared with exact values.
    values.push_back(3 * x[0] + x[1] - 2 * x[2] + 1);
  }
  return std::make_shared<const DataSet>(
      DataSetInit{.name = "linear",
                  .data = DataArray::matrix(n, ids.size(), std::move(values)),
                  .column_ids = ids,
                  .registry = registry});
}

// Trains a surrogate of f on 30 samples and returns it as a node value. The model argument is a
// piece of JSON that must start with a comma, as it is appended to an open object.
NodeValue trained(const std::string& model) {
  auto node =
      make_builtin("smt_surrogate", R"({"name":"s","evaluation_param_ids":[4])" + model + "}");
  return execute(*node, {{"dataset", NodeValue(linear_samples(30))}})->at("output").data;
}

TEST(SensitivityAnalysis, IndicesOfAnAdditiveLinearFunctionMatchTheAnalyticValues) {
  // Var(a x) = a^2 (u - l)^2 / 12: 9/12, 16/12, 4/12 of 29/12.
  const double expected[] = {9.0 / 29, 16.0 / 29, 4.0 / 29};
  for (const std::string model : {R"(,"model_type":"polynomial","polynomial_degree":1)",
                                  R"(,"model_type":"kriging","trend":"linear")"}) {
    SCOPED_TRACE(model);
    auto node = make_builtin("sensitivity_analysis",
                             R"({"name":"sa","n_samples":4096,"n_bootstrap":100,"seed":2})");
    const OutputsPtr out = execute(*node, {{"surrogate", trained(model)}});
    const DataSet& indices = *out->at("output").data.as_dataset();
    // One row per pair of evaluation and input: one evaluation times three inputs.
    ASSERT_EQ(indices.n_designs(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(indices.value(k, 1), 4.0);                         // evaluation f
      EXPECT_EQ(indices.value(k, 2), static_cast<double>(k + 1));  // input x(k+1)
      // Columns 3 to 5 hold the first order index with its lower and upper limit, and columns 6 to
      // 8 the same for the total.
      const double first = indices.value(k, 3), total = indices.value(k, 6);
      // The indices are estimated from samples, so a tolerance is needed; 0.01 is still far below
      // the gaps between the three expected values.
      EXPECT_NEAR(first, expected[k], 0.01);
      EXPECT_NEAR(total, expected[k], 0.01);
      // Each interval holds its estimate.
      EXPECT_LE(indices.value(k, 4), first);
      EXPECT_GE(indices.value(k, 5), first);
      EXPECT_LE(indices.value(k, 7), total);
      EXPECT_GE(indices.value(k, 8), total);
    }
  }
}

TEST(SensitivityAnalysis, FigureIsABarChartThePlotViewerDraws) {
  // No bootstrap count is given here, yet the error bars checked below must be present.
  auto node = make_builtin("sensitivity_analysis", R"({"name":"sa","n_samples":256})");
  const OutputsPtr out = execute(
      *node, {{"surrogate", trained(R"(,"model_type":"polynomial","polynomial_degree":1)")}});
  const auto* custom = out->at("figure").data.get_if<std::shared_ptr<const CustomValue>>();
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ((*custom)->type_name(), "PlotlyFigure");
  std::string text;
  JsonWriter w(text);
  (*custom)->write_json(w);
  const auto figure = boost::json::parse(text);
  const auto& traces = figure.at("data").as_array();
  ASSERT_EQ(traces.size(), 2u);  // first order and total of the one evaluation
  EXPECT_EQ(traces[0].at("type"), "bar");
  // One bar for each input, x1 to x3.
  EXPECT_EQ(traces[0].at("x").as_array().size(), 3u);
  EXPECT_EQ(traces[1].at("name"), "total");
  EXPECT_TRUE(traces[0].at("error_y").at("array").is_array());
  EXPECT_EQ(figure.at("layout").at("barmode"), "group");
}

TEST(SensitivityAnalysis, RefusesUnknownEvaluationsAndOtherInputs) {
  // The surrogate models only f, so the name g can be refused only once the surrogate is there,
  // which is why the run sits inside the try block.
  auto node = make_builtin("sensitivity_analysis", R"({"name":"sa","evaluations":["g"]})");
  try {
    execute(*node, {{"surrogate", trained(R"(,"model_type":"polynomial","polynomial_degree":1)")}});
    ADD_FAILURE() << "an unknown evaluation was accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("'g' named in 'evaluations' is not modelled"),
              std::string::npos)
        << e.what();
  }
  auto plain = make_builtin("sensitivity_analysis", R"({"name":"sa"})");
  // The input name is right but the value is a plain string, so the refusal must be about its
  // type.
  EXPECT_THROW(execute(*plain, {{"surrogate", NodeValue(std::string("model"))}}), TypeError);
}

}  // namespace
}  // namespace vz::testing
