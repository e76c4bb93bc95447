// Cancelling the run a built-in node executes in: the node ends failed with
// the cancellation, keeps no outputs and caches nothing, whatever its work
// was doing when the stop came.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stop_token>
#include <thread>

#include "node_harness.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz::testing {
namespace {

namespace fs = std::filesystem;

// `n` designs of `d` variables in [0, 1) and an evaluation "f".
std::shared_ptr<const DataSet> random_designs(std::size_t n, std::size_t d, unsigned seed = 5) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Column> columns;
  for (std::size_t k = 0; k < d; ++k) columns.push_back({"x" + std::to_string(k + 1)});
  columns.push_back({"f", ParameterType::EVALUATION});
  std::vector<std::vector<double>> rows(n);
  for (auto& row : rows) {
    double f = 0;
    for (std::size_t k = 0; k < d; ++k) f += std::sin(3 * row.emplace_back(unit(rng)));
    row.push_back(f);
  }
  return make_dataset(columns, rows);
}

// Runs `node` with `inputs` under `stop`; gives the failure's message.
std::string run_stopped(WorkflowNode& node, InputMap inputs, std::stop_token stop) {
  try {
    run(node.execute(std::move(inputs), std::move(stop)));
  } catch (const OperationCancelled& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("not a cancellation: ") + e.what();
  }
  return "completed";
}

TEST(Cancellation, ACancelledNodeEndsFailedWithoutOutputs) {
  const fs::path dir = fs::temp_directory_path() / ("vz_cancel_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream csv(dir / "table.csv");
    csv << "id,a,b\n";
    for (int r = 1; r <= 2000; ++r) csv << r << "," << r * 0.5 << "," << r % 7 << "\n";
  }
  ::setenv("VUROZIVOZE_DATA_DIR", dir.c_str(), 1);
  const auto designs = random_designs(60, 2);
  struct Case {
    std::string node_type, config;
    InputMap inputs;
  };
  const Case cases[] = {
      {"smt_surrogate",
       R"({"name":"s","evaluation_param_ids":[3],"model_type":"rbf"})",
       {{"dataset", NodeValue(designs)}}},
      {"smt_surrogate",
       R"({"name":"s","evaluation_param_ids":[3],"model_type":"polynomial","polynomial_degree":3})",
       {{"dataset", NodeValue(designs)}}},
      {"smt_surrogate",
       R"({"name":"s","evaluation_param_ids":[3],"local_kriging_above":20,"local_neighbours":10})",
       {{"dataset", NodeValue(designs)}}},
      {"file_input", R"({"name":"f","file_path":"table.csv"})", {}},
      {"outlier_detection",
       R"({"name":"o","method":"mahalanobis","robust":true})",
       {{"dataset", NodeValue(designs)}}},
      {"join_dataset",
       R"({"name":"j","mode":"stack"})",
       {{"datasets", NodeValue(NodeValue::List{NodeValue(designs), NodeValue(designs)})}}},
      {"bounds_filter",
       R"({"name":"b","bounds":[{"parameter":"x1","upper":0.5}]})",
       {{"dataset", NodeValue(designs)}}},
      {"interactive_plot",
       R"({"name":"p","plot_type":"scatter","x":"x1","y":"x2"})",
       {{"dataset", NodeValue(designs)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_type + " " + c.config);
    auto node = make_builtin(c.node_type, c.config);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(run_stopped(*node, c.inputs, stop.get_token()), "Workflow execution cancelled");
    EXPECT_EQ(node->status, NodeStatus::FAILED);
    EXPECT_EQ(node->error_message, "Workflow execution cancelled");
    EXPECT_TRUE(node->outputs->empty());
    EXPECT_EQ(node->_cache.size(), 0u);
  }
  ::unsetenv("VUROZIVOZE_DATA_DIR");
  fs::remove_all(dir);
}

// A stop that comes while a radial-basis fit searches its shape parameter
// ends the fit; without it the search would run through every candidate.
TEST(Cancellation, CancelledRunStopsTheRadialBasisShapeSearch) {
  auto node = make_builtin("smt_surrogate",
                           R"({"name":"s","evaluation_param_ids":[5],"model_type":"rbf"})");
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  EXPECT_EQ(run_stopped(*node, {{"dataset", NodeValue(random_designs(1500, 4))}}, stop.get_token()),
            "Workflow execution cancelled");
  EXPECT_EQ(node->status, NodeStatus::FAILED);
}

// A stop that comes while the optimiser screens and searches, or while the
// sensitivity analysis predicts its samples, ends the work on the worker
// pool; without it each would run for many seconds.
TEST(Cancellation, CancelledRunStopsTheSearchesOverATrainedSurrogate) {
  auto model = make_builtin("smt_surrogate", R"({"name":"s","evaluation_param_ids":[3]})");
  const NodeValue trained =
      execute(*model, {{"dataset", NodeValue(random_designs(300, 2))}})->at("output").data;
  const std::pair<std::string, std::string> cases[] = {
      {"surrogate_optimizer",
       R"({"name":"o","n_proposals":50,"n_candidates":100000,"n_starts":200})"},
      {"sensitivity_analysis", R"({"name":"a","n_samples":1000000,"n_bootstrap":10000})"}};
  for (const auto& [type, config] : cases) {
    SCOPED_TRACE(type);
    auto node = make_builtin(type, config);
    std::stop_source stop;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.request_stop();
    });
    EXPECT_EQ(run_stopped(*node, {{"surrogate", trained}}, stop.get_token()),
              "Workflow execution cancelled");
    EXPECT_EQ(node->status, NodeStatus::FAILED);
    EXPECT_TRUE(node->outputs->empty());
  }
}

}  // namespace
}  // namespace vz::testing
