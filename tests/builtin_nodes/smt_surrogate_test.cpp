// The surrogate node type as the service loads it: its models reproduce
// known functions, its leave-one-out figures match refits, and bad data gets
// a clear message.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stop_token>
#include <thread>

#include "node_harness.hpp"
#include "nodes/cache_budget.hpp"
#include "support/test_environment.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/nodes/surrogate_source.hpp"
#include "workflow/graph.hpp"

namespace vz::testing {
namespace {

using Json = boost::json::value;
using Fn = std::function<double(const std::vector<double>&)>;

// A Latin hypercube of `n` points in [lo, hi]^d.
std::vector<std::vector<double>> lhs(std::size_t n, std::size_t d, double lo, double hi,
                                     unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::vector<double>> pts(n, std::vector<double>(d));
  for (std::size_t k = 0; k < d; ++k) {
    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    for (std::size_t i = 0; i < n; ++i) pts[i][k] = lo + (perm[i] + unit(rng)) / n * (hi - lo);
  }
  return pts;
}

// Variables x1..xd, then the evaluation "f" (ids 1..d and d + 1).
std::shared_ptr<const DataSet> sampled(const std::vector<std::vector<double>>& pts, const Fn& f) {
  const std::size_t d = pts.front().size();
  std::vector<Column> columns;
  for (std::size_t k = 0; k < d; ++k) columns.push_back({"x" + std::to_string(k + 1)});
  columns.push_back({"f", ParameterType::EVALUATION});
  std::vector<std::vector<double>> rows;
  for (const auto& p : pts) {
    rows.push_back(p);
    rows.back().push_back(f(p));
  }
  return make_dataset(columns, rows);
}

std::unique_ptr<WorkflowNode> trained(const std::shared_ptr<const DataSet>& data,
                                      const std::string& config) {
  auto node = make_builtin("smt_surrogate", R"({"name":"s",)" + config + "}");
  execute(*node, {{"dataset", NodeValue(data)}});
  return node;
}

Json call(WorkflowNode& node, const std::string& op, const std::string& body = "") {
  WorkflowGraph graph("w", WorkflowMetadata{.name = "w"});
  const Json parsed = body.empty() ? Json() : parse_json(body);
  return parse_json(
      run(node.find_operation(op)->call(node, body.empty() ? nullptr : &parsed, graph)));
}

// Predictions of the evaluation at `pts`: (mean, variance or NaN).
std::vector<std::pair<double, double>> predict(WorkflowNode& node,
                                               const std::vector<std::vector<double>>& pts) {
  boost::json::array points;
  for (const auto& p : pts) {
    boost::json::object point;
    for (std::size_t k = 0; k < p.size(); ++k) point["x" + std::to_string(k + 1)] = p[k];
    points.push_back(point);
  }
  const Json answer =
      call(node, "predict", boost::json::serialize(boost::json::object{{"points", points}}));
  std::vector<std::pair<double, double>> out;
  for (const auto& p : answer.at("predictions").as_array()) {
    const auto& e = p.at("evaluations").at(0);
    out.emplace_back(e.at("mean").to_number<double>(),
                     e.at("variance").is_null() ? std::numeric_limits<double>::quiet_NaN()
                                                : e.at("variance").to_number<double>());
  }
  return out;
}

Json quality(WorkflowNode& node) { return call(node, "info").at("evaluations").at(0); }

const Fn kQuadratic = [](const std::vector<double>& x) {
  return 1.0 + 2.0 * x[0] - 3.0 * x[1] + 0.5 * x[0] * x[1] + x[0] * x[0] - 0.25 * x[1] * x[1];
};
const Fn kSmooth = [](const std::vector<double>& x) {
  return std::sin(2.0 * x[0]) + std::cos(1.5 * x[1]) + 0.3 * x[0] * x[1];
};

TEST(SmtSurrogate, ModelsReproduceKnownFunctions) {
  struct Case {
    std::string config;
    const Fn* f;
    // At the samples, relative to the range of f; negative: not an
    // interpolant. The nugget (raised when the matrix is ill-conditioned)
    // makes interpolation approximate.
    double interpolation_tol;
    double new_point_tol;  // at unseen points, relative to the range of f
  };
  const Case cases[] = {
      {R"("model_type":"polynomial","polynomial_degree":2)", &kQuadratic, -1, 1e-10},
      {R"("model_type":"polynomial","polynomial_degree":3)", &kQuadratic, -1, 1e-9},
      {R"("model_type":"kriging")", &kSmooth, 1e-4, 2e-3},
      {R"("model_type":"kriging","kernel":"matern52","trend":"linear")", &kSmooth, 1e-4, 3e-2},
      {R"("model_type":"rbf","rbf_kernel":"gaussian")", &kSmooth, 1e-4, 1e-2},
      {R"("model_type":"rbf","rbf_kernel":"multiquadric")", &kSmooth, 1e-4, 1e-2},
      {R"("model_type":"rbf","rbf_kernel":"thin_plate_spline")", &kSmooth, 1e-4, 0.1},
  };
  const auto train_pts = lhs(40, 2, -1.0, 2.0);
  const auto test_pts = lhs(50, 2, -0.8, 1.8, 99);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto node = trained(sampled(train_pts, *c.f), R"("evaluation_param_ids":[3],)" + c.config);
    ASSERT_EQ(node->status, NodeStatus::COMPLETED) << node->error_message.value_or("");
    double lo = 1e300, hi = -1e300;
    for (const auto& p : train_pts) lo = std::min(lo, (*c.f)(p)), hi = std::max(hi, (*c.f)(p));
    if (c.interpolation_tol > 0) {
      const auto at_samples = predict(*node, train_pts);
      for (std::size_t i = 0; i < train_pts.size(); ++i) {
        EXPECT_NEAR(at_samples[i].first, (*c.f)(train_pts[i]), c.interpolation_tol * (hi - lo));
        if (!std::isnan(at_samples[i].second)) {
          EXPECT_LT(at_samples[i].second, 1e-6);
        }
      }
    }
    const auto at_new = predict(*node, test_pts);
    double worst = 0;
    for (std::size_t i = 0; i < test_pts.size(); ++i)
      worst = std::max(worst, std::abs(at_new[i].first - (*c.f)(test_pts[i])));
    EXPECT_LT(worst / (hi - lo), c.new_point_tol);
    const Json q = quality(*node);
    EXPECT_GT(q.at("r2").to_number<double>(), 0.99) << q;
  }
}

TEST(SmtSurrogate, KrigingVarianceGrowsAwayFromTheSamples) {
  auto node = trained(sampled(lhs(30, 2, 0, 1), kSmooth), R"("evaluation_param_ids":[3])");
  const auto near_far = predict(*node, {{0.5, 0.5}, {3.0, 3.0}});
  EXPECT_GT(near_far[1].second, 10 * near_far[0].second);
  EXPECT_GT(near_far[1].second, 0);
}

// With fixed length scales, the closed-form leave-one-out residuals are the
// residuals of refits that each leave one design out.
TEST(SmtSurrogate, LeaveOneOutMatchesRefitsWithoutEachDesign) {
  for (const std::string trend : {"constant", "linear"}) {
    SCOPED_TRACE(trend);
    const std::string config = R"("evaluation_param_ids":[3],"length_scales":[0.6,0.9],)"
                               R"("kernel":"matern52","trend":")" +
                               trend + "\"";
    const auto pts = lhs(15, 2, 0, 2, 3);
    auto full = trained(sampled(pts, kSmooth), config);
    double sse = 0, sst = 0, mean = 0;
    for (const auto& p : pts) mean += kSmooth(p) / pts.size();
    for (std::size_t i = 0; i < pts.size(); ++i) {
      auto rest = pts;
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
      auto refit = trained(sampled(rest, kSmooth), config);
      const double e = kSmooth(pts[i]) - predict(*refit, {pts[i]})[0].first;
      sse += e * e;
      sst += (kSmooth(pts[i]) - mean) * (kSmooth(pts[i]) - mean);
    }
    const Json q = quality(*full);
    EXPECT_NEAR(q.at("rmse").to_number<double>(), std::sqrt(sse / pts.size()), 1e-6);
    // The info route lists each design's refit prediction beside its value.
    const Json points = call(*full, "info").at("validation_points").at(0);
    ASSERT_EQ(points.at("predicted").as_array().size(), pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) {
      auto rest = pts;
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
      EXPECT_EQ(points.at("design_ids").at(i), Json(i + 1));
      EXPECT_DOUBLE_EQ(points.at("actual").at(i).to_number<double>(), kSmooth(pts[i]));
      EXPECT_NEAR(points.at("predicted").at(i).to_number<double>(),
                  predict(*trained(sampled(rest, kSmooth), config), {pts[i]})[0].first, 1e-6);
    }
    EXPECT_NEAR(q.at("r2").to_number<double>(), 1 - sse / sst, 1e-6);
  }
}

