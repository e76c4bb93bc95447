// Joining datasets as the service loads the node: stacking designs with
// columns matched by name, joining columns on the design id, the merged
// registry, and inputs that cannot be combined.
#include <gtest/gtest.h>

#include <cmath>

#include "builtin_nodes/node_harness.hpp"
#include "builtin_nodes/output_json.hpp"

namespace vz::testing {
namespace {

// A dataset whose design ids are given (first value of each row).
std::shared_ptr<const DataSet> with_ids(const std::string& name, const std::vector<Column>& columns,
                                        const std::vector<std::vector<double>>& rows,
                                        ParameterOptions first_options = {}) {
  // Ids and values are taken as given, so callers can build repeated or unsorted design ids and
  // even two columns of one name. first_options applies to the first column after the design id.
  auto registry = std::make_shared<ParameterRegistry>();
  std::vector<ParameterId> ids{0};
  for (std::size_t c = 0; c < columns.size(); ++c)
    ids.push_back(registry->add_parameter(columns[c].name, columns[c].type,
                                          c == 0 ? first_options : ParameterOptions{}));
  std::vector<double> values;
  for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
  return std::make_shared<const DataSet>(
      DataSetInit{.name = name,
                  .data = DataArray::matrix(rows.size(), ids.size(), std::move(values)),
                  .column_ids = ids,
                  .registry = registry});
}

OutputsPtr join(const std::string& config, std::vector<std::shared_ptr<const DataSet>> inputs) {
  auto node = make_builtin("join_dataset", config);
  NodeValue::List list(inputs.begin(), inputs.end());
  InputMap in{{"datasets", NodeValue(std::move(list))}};
  // The port check must accept the list even when it is empty or its datasets do not fit together.
  // The refusals tested below therefore come from the execution.
  EXPECT_TRUE(node->validate_inputs(in));
  return execute(*node, std::move(in));
}

// Cells of a dataset as rows, NaN as NaN (compare with same_cells).
std::vector<std::vector<double>> cells(const DataSet& d) {
  std::vector<std::vector<double>> out(d.n_designs());
  for (std::size_t r = 0; r < d.n_designs(); ++r)
    for (std::size_t c = 0; c < d.n_columns(); ++c) out[r].push_back(d.value(r, c));
  return out;
}

void expect_cells(const DataSet& d, const std::vector<std::vector<double>>& expected) {
  const auto got = cells(d);
  // A failed ASSERT leaves this helper but not the calling test. The size checks come first so
  // that the loops never index past either side.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), expected[r].size()) << "row " << r;
    for (std::size_t c = 0; c < got[r].size(); ++c) {
      // NaN is not equal to itself, so an expected gap needs its own check. The other cells are
      // compared exactly, because joining copies values and computes none.
      if (std::isnan(expected[r][c]))
        EXPECT_TRUE(std::isnan(got[r][c])) << "row " << r << " column " << c;
      else
        EXPECT_EQ(got[r][c], expected[r][c]) << "row " << r << " column " << c;
    }
  }
}

std::vector<std::string> names_of(const DataSet& d) {
  std::vector<std::string> out;
  // Starts at 1 to skip the design id. Names are looked up through the dataset's own registry,
  // which also checks that the column ids match the merged registry.
  for (std::size_t c = 1; c < d.n_columns(); ++c)
    out.push_back(d.registry()->get_parameter(d.column_ids()[c])->name);
  return out;
}

const Column kX{"x"}, kY{"y"}, kF{"f", ParameterType::EVALUATION},
    kG{"g", ParameterType::EVALUATION};

TEST(JoinDataset, StacksDesignsWithColumnsMatchedByName) {
  const auto a =
      with_ids("a", {kX, kF}, {{1, 0.1, 10}, {2, 0.2, 20}}, {.lower_bound = 0, .unit = "m"});
  const auto b = with_ids("b", {kF, kY}, {{1, 30, 5}});
  // Columns appear in the order in which they are first met: x and f from a, then y from b. The
  // row of b is {1, 30, 5} for id, f and y, and becomes {1, NaN, 30, 5}. Both inputs have a design
  // 1, and stacking keeps both rows with their ids.
  const auto out = join(R"({"name":"j"})", {a, b});
  const DataSet& joined = dataset_of(out);
  EXPECT_EQ(joined.name(), "a + b");
  EXPECT_EQ(names_of(joined), (std::vector<std::string>{"x", "f", "y"}));
  expect_cells(joined, {{1, 0.1, 10, kNaN}, {2, 0.2, 20, kNaN}, {1, kNaN, 30, 5}});
  // The registry merges both; the first input that names a parameter describes it.
  const Parameter* x = joined.registry()->get_parameter_by_name("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->unit, "m");
  EXPECT_EQ(x->lower_bound, 0.0);
  EXPECT_EQ(joined.registry()->get_parameter_by_name("y")->type, ParameterType::DESIGN_VARIABLE);
  // Column 0 is the design id, 1 is x and 2 is f, so f is the one evaluation, at index 2.
  EXPECT_EQ(joined.get_evaluation_columns(), (std::vector<std::size_t>{2}));
  // The inputs are untouched.
  EXPECT_EQ(a->n_designs(), 2u);
  EXPECT_EQ(names_of(*b), (std::vector<std::string>{"f", "y"}));

  const auto renumbered =
      join(R"({"name":"j","renumber_designs":true,"dataset_name":"all"})", {a, b});
  // Renumbering replaces the ids 1, 2, 1 by the row numbers, which makes them unique again.
  EXPECT_EQ(ids_of(dataset_of(renumbered)), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(dataset_of(renumbered).name(), "all");
}

TEST(JoinDataset, JoinsColumnsOnTheDesignId) {
  const auto a = with_ids("a", {kX, kF}, {{1, 0.1, 10}, {2, 0.2, 20}, {3, 0.3, 30}});
  // The shared column x covers three situations: design 3 has 0.3 in both inputs, design 1 is
  // missing in b and keeps the 0.1 of a, and design 4 exists only in b and brings its own 0.4. The
  // ids are out of order, so matching rows by position would fail.
  const auto b = with_ids("b", {kX, kG}, {{3, 0.3, 7}, {4, 0.4, 8}, {1, kNaN, 9}});
  struct Case {
    const char* how;
    std::vector<std::vector<double>> expected;  // id, x, f, g
  };
  // Inner keeps designs 1 and 3, left adds design 2 with no g, and outer also adds design 4 with
  // no f. Designs come out in the order of a although b lists 3 before 1.
  const Case cases[] = {
      {"inner", {{1, 0.1, 10, 9}, {3, 0.3, 30, 7}}},
      {"left", {{1, 0.1, 10, 9}, {2, 0.2, 20, kNaN}, {3, 0.3, 30, 7}}},
      {"outer", {{1, 0.1, 10, 9}, {2, 0.2, 20, kNaN}, {3, 0.3, 30, 7}, {4, 0.4, kNaN, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const auto out =
        join(std::string(R"({"name":"j","mode":"columns","how":")") + c.how + "\"}", {a, b});
    EXPECT_EQ(names_of(dataset_of(out)), (std::vector<std::string>{"x", "f", "g"}));
    expect_cells(dataset_of(out), c.expected);
  }
}

TEST(JoinDataset, RefusesInputsThatCannotBeCombined) {
  const auto a = with_ids("a", {kX, kF}, {{1, 0.1, 10}, {2, 0.2, 20}});
  struct Case {
    const char* label;
    const char* config;
    std::vector<std::shared_ptr<const DataSet>> inputs;
    std::vector<const char*> mentions;
  };
  // Each message must name the parameter, design, dataset or input at fault. A repeated id is an
  // error when joining columns, since a design of a could then match two rows of b. Differing
  // values are an error when both are present: x of design 2 is 0.2 in a and 0.25 in b.
  const Case cases[] = {
      {"kind clash",
       R"({"name":"j"})",
       {a, with_ids("b", {{"f", ParameterType::DESIGN_VARIABLE}}, {{1, 3}})},
       {"'f'", "an evaluation in dataset 'a'", "a design variable in dataset 'b'"}},
      {"repeated id",
       R"({"name":"j","mode":"columns"})",
       {a, with_ids("b", {kG}, {{1, 3}, {1, 4}})},
       {"Design id 1", "twice", "'b'"}},
      {"values disagree",
       R"({"name":"j","mode":"columns"})",
       {a, with_ids("b", {kX}, {{2, 0.25}})},
       {"'x'", "design 2", "0.2", "0.25"}},
      {"nothing connected", R"({"name":"j"})", {}, {"'datasets'"}},
      {"two columns of one name",
       R"({"name":"j"})",
       {a, with_ids("b", {kG, kG}, {{1, 1, 2}})},
       {"two columns named 'g'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      join(c.config, c.inputs);
      ADD_FAILURE() << "must fail";
    } catch (const InvalidArgument& e) {
      for (const char* m : c.mentions)
        EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what();
    }
  }
  // An unknown mode is refused when the node is built, before there are any inputs.
  EXPECT_THROW(make_builtin("join_dataset", R"({"name":"j","mode":"zip"})"), ValidationError);
  // Without the port check, a list element that is not a dataset is refused.
  auto node = make_builtin("join_dataset", R"({"name":"j"})");
  // This calls execute directly instead of join, which would run the port check first. The wrong
  // element follows a valid dataset, so looking at the first element is not enough.
  EXPECT_THROW(
      execute(*node, {{"datasets", NodeValue(NodeValue::List{NodeValue(a), NodeValue(1)})}}),
      TypeError);
}

TEST(JoinDataset, EdgeCases) {
  const auto a = with_ids("a", {kX, kF}, {{1, 0.1, kNaN}});
  // One input needing no change is passed on, shared.
  EXPECT_EQ(join(R"({"name":"j"})", {a})->at("output").data.dataset_ptr(), a);
  // Empty inputs still give the merged columns.
  const auto empty = with_ids("e", {kG}, {});
  // With the empty input first, its column g still leads. In the one row, g is NaN because a has
  // no such column, and f is NaN because it was already missing in a.
  const auto stacked = join(R"({"name":"j"})", {empty, a});
  EXPECT_EQ(names_of(dataset_of(stacked)), (std::vector<std::string>{"g", "x", "f"}));
  expect_cells(dataset_of(stacked), {{1, kNaN, 0.1, kNaN}});
  // No design id is in both inputs, so no row is left, but the four columns for id, x, f and g
  // remain.
  const auto inner = join(R"({"name":"j","mode":"columns"})", {a, empty});
  EXPECT_EQ(dataset_of(inner).n_designs(), 0u);
  EXPECT_EQ(dataset_of(inner).n_columns(), 4u);
  // A column missing everywhere stays, all NaN.
  const auto outer = join(R"({"name":"j","mode":"columns","how":"outer"})", {a, a});
  // f is missing on both sides, which is no disagreement, and x agrees at 0.1, so the two copies
  // merge into one row.
  expect_cells(dataset_of(outer), {{1, 0.1, kNaN}});
}

TEST(JoinDataset, LargeInputsAreStackedAlike) {
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < 60'000; ++i) rows.push_back({double(i + 1), double(i), double(2 * i)});
  const auto a = with_ids("a", {kX, kF}, rows);
  // The same rows under swapped column names: the second value is x and f in a, but f and x in b.
  // Copying b by position instead of by name would give the wrong cells.
  const auto b = with_ids("b", {kF, kX}, rows);
  const auto outputs = join(R"({"name":"j"})", {a, b});
  const DataSet& joined = dataset_of(outputs);
  ASSERT_EQ(joined.n_designs(), 120'000u);
  // Row 60,010 is row 10 of b, since a fills the first 60,000. That row is {11, 10, 20}, so f is
  // 10 and x is 20.
  EXPECT_EQ(joined.value(60'010, 1), 20.0);  // b's second column is x
  EXPECT_EQ(joined.value(60'010, 2), 10.0);
}

}  // namespace
}  // namespace vz::testing
