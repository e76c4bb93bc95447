// The bounds filter as the service loads it: which designs it keeps, what it
// reports per parameter, and how it refuses what does not fit.
#include <gtest/gtest.h>

#include <cmath>

#include "builtin_nodes/node_harness.hpp"
#include "builtin_nodes/output_json.hpp"

namespace vz::testing {
namespace {

// x in 0..4, y with one missing value.
std::shared_ptr<const DataSet> sample() {
  // Design ids count from 1 in row order, so x = 0 is design 1 and the missing y belongs to design
  // 3. The expected ids in the tests below rest on this.
  return make_dataset({{"x"}, {"y", ParameterType::EVALUATION}},
                      {{0, 10}, {1, 20}, {2, kNaN}, {3, 40}, {4, 50}});
}

// A bad configuration throws while the node is built, and bad data throws while it executes, so
// tests can tell the two stages apart.
OutputsPtr run_filter(const std::string& config, std::shared_ptr<const DataSet> data) {
  auto node = make_builtin("bounds_filter", config);
  return execute(*node, {{"dataset", data}});
}

struct Case {
  const char* label;
  const char* config;
  // Compared as a vector, so the order of the kept designs matters as well as which ones they are.
  std::vector<std::int64_t> kept_ids;
};

// With bounds 1 to 3 on x, the inclusive case keeps x = 1, 2, 3 (ids 2 to 4), while the exclusive
// one keeps only x = 2 (id 3). With two parameters a design must pass both: x >= 1 leaves ids 2 to
// 5, y <= 45 leaves 1, 2 and 4, and together they leave 2 and 4.
TEST(BoundsFilter, KeepsDesignsWithinEveryBound) {
  const Case cases[] = {
      {"inclusive", R"({"name":"f","bounds":[{"parameter":"x","lower":1,"upper":3}]})", {2, 3, 4}},
      {"exclusive",
       R"({"name":"f","inclusive":false,"bounds":[{"parameter":"x","lower":1,"upper":3}]})",
       {3}},
      {"lower only", R"({"name":"f","bounds":[{"parameter":"x","lower":3}]})", {4, 5}},
      {"upper only", R"({"name":"f","bounds":[{"parameter":"x","upper":0}]})", {1}},
      {"nan dropped", R"({"name":"f","bounds":[{"parameter":"y","lower":0}]})", {1, 2, 4, 5}},
      {"nan kept",
       R"({"name":"f","keep_nan":true,"bounds":[{"parameter":"y","upper":30}]})",
       {1, 2, 3}},
      {"two parameters",
       R"({"name":"f","bounds":[{"parameter":"x","lower":1},{"parameter":"y","upper":45}]})",
       {2, 4}},
  };
  for (const Case& c : cases) {
    // Puts the label into any failure message, since all cases share the same assertion.
    SCOPED_TRACE(c.label);
    const auto out = run_filter(c.config, sample());
    EXPECT_EQ(ids_of(dataset_of(out)), c.kept_ids);
  }
}

// Each parameter is counted against the whole input, not against what earlier bounds left. y <= 45
// passes for 10, 20 and 40, hence kept 3; counted after the x bound it would be 2, because the 10
// belongs to the design with x = 0.
TEST(BoundsFilter, ReportsCountsPerParameter) {
  const auto data = sample();
  const auto out = run_filter(
      R"({"name":"f","bounds":[{"parameter":"x","lower":1},{"parameter":"y","upper":45}]})", data);
  const auto meta = metadata_json(out);
  EXPECT_EQ(meta.at("n_input").as_int64(), 5);
  EXPECT_EQ(meta.at("n_kept").as_int64(), 2);
  EXPECT_EQ(meta.at("n_removed").as_int64(), 3);
  const auto& params = meta.at("parameters").as_array();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].at("parameter").as_string(), "x");
  EXPECT_EQ(params[0].at("kept").as_int64(), 4);
  EXPECT_EQ(params[0].at("removed").as_int64(), 1);
  // A side without a bound is reported as null, not left out.
  EXPECT_TRUE(params[0].at("upper").is_null());
  EXPECT_EQ(params[1].at("kept").as_int64(), 3);
  EXPECT_EQ(params[1].at("removed").as_int64(), 2);  // 50 and the missing value
  // Missing values are a part of the removed count, not an addition to it.
  EXPECT_EQ(params[1].at("missing").as_int64(), 1);

  // The output is a new dataset on the same registry; the input is untouched.
  const DataSet& kept = dataset_of(out);
  EXPECT_EQ(kept.registry(), data->registry());
  EXPECT_EQ(kept.column_ids(), data->column_ids());
  EXPECT_EQ(data->n_designs(), 5u);
  EXPECT_EQ(column_of(kept, "y"), (std::vector<double>{20, 40}));
}

TEST(BoundsFilter, SharesTheInputWhenNothingIsRemoved) {
  const auto data = sample();
  // Two ways of removing nothing: no bounds at all, and bounds of -1 to 9 around data that runs
  // from 0 to 4.
  for (const char* config :
       {R"({"name":"f"})", R"({"name":"f","bounds":[{"parameter":"x","lower":-1,"upper":9}]})"}) {
    const auto out = run_filter(config, data);
    // Compares pointers, so an equal copy of the dataset would fail.
    EXPECT_EQ(out->at("output").data.dataset_ptr(), data) << config;
  }
}

