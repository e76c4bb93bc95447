// The filters' outputs share their input's matrix: each is a selection of its
// rows that reads, writes and hashes exactly as a copy of them, and the cache
// budget counts the shared matrix once however many filters select from it.
#include <gtest/gtest.h>

#include <random>

#include "builtin_nodes/node_harness.hpp"
#include "nodes/cache_budget.hpp"
#include "vurozivoze/nodes/node_value.hpp"

namespace vz::testing {
namespace {

// 400 designs of two variables and two objectives; every 50th far off in x.
std::shared_ptr<const DataSet> designs() {
  // Elements of a braced list are evaluated left to right, so x, y, f and g are registered in the
  // order of the matrix columns. The leading 0 is the id of the first column, which holds the
  // design ids.
  auto registry = std::make_shared<ParameterRegistry>();
  const std::vector<ParameterId> ids{
      0, registry->add_parameter("x", ParameterType::DESIGN_VARIABLE),
      registry->add_parameter("y", ParameterType::DESIGN_VARIABLE),
      registry->add_parameter("f", ParameterType::EVALUATION, {.is_objective = true}),
      registry->add_parameter("g", ParameterType::EVALUATION, {.is_objective = true})};
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  std::vector<double> values;
  for (int r = 0; r < 400; ++r) {
    // Rows 0, 50, ..., 350 are moved by 40, which puts eight designs well past the upper bound of
    // 30 that the bounds filter uses.
    const double x = normal(rng) + (r % 50 == 0 ? 40.0 : 0.0);
    // Rows 0, 97, 194, 291 and 388 have no y. As f and g are computed from y, they are NaN in
    // those rows too.
    const double y = r % 97 == 0 ? std::nan("") : normal(rng) / 3.0;
    values.insert(values.end(),
                  {double(r + 1), x, y, (x - 1) * (x - 1) + y, (x + 1) * (x + 1) - y});
  }
  return std::make_shared<const DataSet>(DataSetInit{.name = "designs",
                                                     .description = "pool",
                                                     .data = DataArray::matrix(400, 5, values),
                                                     .column_ids = ids,
                                                     .registry = registry});
}

struct FilterCase {
  const char* name;
  const char* node_type;
  const char* config;
  const char* output_key;
};

// Outlier detection is listed twice so that both of its outputs are covered, the second time
// judging by x alone.
const FilterCase kFilters[] = {
    {"bounds filter", "bounds_filter",
     R"({"name":"b","bounds":[{"parameter":"x","lower":-1.5,"upper":30}]})", "output"},
    {"outlier inliers", "outlier_detection", R"({"name":"o","method":"mahalanobis"})", "inliers"},
    {"outlier outliers", "outlier_detection", R"({"name":"o","columns":["x"]})", "outliers"},
    {"pareto filter", "pareto_filter", R"({"name":"p"})", "output"},
};

std::shared_ptr<const DataSet> run_filter(const FilterCase& c,
                                          const std::shared_ptr<const DataSet>& input) {
  // The node and its output map are gone when this returns; the shared pointer is what keeps the
  // selected dataset alive.
  auto node = make_builtin(c.node_type, c.config);
  return execute(*node, {{"dataset", input}})->at(c.output_key).data.dataset_ptr();
}

// A dataset written into a larger document, piece by piece as responses are.
std::string streamed(const DataSet& data, JsonStyle style) {
  std::string out;
  JsonWriter w(out, style);
  w.begin_object();
  w.key("rows");
  // Both forms go through a writer that is already inside an object, so a selection is also
  // checked where its text starts in the middle of a document.
  data.write_rows(w);
  w.key("whole");
  data.to_json(w);
  w.end_object();
  return out;
}

TEST(FilterSelections, AFilterOutputWritesAndHashesAsItsMaterialisedCopy) {
  const auto input = designs();
  // This node is never executed. It only turns its inputs into cache keys, to show that a
  // selection and its copy would hit the same entry.
  auto downstream = make_builtin("bounds_filter", R"({"name":"next"})");
  for (const FilterCase& c : kFilters) {
    SCOPED_TRACE(c.name);
    const auto selected = run_filter(c, input);
    ASSERT_TRUE(selected->is_selection());
    EXPECT_EQ(selected->storage_id(), input->storage_id());
    // The filter must keep some rows and drop some. If it kept them all, the selection would equal
    // the input and the check for different keys at the end of the loop would mean nothing.
    EXPECT_GT(selected->n_designs(), 0u);
    EXPECT_LT(selected->n_designs(), input->n_designs());
    // The copy owns a matrix of just the selected rows. The assertion below makes sure that two
    // different representations are compared, not two selections.
    const auto copy = std::make_shared<const DataSet>(selected->materialised());
    ASSERT_FALSE(copy->is_selection());

    EXPECT_EQ(selected->to_json(), copy->to_json());
    EXPECT_EQ(selected->to_json(JsonStyle::Canonical), copy->to_json(JsonStyle::Canonical));
    for (auto style : {JsonStyle::Compact, JsonStyle::Canonical})
      EXPECT_EQ(streamed(*selected, style), streamed(*copy, style));
    EXPECT_EQ(dataset_fingerprint(*selected), dataset_fingerprint(*copy));
    // Inside a list a dataset is fingerprinted by its text form.
    const auto listed = [](std::shared_ptr<const DataSet> d) {
      return input_fingerprint(NodeValue(NodeValue::List{NodeValue(std::move(d))}));
    };
    EXPECT_EQ(listed(selected), listed(copy));
    EXPECT_EQ(downstream->get_cache_key({{"dataset", selected}}),
              downstream->get_cache_key({{"dataset", copy}}));
    // ... and a different selection is a different key.
    EXPECT_NE(downstream->get_cache_key({{"dataset", selected}}),
              downstream->get_cache_key({{"dataset", input}}));
  }
}

TEST(FilterSelections, AChainOfThreeFiltersHoldsOneMatrixCountedOnce) {
  const auto input = designs();
  auto first = make_builtin("bounds_filter", kFilters[0].config, "first");
  auto second = make_builtin("outlier_detection", kFilters[1].config, "second");
  auto third = make_builtin("bounds_filter",
                            R"({"name":"c","bounds":[{"parameter":"y","upper":0.5}]})", "third");
  const OutputsPtr a = execute(*first, {{"dataset", input}});
  const OutputsPtr b = execute(*second, {{"dataset", a->at("output").data}});
  const OutputsPtr c = execute(*third, {{"dataset", b->at("inliers").data}});
  const DataSet& last = dataset_of(c);
  ASSERT_TRUE(last.is_selection());
  // The third filter must really drop rows, or the chain would be no deeper than two selections.
  EXPECT_LT(last.n_designs(), dataset_of(b, "inliers").n_designs());
  for (const OutputsPtr& outputs : {a, b, c})
    for (const auto& [key, output] : *outputs)
      EXPECT_EQ(output.data.as_dataset()->storage_id(), input->storage_id()) << key;

  // The budget counts the matrix with the first entry that holds it and
  // keeps it until the last one goes.
  CacheBudget budget;
  const std::size_t matrix = input->storage_bytes();
  // Sum of the entries estimated one by one, so the shared matrix is in it three times.
  std::size_t alone = 0;
  for (const auto& [node, outputs] :
       {std::pair{first.get(), a}, {second.get(), b}, {third.get(), c}}) {
    // The key text is the same for the three entries, so the node alone tells them apart.
    budget.stored(*node, "key", *outputs);
    alone += estimate_output_bytes(*outputs);
  }
  // With a matrix of m bytes and other costs p, q and r, the separate estimates add up to 3m + p +
  // q + r, while the budget must hold m + p + q + r.
  EXPECT_EQ(budget.total_bytes(), alone - 2 * matrix);
  // The first entry brought the matrix into the budget. Forgetting it must leave the matrix
  // counted, because the second and third entries still hold it.
  budget.forget(*first, true);
  budget.forget(*third, true);
  EXPECT_EQ(budget.total_bytes(), estimate_output_bytes(*b));
  EXPECT_GE(budget.total_bytes(), matrix);
  budget.forget(*second, true);
  EXPECT_EQ(budget.total_bytes(), 0u);
}

}  // namespace
}  // namespace vz::testing
