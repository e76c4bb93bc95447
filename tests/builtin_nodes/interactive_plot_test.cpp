// The interactive plot as the service loads it: the Plotly figure of each
// plot type, the Pareto front with feasibility, the figure route, and data
// that cannot be plotted.
#include <gtest/gtest.h>

#include <cmath>

#include "builtin_nodes/node_harness.hpp"
#include "builtin_nodes/output_json.hpp"
#include "nodes/cache_budget.hpp"
#include "support/test_environment.hpp"
#include "workflow/graph.hpp"

namespace vz::testing {
namespace {

// Design variables a, b (mm); evaluations f (objective), g (objective), c
// (constraint, feasible at most 0) and h (constraint within [0, 1]).
std::shared_ptr<const DataSet> study(const std::vector<std::vector<double>>& rows) {
  // The order of the registrations fixes the column order, and each row passed in must list its
  // six values in that same order: a, b, f, g, c, h.
  auto registry = std::make_shared<ParameterRegistry>();
  std::vector<ParameterId> ids{0};
  ids.push_back(registry->add_parameter("a", ParameterType::DESIGN_VARIABLE, {.unit = "mm"}));
  ids.push_back(registry->add_parameter("b", ParameterType::DESIGN_VARIABLE));
  ids.push_back(registry->add_parameter("f", ParameterType::EVALUATION, {.is_objective = true}));
  ids.push_back(registry->add_parameter("g", ParameterType::EVALUATION, {.is_objective = true}));
  ids.push_back(registry->add_parameter("c", ParameterType::EVALUATION, {.is_constraint = true}));
  ids.push_back(registry->add_parameter(
      "h", ParameterType::EVALUATION, {.lower_bound = 0, .upper_bound = 1, .is_constraint = true}));
  std::vector<double> values;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The design id is not part of the rows passed in. It is put in front as the row number from
    // 1, which makes seven values a row, one for each entry of ids. No rows give a matrix of 0 by
    // 7.
    values.push_back(double(r + 1));
    values.insert(values.end(), rows[r].begin(), rows[r].end());
  }
  return std::make_shared<const DataSet>(
      DataSetInit{.name = "study",
                  .data = DataArray::matrix(rows.size(), ids.size(), std::move(values)),
                  .column_ids = ids,
                  .registry = registry});
}

// Designs 5, 6 and 7 have 0 for both f and g, better than any feasible design. If feasibility were
// ignored, they would push designs 1, 2 and 4 off the front, so the front shows whether the
// constraints were applied.
std::shared_ptr<const DataSet> small_study() {
  //        a  b  f  g   c     h
  return study({{1, 5, 1, 9, -1, 0.5},       // 1 front
                {2, 4, 2, 5, -1, 0.5},       // 2 front
                {3, 3, 3, 6, -1, 0.5},       // 3 behind 2
                {4, 2, 4, 1, -1, 0.5},       // 4 front
                {5, 1, 0, 0, 2, 0.5},        // 5 infeasible: c > 0
                {6, 0, 0, 0, -1, 1.5},       // 6 infeasible: h above its bound
                {7, 0, 0, 0, kNaN, 0.5},     // 7 infeasible: c missing
                {8, 0, kNaN, 0, -1, 0.5}});  // 8 feasible, no place on the front
}

// Runs the node and reads its figure back from the written JSON, so the tests see what a client
// would receive, with a missing value as null.
boost::json::object figure_of(const std::string& config, std::shared_ptr<const DataSet> data) {
  auto node = make_builtin("interactive_plot", config);
  const auto out = execute(*node, {{"dataset", std::move(data)}});
  std::string text;
  JsonWriter w(text);
  write_node_value(w, out->at("figure").data);
  return boost::json::parse(text).as_object();
}

std::vector<std::int64_t> ints(const boost::json::value& v) {
  std::vector<std::int64_t> out;
  // as_int64 throws on a number parsed as floating point, so this also checks that design ids are
  // written as integers.
  for (const auto& item : v.as_array()) out.push_back(item.as_int64());
  return out;
}

TEST(InteractivePlot, DrawsEachPlotTypeInPlotlyForm) {
  struct Case {
    const char* config;
    const char* trace_type;
    std::size_t traces;
  };
  // The Pareto plot has three traces even at its simplest: infeasible designs, the other feasible
  // ones, and the front. The rest draw a single trace.
  const Case cases[] = {
      {R"({"name":"p"})", "scatter", 1},
      {R"({"name":"p","plot_type":"scatter_matrix"})", "splom", 1},
      {R"({"name":"p","plot_type":"parallel_coordinates","color":"f"})", "parcoords", 1},
      {R"({"name":"p","plot_type":"histogram","x":"b","bins":20})", "histogram", 1},
      {R"({"name":"p","plot_type":"pareto_front"})", "scatter", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const auto fig = figure_of(c.config, small_study());
    const auto& traces = fig.at("data").as_array();
    ASSERT_EQ(traces.size(), c.traces);
    EXPECT_EQ(traces[0].at("type").as_string(), c.trace_type);
    // No title is configured in these cases, so the default one must end with the name of the
    // dataset.
    EXPECT_TRUE(fig.at("layout").at("title").at("text").as_string().ends_with("study"));
  }

  // The scatter defaults to the first design variable against the first
  // evaluation, with units on the axes and design ids for hover and selection.
  const auto scatter = figure_of(R"({"name":"p"})", small_study());
  // Only a was registered with a unit. The label of f therefore has no brackets.
  EXPECT_EQ(scatter.at("layout").at("xaxis").at("title").at("text").as_string(), "a [mm]");
  EXPECT_EQ(scatter.at("layout").at("yaxis").at("title").at("text").as_string(), "f");
  EXPECT_EQ(ints(scatter.at("data").as_array()[0].at("customdata")),
            (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // A missing value is a gap (null), not a number.
  EXPECT_TRUE(scatter.at("data").as_array()[0].at("y").as_array()[7].is_null());

  const auto matrix = figure_of(
      R"({"name":"p","plot_type":"scatter_matrix","columns":["a","f","g"]})", small_study());
  const auto& dims = matrix.at("data").as_array()[0].at("dimensions").as_array();
  ASSERT_EQ(dims.size(), 3u);
  EXPECT_EQ(dims[1].at("label").as_string(), "f");
  // Index 1 is design 2, whose f is 2. as_double requires the value to be written as a floating
  // point number, unlike the ids above.
  EXPECT_EQ(dims[1].at("values").as_array()[1].as_double(), 2.0);

  const auto hist =
      figure_of(R"({"name":"p","plot_type":"histogram","x":"b","bins":20})", small_study());
  EXPECT_EQ(hist.at("data").as_array()[0].at("nbinsx").as_int64(), 20);
  // The figure carries the eight raw values and not 20 counts; the binning is left to Plotly
  // through nbinsx.
  EXPECT_EQ(hist.at("data").as_array()[0].at("x").as_array().size(), 8u);
}

TEST(InteractivePlot, ParetoFrontKeepsTheNonDominatedFeasibleDesigns) {
  struct Case {
    const char* config;
    std::vector<std::int64_t> front;
  };
  // By default f and g are both minimised: design 3 at (3, 6) loses to design 2 at (2, 5), and
  // design 8 has no f. With g maximised, design 1 at (1, 9) has both the lowest f and the highest
  // g, so it stands alone. Over a and b, a rises while b falls, so no design beats another, and
  // design 8 takes part because its a and b are present.
  const Case cases[] = {
      {R"({"name":"p","plot_type":"pareto_front"})", {1, 2, 4}},
      // Maximising g turns the order around: high g and low f win.
      {R"({"name":"p","plot_type":"pareto_front","minimize_y":false})", {1}},
      {R"({"name":"p","plot_type":"pareto_front","x":"a","y":"b"})", {1, 2, 3, 4, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const auto fig = figure_of(c.config, small_study());
    const auto& traces = fig.at("data").as_array();
    EXPECT_EQ(traces[0].at("name").as_string(), "Infeasible");
    // Feasibility comes from the constraints c and h and not from the plotted axes, so this trace
    // is the same in each case.
    EXPECT_EQ(ints(traces[0].at("customdata")), (std::vector<std::int64_t>{5, 6, 7}));
    EXPECT_EQ(traces[2].at("name").as_string(), "Pareto front");
    EXPECT_EQ(ints(traces[2].at("customdata")), c.front);
    // The five feasible designs are 1, 2, 3, 4 and 8. Those off the front must stay in the middle
    // trace, split 2 + 3, 4 + 1 and 0 + 5 over the three cases. In the first case that keeps
    // design 8 in the figure although it has no f.
    EXPECT_EQ(traces[1].at("customdata").as_array().size() + c.front.size(), 5u);
  }
  // The single design has c = 5, above 0, so nothing is feasible and the figure must say so
  // instead of failing.
  const auto none =
      figure_of(R"({"name":"p","plot_type":"pareto_front"})", study({{1, 1, 1, 1, 5, 0.5}}));
  EXPECT_EQ(none.at("layout").at("annotations").as_array()[0].at("text").as_string(),
            "No feasible design");
}

TEST(InteractivePlot, ManyPointsAreDrawnWithWebGl) {
  std::vector<std::vector<double>> rows;
  // One row more than the limit. The trace must switch to WebGL and still hold each point, with no
  // thinning out.
  for (int i = 0; i < 10'001; ++i) rows.push_back({double(i), double(i % 17)});
  const auto fig =
      figure_of(R"({"name":"p"})", make_dataset({{"x"}, {"y", ParameterType::EVALUATION}}, rows));
  EXPECT_EQ(fig.at("data").as_array()[0].at("type").as_string(), "scattergl");
  EXPECT_EQ(fig.at("data").as_array()[0].at("x").as_array().size(), 10'001u);
  // Exactly 10,000 rows remain, which must still be drawn as a plain scatter: the limit itself
  // belongs to the SVG side.
  rows.pop_back();
  const auto at_limit =
      figure_of(R"({"name":"p"})", make_dataset({{"x"}, {"y", ParameterType::EVALUATION}}, rows));
  EXPECT_EQ(at_limit.at("data").as_array()[0].at("type").as_string(), "scatter");
}

// A cached figure counts in the cache budget with its text.
TEST(InteractivePlot, CachedFigureCountsItsTextInTheCacheBudget) {
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < 20'000; ++i) rows.push_back({i * 0.123, (i % 97) * 1.5});
  auto node = make_builtin("interactive_plot", R"({"name":"p"})");
  // The environment has to be set before the node runs, since it connects the execution to the
  // budget measured here.
  node->set_environment(testing::test_environment().environment);
  // Taken before the execution, so that the check is on the growth and whatever the budget already
  // holds does not matter.
  const std::size_t before = testing::test_budget().total_bytes();
  const auto out =
      execute(*node, {{"dataset", make_dataset({{"x"}, {"y", ParameterType::EVALUATION}}, rows)}});
  std::string text;
  JsonWriter w(text);
  write_node_value(w, out->at("figure").data);
  // Makes sure the text is large, so that a small flat charge for a figure could not satisfy the
  // next check.
  EXPECT_GT(text.size(), 200'000u);
  EXPECT_GE(testing::test_budget().total_bytes() - before, text.size());
}

TEST(InteractivePlot, FigureRouteServesTheLastFigure) {
  auto node = make_builtin("interactive_plot", R"({"name":"p","title":"Mine"})");
  WorkflowGraph workflow("w", WorkflowMetadata{.name = "w"});
  const NodeOperation* op = node->find_operation("figure");
  ASSERT_NE(op, nullptr);
  // The route takes no request body, which is why the calls below pass a null one.
  ASSERT_FALSE(op->takes_body);
  // Before any execution there is no figure to serve.
  EXPECT_THROW(run(op->call(*node, nullptr, workflow)), NotFound);
  // Executing the same node leaves the figure in it, and the route reads it from there. The call
  // above failed on this node because nothing had run yet.
  execute(*node, {{"dataset", small_study()}});
  const auto answer = boost::json::parse(run(op->call(*node, nullptr, workflow)));
  // A configured title replaces the default one completely; the dataset name is not added to it.
  EXPECT_EQ(answer.at("layout").at("title").at("text").as_string(), "Mine");
  EXPECT_EQ(answer.at("data").as_array().size(), 1u);
}

TEST(InteractivePlot, EmptyOneRowAndMissingDataStillPlot) {
  for (const char* type :
       {"scatter", "scatter_matrix", "parallel_coordinates", "histogram", "pareto_front"}) {
    SCOPED_TRACE(type);
    const std::string config = std::string(R"({"name":"p","plot_type":")") + type + "\"}";
    // No designs, one feasible design, and one design with each value missing. The last is
    // infeasible as well, since a missing constraint value counts as a violation.
    for (const auto& data : {study({}), study({{1, 2, 3, 4, -1, 0.5}}),
                             study({{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}})}) {
      const auto fig = figure_of(config, data);
      // Even without a point to draw there must be at least one trace, so that a reader can rely
      // on data being filled.
      EXPECT_FALSE(fig.at("data").as_array().empty());
    }
  }
}

TEST(InteractivePlot, NamesWhatCannotBePlotted) {
  const auto plain = make_dataset({{"x"}, {"y", ParameterType::EVALUATION}}, {{1, 2}});
  struct Case {
    const char* config;
    std::shared_ptr<const DataSet> data;
    const char* mentions;
  };
  // These configurations are valid by themselves and fail once they meet the data: unknown
  // columns, a dataset without objectives, one column on both Pareto axes, too few columns for a
  // matrix, and no evaluation that y could default to.
  const Case cases[] = {
      {R"({"name":"p","x":"speed"})", plain, "'speed'"},
      {R"({"name":"p","color":"speed"})", plain, "'speed'"},
      {R"({"name":"p","plot_type":"pareto_front"})", plain, "objectives"},
      {R"({"name":"p","plot_type":"pareto_front","x":"f","y":"f"})", small_study(), "'f'"},
      {R"({"name":"p","plot_type":"scatter_matrix","columns":["x"]})", plain, "two columns"},
      {R"({"name":"p"})", make_dataset({{"x"}}, {{1}}), "'y'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    try {
      figure_of(c.config, c.data);
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test through GoogleTest.
      ADD_FAILURE() << "must fail";
    } catch (const InvalidArgument& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
  // These values are wrong whatever the data, so they are refused when the node is built and not
  // when it runs.
  for (const char* config : {R"({"name":"p","plot_type":"pie"})", R"({"name":"p","bins":-1})",
                             R"({"name":"p","bins":100000})"})
    EXPECT_THROW(make_builtin("interactive_plot", config), ValidationError) << config;
}

}  // namespace
}  // namespace vz::testing