TEST(BoundsFilter, FallsBackToTheRegisteredBoundsWhenAsked) {
  auto registry = std::make_shared<ParameterRegistry>();
  // The registered range is 1 to 2. The rows below pair a design id with x = 0.5, 1.0, 2.0 and
  // 2.5, so ids 2 and 3 sit exactly on the two limits and are kept.
  const auto x = registry->add_parameter("x", ParameterType::DESIGN_VARIABLE,
                                         {.lower_bound = 1, .upper_bound = 2});
  auto data = std::make_shared<const DataSet>(
      DataSetInit{.name = "d",
                  .data = DataArray::matrix(4, 2, {1, 0.5, 2, 1.0, 3, 2.0, 4, 2.5}),
                  .column_ids = {0, x},
                  .registry = registry});
  const auto both =
      run_filter(R"({"name":"f","use_parameter_bounds":true,"bounds":[{"parameter":"x"}]})", data);
  EXPECT_EQ(ids_of(dataset_of(both)), (std::vector<std::int64_t>{2, 3}));
  // A bound given in the configuration wins over the registered one.
  const auto mixed = run_filter(
      R"({"name":"f","use_parameter_bounds":true,"bounds":[{"parameter":"x","upper":9}]})", data);
  // The sides are resolved separately: the upper limit 9 comes from the configuration and the
  // lower limit 1 is still the registered one. So 2.5 now passes and 0.5 is still dropped.
  EXPECT_EQ(ids_of(dataset_of(mixed)), (std::vector<std::int64_t>{2, 3, 4}));
  // The metadata gives the limit actually applied, even when it came from the registry.
  EXPECT_EQ(metadata_json(mixed).at("parameters").as_array()[0].at("lower").as_double(), 1.0);
}

// All of these are refused while the node is built, before it sees data: a lower limit above the
// upper, a parameter listed twice, an entry without a parameter, a limit given as a string, and a
// misspelt key.
TEST(BoundsFilter, RefusesConfigurationsThatCannotHold) {
  const char* bad[] = {
      R"({"name":"f","bounds":[{"parameter":"x","lower":3,"upper":1}]})",
      R"({"name":"f","bounds":[{"parameter":"x"},{"parameter":"x","upper":1}]})",
      R"({"name":"f","bounds":[{"lower":1}]})",
      R"({"name":"f","bounds":[{"parameter":"x","lower":"nan"}]})",
      R"({"name":"f","bounds":[{"parameter":"x","lowr":1}]})",
  };
  for (const char* config : bad)
    EXPECT_THROW(make_builtin("bounds_filter", config), ValidationError) << config;
}

TEST(BoundsFilter, NamesAnUnknownParameterAndTheColumnsThereAre) {
  // Caught by hand because the message is checked too: it must quote the unknown name and list the
  // columns that exist. The parameter can only be looked up against data, so this fails in
  // execution and not in construction.
  try {
    run_filter(R"({"name":"f","bounds":[{"parameter":"z","lower":0}]})", sample());
    FAIL() << "an unknown parameter must fail";
  } catch (const InvalidArgument& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("'z'"), std::string::npos) << message;
    EXPECT_NE(message.find("x, y"), std::string::npos) << message;
  }
}

// Run without the port check (as a direct execution may be), a value that is
// not a dataset is refused, not dereferenced.
TEST(BoundsFilter, RefusesAnInputThatIsNotADataset) {
  // Built here rather than through run_filter, because the node has to outlive the throw for its
  // status to be read.
  auto node = make_builtin("bounds_filter", R"({"name":"f"})");
  EXPECT_THROW(execute(*node, {{"dataset", NodeValue(3.0)}}), TypeError);
  EXPECT_EQ(node->status, NodeStatus::FAILED);
}

TEST(BoundsFilter, HandlesEmptyOneRowAndAllMissingData) {
  // No rows at all is a valid input: it gives an empty output and zero counts, not an error.
  const auto empty = make_dataset({{"x"}}, {});
  const auto out = run_filter(R"({"name":"f","bounds":[{"parameter":"x","lower":0}]})", empty);
  EXPECT_EQ(dataset_of(out).n_designs(), 0u);
  EXPECT_EQ(metadata_json(out).at("n_input").as_int64(), 0);

  const auto one = make_dataset({{"x"}}, {{5}});
  EXPECT_EQ(dataset_of(run_filter(R"({"name":"f","bounds":[{"parameter":"x","upper":4}]})", one))
                .n_designs(),
            0u);

  // A column with nothing but missing values loses every row by default and keeps every row with
  // keep_nan.
  const auto missing = make_dataset({{"x"}}, {{kNaN}, {kNaN}});
  const auto dropped =
      run_filter(R"({"name":"f","bounds":[{"parameter":"x","lower":0}]})", missing);
  EXPECT_EQ(dataset_of(dropped).n_designs(), 0u);
  EXPECT_EQ(metadata_json(dropped).at("parameters").as_array()[0].at("missing").as_int64(), 2);
  const auto kept =
      run_filter(R"({"name":"f","keep_nan":true,"bounds":[{"parameter":"x","lower":0}]})", missing);
  EXPECT_EQ(dataset_of(kept).n_designs(), 2u);
}

// Large inputs are filtered on the worker pool; the answer is the same.
TEST(BoundsFilter, FiltersLargeDataOffTheLoopAlike) {
  std::vector<std::vector<double>> rows;
  // The values 0 to 99 repeat 3,000 times. The bounds 10 to 19 match ten of them, which gives 10 x
  // 3,000 = 30,000 designs.
  for (int i = 0; i < 300'000; ++i) rows.push_back({static_cast<double>(i % 100)});
  const auto data = make_dataset({{"x"}}, rows);
  const auto out =
      run_filter(R"({"name":"f","bounds":[{"parameter":"x","lower":10,"upper":19}]})", data);
  EXPECT_EQ(dataset_of(out).n_designs(), 30'000u);
  // The first match is the row with i = 10, whose id is 11. Finding it in front shows that the
  // order starts as in the input.
  EXPECT_EQ(dataset_of(out).design_ids().front(), 11);
}

}  // namespace
}  // namespace vz::testing