TEST(SmtSurrogate, BadDataFailsWithAClearMessage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Column> cols{{"a"}, {"b"}, {"f", ParameterType::EVALUATION}};
  struct Case {
    std::string name;
    std::vector<std::vector<double>> rows;
    std::string config;
    std::string message;  // a part of the failure's message
  };
  const std::vector<std::vector<double>> good{
      {0, 0, 1}, {1, 0, 2}, {0, 1, 3}, {1, 1, 5}, {0.5, 0.5, 2}};
  const Case cases[] = {
      {"too few designs",
       {{0, 0, 1}, {1, 1, 2}},
       R"("evaluation_param_ids":[3])",
       "needs at least 3 designs; the dataset has 2"},
      {"polynomial terms", good,
       R"("evaluation_param_ids":[3],"model_type":"polynomial","polynomial_degree":3)",
       "needs at least 10 designs"},
      {"duplicate designs",
       {{0, 0, 1}, {1, 0, 2}, {0, 1, 3}, {1, 0, 4}},
       R"("evaluation_param_ids":[3])",
       "Designs 2 and 4 have the same design-variable values"},
      {"constant variable",
       {{0, 1, 1}, {1, 1, 2}, {2, 1, 3}, {3, 1, 5}},
       R"("evaluation_param_ids":[3])",
       "Design variable 'b' has the same value (1.0) in every design"},
      {"constant evaluation",
       {{0, 0, 2}, {1, 0, 2}, {0, 1, 2}, {1, 1, 2}},
       R"("evaluation_param_ids":[3])",
       "Evaluation 'f' has the same value (2.0) in every design"},
      {"missing input",
       {{0, 0, 1}, {nan, 0, 2}, {0, 1, 3}, {1, 1, 5}},
       R"("evaluation_param_ids":[3])",
       "Design variable 'a' has a missing or non-finite value in 1 design (first: design 2)"},
      {"missing output",
       {{0, 0, 1}, {1, 0, nan}, {0, 1, 3}, {1, 1, nan}},
       R"("evaluation_param_ids":[3])",
       "Evaluation 'f' has a missing or non-finite value in 2 designs (first: design 2)"},
      {"not an evaluation", good, R"("evaluation_param_ids":[1])",
       "Parameter 1 is not an evaluation of the input dataset"},
      {"unknown variable", good, R"("evaluation_param_ids":[3],"design_variable_ids":[9])",
       "Parameter 9 is not a design variable of the input dataset"},
      {"nothing chosen", good, R"("evaluation_param_ids":[])", "evaluation_param_ids is empty"},
      {"length scales", good, R"("evaluation_param_ids":[3],"length_scales":[1])",
       "length_scales has 1 values for 2 design variables"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = make_builtin("smt_surrogate", R"({"name":"s",)" + c.config + "}");
    try {
      execute(*node, {{"dataset", NodeValue(make_dataset(cols, c.rows))}});
      ADD_FAILURE() << "no failure";
    } catch (const InvalidArgument& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    }
    EXPECT_EQ(node->status, NodeStatus::FAILED);
  }
}

TEST(SmtSurrogate, ConfigurationIsChecked) {
  for (const std::string bad :
       {R"("nugget":-1)", R"("n_starts":0)", R"("polynomial_degree":4)", R"("length_scales":[1,0])",
        R"("evaluation_param_ids":[3,3])", R"("model_type":"neural")"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(make_builtin("smt_surrogate", R"({"name":"s",)" + bad + "}"), ValidationError);
  }
  // The numeric bounds are part of the schema, where the editor's form reads them.
  const auto schema = builtin_registry().get_config_class("smt_surrogate").type->schema();
  const auto& nugget = schema.at("properties").at("nugget");
  EXPECT_EQ(nugget.at("minimum").to_number<double>(), 0.0);
  EXPECT_EQ(nugget.at("maximum").to_number<double>(), 0.01);
  EXPECT_EQ(schema.at("properties").at("n_starts").at("maximum").to_number<double>(), 50.0);
}

TEST(SmtSurrogate, PredictFlagsExtrapolationAndRefusesBadPoints) {
  auto node = trained(sampled(lhs(20, 2, 0, 1), kSmooth), R"("evaluation_param_ids":[3])");
  const Json answer = call(*node, "predict", R"({"point":{"x1":0.5,"x2":1.5}})");
  const auto& p = answer.at("predictions").at(0);
  EXPECT_EQ(p.at("outside_training_box"), Json(true));
  EXPECT_EQ(p.at("outside_variables"), parse_json(R"(["x2"])"));
  EXPECT_EQ(answer.at("n_outside"), Json(1));

  struct Case {
    std::string body, message;
  };
  const Case cases[] = {
      {R"({"point":{"x1":0.5,"x3":1}})",
       "Unknown design variable 'x3'; the surrogate's design variables are: x1, x2"},
      {R"({"points":[{"x1":0.5,"x2":0.5},{"x1":0.5}]})", "Missing design variable 'x2' in point 1"},
      {R"({"points":[]})", "No points to predict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      call(*node, "predict", c.body);
      ADD_FAILURE() << "no failure";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  auto fresh = make_builtin("smt_surrogate", R"({"name":"s","evaluation_param_ids":[3]})");
  EXPECT_THROW(call(*fresh, "predict", R"({"point":{"x1":0.5,"x2":0.5}})"), InvalidArgument);
  EXPECT_EQ(call(*fresh, "info").at("trained"), Json(false));
}

// Several evaluations train together; the node then tells the listing what
// it modelled.
TEST(SmtSurrogate, TrainsEachEvaluationAndExposesItsRegistry) {
  const auto pts = lhs(25, 2, 0, 1);
  std::vector<std::vector<double>> rows;
  for (const auto& p : pts) rows.push_back({p[0], p[1], kSmooth(p), kQuadratic(p)});
  auto data = make_dataset(
      {{"x1"}, {"x2"}, {"g", ParameterType::EVALUATION}, {"h", ParameterType::EVALUATION}}, rows);
  auto node = trained(data, R"("evaluation_param_ids":[4,3])");
  const Json info = call(*node, "info");
  EXPECT_EQ(info.at("evaluations").at(0).at("name"), Json("h"));
  EXPECT_EQ(info.at("evaluations").at(1).at("name"), Json("g"));
  const Json answer = call(*node, "predict", R"({"point":{"x1":0.25,"x2":0.75}})");
  EXPECT_NEAR(answer.at("predictions").at(0).at("evaluations").at(0).at("mean").to_number<double>(),
              kQuadratic({0.25, 0.75}), 1e-2);

  const auto* source = dynamic_cast<const SurrogateSource*>(node.get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->_parameter_registry(), data->registry());
  EXPECT_EQ(source->_evaluation_names(), (std::map<ParameterId, std::string>{{3, "g"}, {4, "h"}}));
}

// A cancelled run stops the likelihood search on the worker pool: the
// training ends with the cancellation instead of running its starts out.
TEST(SmtSurrogate, CancelledRunStopsTheLikelihoodSearch) {
  const auto data = sampled(lhs(1500, 8, -2, 2), [](const std::vector<double>& x) {
    double f = 0;
    for (std::size_t i = 0; i + 1 < x.size(); ++i)
      f += 100 * std::pow(x[i + 1] - x[i] * x[i], 2) + std::pow(1 - x[i], 2);
    return f;
  });
  auto node =
      make_builtin("smt_surrogate", R"({"name":"s","evaluation_param_ids":[9],"n_starts":20})");
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  EXPECT_THROW(run(node->execute({{"dataset", NodeValue(data)}}, stop.get_token())),
               OperationCancelled);
  EXPECT_EQ(node->status, NodeStatus::FAILED);
}

// Evaluations whose squares overflow fail the training with their range,
// and no answer carries a null where a number belongs.
TEST(SmtSurrogate, OverflowingValuesFailInsteadOfAnsweringNull) {
  const auto pts = lhs(30, 2, 0, 1);
  const Fn huge = [](const std::vector<double>& x) { return 1e160 * (1 + kSmooth(x)); };
  for (const std::string model : {"kriging", "rbf", "polynomial"}) {
    SCOPED_TRACE(model);
    auto node = make_builtin("smt_surrogate", R"({"name":"s","evaluation_param_ids":[3],)"
                                              R"("model_type":")" +
                                                  model + "\"}");
    try {
      execute(*node, {{"dataset", NodeValue(sampled(pts, huge))}});
      ADD_FAILURE() << "trained";
    } catch (const InvalidArgument& e) {
      EXPECT_NE(e.message().find("Evaluation 'f' ranges from "), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("e+160"), std::string::npos) << e.message();
    }
    EXPECT_EQ(node->status, NodeStatus::FAILED);
  }
  // A cubic far outside its training range overflows: refused, not null.
  auto cubic =
      trained(sampled(pts, kSmooth),
              R"("evaluation_param_ids":[3],"model_type":"polynomial","polynomial_degree":3)");
  try {
    call(*cubic, "predict", R"({"points":[{"x1":0.5,"x2":0.5},{"x1":1e120,"x2":0.5}]})");
    ADD_FAILURE() << "answered";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(e.message().find("The prediction of 'f' at point 1 is not a finite number"),
              std::string::npos)
        << e.message();
  }
}

// A large pool's validation points are an even subsample, said so; the
// quality figures still cover every design.
TEST(SmtSurrogate, ValidationPointsOfALargePoolAreAnEvenSubsample) {
  constexpr std::size_t n = 12'000;
  auto node = trained(sampled(lhs(n, 2, 0, 1), kQuadratic),
                      R"("evaluation_param_ids":[3],"model_type":"polynomial")");
  const Json points = call(*node, "info").at("validation_points").at(0);
  EXPECT_EQ(points.at("n_validated"), Json(n));
  EXPECT_EQ(points.at("subsampled"), Json(true));
  const auto& ids = points.at("design_ids").as_array();
  ASSERT_EQ(ids.size(), 5000u);
  ASSERT_EQ(points.at("actual").as_array().size(), 5000u);
  for (std::size_t j = 0; j < ids.size(); ++j) EXPECT_EQ(ids[j], Json(j * n / 5000 + 1)) << j;
  const auto& predicted = points.at("predicted").as_array();
  EXPECT_NEAR(predicted[17].to_number<double>(), points.at("actual").at(17).to_number<double>(),
              1e-9);
}

// A training is refused before it allocates when its estimate passes the
// configured bound; the message names the designs and the bound. Kriging
// past the bound goes local by default, and fits when that does.
TEST(SmtSurrogate, TrainingPastTheMemoryBoundIsRefused) {
  ::setenv("VUROZIVOZE_SURROGATE_MAX_BYTES", "2000000", 1);
  struct Case {
    std::string config;
    bool refused;
    std::string bound = "more than the bound of 1.9 MB (VUROZIVOZE_SURROGATE_MAX_BYTES)";
  };
  const Case cases[] = {
      {R"("model_type":"kriging","local_kriging_above":100000)", true},
      {R"("model_type":"kriging","length_scales":[0.5,0.5],"local_kriging_above":100000)", true},
      {R"("model_type":"kriging","length_scales":[0.5,0.5])", false},
      // The likelihood search on its subset alone passes the bound.
      {R"("model_type":"kriging")", true},
      {R"("model_type":"rbf")", true},
      {R"("model_type":"polynomial","polynomial_degree":2)", false},
      // The node may lower the bound, never raise it.
      {R"("model_type":"polynomial","polynomial_degree":2,"max_memory_mb":0.01)", true,
       "more than the bound of 10485 bytes (the node's max_memory_mb)"},
      {R"("model_type":"rbf","max_memory_mb":100000)", true},
  };
  const auto data = sampled(lhs(400, 2, 0, 1), kSmooth);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto node = make_builtin("smt_surrogate",
                             R"({"name":"s","evaluation_param_ids":[3],)" + c.config + "}");
    try {
      execute(*node, {{"dataset", NodeValue(data)}});
      EXPECT_FALSE(c.refused) << "trained";
    } catch (const InvalidArgument& e) {
      EXPECT_TRUE(c.refused) << e.message();
      EXPECT_NE(e.message().find("trained on 400 designs"), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(c.bound), std::string::npos) << e.message();
    }
  }
  ::unsetenv("VUROZIVOZE_SURROGATE_MAX_BYTES");
}

// Trainings under way share the bound: while one holds its memory, a second
// that would pass the bound with it is refused, and runs once the first ends.
TEST(SmtSurrogate, TrainingsUnderWayShareTheMemoryBound) {
  const auto data = sampled(lhs(20'000, 3, 0, 1), kSmooth);
  const std::string config =
      R"({"name":"s","evaluation_param_ids":[4],"model_type":"polynomial","polynomial_degree":3})";
  // What one training needs, from the refusal under a bound of one byte.
  ::setenv("VUROZIVOZE_SURROGATE_MAX_BYTES", "1", 1);
  double needed_mb = 0;
  try {
    execute(*make_builtin("smt_surrogate", config), {{"dataset", NodeValue(data)}});
  } catch (const InvalidArgument& e) {
    needed_mb = std::stod(e.message().substr(e.message().find("needs about ") + 12));
  }
  ASSERT_GT(needed_mb, 0);
  ::setenv("VUROZIVOZE_SURROGATE_MAX_BYTES",
           std::to_string(static_cast<std::size_t>(1.5 * needed_mb * 1048576)).c_str(), 1);

  // Both start on one loop: the second begins while the first trains.
  auto first = make_builtin("smt_surrogate", config);
  auto second = make_builtin("smt_surrogate", config);
  boost::asio::io_context io;
  auto a = boost::asio::co_spawn(io, first->execute({{"dataset", NodeValue(data)}}),
                                 boost::asio::use_future);
  auto b = boost::asio::co_spawn(io, second->execute({{"dataset", NodeValue(data)}}),
                                 boost::asio::use_future);
  io.run();
  EXPECT_NO_THROW(a.get());
  try {
    b.get();
    ADD_FAILURE() << "both trained";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(e.message().find("trained on 20000 designs"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("that other surrogate trainings under way hold"), std::string::npos)
        << e.message();
  }
  EXPECT_EQ(second->status, NodeStatus::FAILED);
  execute(*second, {{"dataset", NodeValue(data)}});
  EXPECT_EQ(second->status, NodeStatus::COMPLETED);
  ::unsetenv("VUROZIVOZE_SURROGATE_MAX_BYTES");
}

// Above its threshold Kriging predicts from each point's nearest designs: on
// a smooth function its means and deviations stay close to the full model's,
// and its quality comes from held-out designs.
TEST(SmtSurrogate, LocalKrigingAgreesWithFullKriging) {
  const Fn f = [](const std::vector<double>& x) {
    return std::sin(2 * x[0]) + std::cos(1.5 * x[1]) + 0.5 * x[2] * x[3] + 0.3 * x[3];
  };
  const auto data = sampled(lhs(1500, 4, 0, 2), f);
  auto full = trained(data, R"("evaluation_param_ids":[5],"n_starts":2)");
  auto local =
      trained(data, R"("evaluation_param_ids":[5],"n_starts":2,"local_kriging_above":1000)");
  ASSERT_EQ(local->status, NodeStatus::COMPLETED) << local->error_message.value_or("");
  const auto test_pts = lhs(300, 4, 0.05, 1.95, 11);
  const auto want = predict(*full, test_pts);
  const auto got = predict(*local, test_pts);
  double lo = 1e300, hi = -1e300, sse = 0, worst = 0, z2 = 0;
  for (std::size_t i = 0; i < test_pts.size(); ++i) {
    const double truth = f(test_pts[i]);
    lo = std::min(lo, truth), hi = std::max(hi, truth);
    sse += (got[i].first - truth) * (got[i].first - truth);
    worst = std::max(worst, std::abs(got[i].first - want[i].first));
    ASSERT_GT(got[i].second, 0) << i;
    z2 += (got[i].first - truth) * (got[i].first - truth) / got[i].second;
  }
  EXPECT_LT(worst / (hi - lo), 1e-3);
  EXPECT_LT(std::sqrt(sse / test_pts.size()) / (hi - lo), 1e-4);
  // The deviation tells the size of the error: the errors over their
  // deviations have a root mean square near one. (Fewer designs inform each
  // local prediction, so its deviation is wider than the full model's.)
  const double z_rms = std::sqrt(z2 / test_pts.size());
  EXPECT_GT(z_rms, 0.3);
  EXPECT_LT(z_rms, 3.0);

  const Json info = call(*local, "info");
  EXPECT_NE(info.at("model").as_string().find("local: each prediction from the 100 nearest"),
            std::string::npos)
      << info.at("model");
  const Json q = info.at("evaluations").at(0);
  EXPECT_EQ(q.at("validation").as_string().find("held-out (1500 of 1500 designs"), 0u)
      << q.at("validation");
  EXPECT_GT(q.at("r2").to_number<double>(), 0.999);
  const Json points = info.at("validation_points").at(0);
  EXPECT_EQ(points.at("validation"), q.at("validation"));
  EXPECT_EQ(points.at("n_validated"), Json(1500));
  EXPECT_EQ(points.at("subsampled"), Json(false));
}

// A cached surrogate counts in the cache budget with what its models hold.
TEST(SmtSurrogate, CachedModelsCountTheirMatricesInTheCacheBudget) {
  constexpr std::size_t n = 300;
  struct Case {
    std::string config;
    std::size_t at_least;  // bytes the models surely hold
  };
  const Case cases[] = {
      // The Cholesky factor of the n-by-n correlation matrix.
      {R"("model_type":"kriging","length_scales":[0.5,0.5])", n * n * sizeof(double)},
      // The centres and their weights.
      {R"("model_type":"rbf")", n * 3 * sizeof(double)},
  };
  const auto data = sampled(lhs(n, 2, 0, 1), kSmooth);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto node = make_builtin("smt_surrogate",
                             R"({"name":"s","evaluation_param_ids":[3],)" + c.config + "}");
    node->set_environment(testing::test_environment().environment);
    const std::size_t before = testing::test_budget().total_bytes();
    execute(*node, {{"dataset", NodeValue(data)}});
    EXPECT_GE(testing::test_budget().total_bytes() - before, c.at_least);
  }
}

}  // namespace
}  // namespace vz::testing

namespace vz::testing {
namespace {

// The same training twice takes different times; what a downstream cache
// key sees of the model must not, or no key downstream of a surrogate would
// ever repeat (after a restart, or from another instance).
TEST(SmtSurrogate, TheModelsFingerprintHoldsItsContentNotItsFitTime) {
  const auto pts = lhs(20, 2, 0, 1);
  const auto data = sampled(pts, kSmooth);
  auto first = trained(data, R"("model_type":"kriging","evaluation_param_ids":[3])");
  auto second = trained(data, R"("model_type":"kriging","evaluation_param_ids":[3])");
  const NodeValue a = first->outputs->at("output").data;
  const NodeValue b = second->outputs->at("output").data;
  std::string json_a, json_b;
  JsonWriter wa(json_a, JsonStyle::Compact), wb(json_b, JsonStyle::Compact);
  write_node_value(wa, a);
  write_node_value(wb, b);
  ASSERT_NE(json_a, json_b) << "the two fits took exactly as long; the test shows nothing";
  EXPECT_EQ(input_fingerprint(a), input_fingerprint(b));
}

}  // namespace
}  // namespace vz::testing
