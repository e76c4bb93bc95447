// Outlier detection as the service loads it: what each method flags, the
// statistics and thresholds it reports, and data that does not fit.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "builtin_nodes/node_harness.hpp"
#include "builtin_nodes/output_json.hpp"

namespace vz::testing {
namespace {

// Runs the outlier detection node on small made-up datasets and checks which designs it flags and
// what it reports. A fresh node is built from JSON text, given the data on its "dataset" input and
// run once; the tests then read design ids or metadata from the "outliers" and "inliers" outputs.
// Design ids count from 1 in row order, so the row at index i is design i + 1, and the expected
// ids rest on that. The datasets are shared and const, so one can serve several runs.
OutputsPtr detect(const std::string& config, std::shared_ptr<const DataSet> data) {
  auto node = make_builtin("outlier_detection", config);
  return execute(*node, {{"dataset", std::move(data)}});
}

std::vector<std::int64_t> outlier_ids(const OutputsPtr& out) {
  return ids_of(dataset_of(out, "outliers"));
}

// Points along y = x with small scatter, and design 21 off the line though
// within the range of each column: only a joint view sees it.
std::shared_ptr<const DataSet> correlated() {
  std::vector<std::vector<double>> rows;
  // Odd i lies 0.3 above the line and even i 0.3 below it, so y runs from -0.3 to 19.3. The added
  // point (5, 15) stays inside both ranges but is 10 off the line.
  for (int i = 0; i < 20; ++i) rows.push_back({double(i), double(i) + (i % 2 ? 0.3 : -0.3)});
  rows.push_back({5, 15});
  return make_dataset({{"x"}, {"y", ParameterType::EVALUATION}}, rows);
}

// 100 designs around the origin and a tight group of 20 at (8, 8): enough to
// drag a classical estimate of centre and covariance towards the group.
std::shared_ptr<const DataSet> masked_group() {
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({normal(rng), normal(rng)});
  // These become designs 101 to 120. The small steps keep a + b at 16, so the group is a short
  // segment and not one repeated point.
  for (int i = 0; i < 20; ++i) rows.push_back({8 + 0.01 * i, 8 - 0.01 * i});
  return make_dataset({{"a"}, {"b"}}, rows);
}

std::vector<std::int64_t> range_ids(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> ids;
  for (auto i = first; i <= last; ++i) ids.push_back(i);
  return ids;
}

TEST(OutlierDetection, EachMethodFlagsWhatItCanSee) {
  std::vector<std::vector<double>> spike_rows;
  for (int i = 1; i <= 20; ++i) spike_rows.push_back({double(i)});
  // Design 21 raises the spread it is measured by: the mean becomes 310/21 = 14.8 and the sample
  // deviation about 20.4, so 100 scores about 4.2. The quartiles hardly move, staying at 6 and 16.
  spike_rows.push_back({100});
  const auto spike = make_dataset({{"x"}}, spike_rows);

  struct Case {
    const char* label;
    const char* config;
    std::shared_ptr<const DataSet> data;
    std::vector<std::int64_t> outliers;
  };
  // The off-line design 21 is only about 0.7 deviations from the mean in x and 0.9 in y, so the
  // per-column methods are expected to return an empty list for it.
  const Case cases[] = {
      {"zscore spike", R"({"name":"o","method":"zscore"})", spike, {21}},
      {"iqr spike", R"({"name":"o","method":"iqr"})", spike, {21}},
      {"mahalanobis spike", R"({"name":"o","method":"mahalanobis"})", spike, {21}},
      {"zscore misses off-line", R"({"name":"o","method":"zscore"})", correlated(), {}},
      {"iqr misses off-line", R"({"name":"o","method":"iqr"})", correlated(), {}},
      {"mahalanobis sees off-line", R"({"name":"o","method":"mahalanobis"})", correlated(), {21}},
      {"columns chosen", R"({"name":"o","method":"zscore","columns":["x"]})", correlated(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto out = detect(c.config, c.data);
    const auto ids = outlier_ids(out);
    EXPECT_EQ(ids, c.outliers);
    // No design may be lost or appear in both outputs: the two sizes must add up to the input's.
    EXPECT_EQ(dataset_of(out, "inliers").n_designs() + ids.size(), c.data->n_designs());
  }
}

TEST(OutlierDetection, RobustEstimateFindsAGroupThatMasksItselfClassically) {
  const auto data = masked_group();
  const auto group = range_ids(101, 120);
  // With a sixth of the designs at (8, 8), the mean moves to about 1.33 in each column and the
  // covariance stretches towards the group. For an ideal unit-normal bulk the group is then only
  // about 2.2 away, below the cutoff of about 2.72 for two columns at confidence 0.975.
  const auto classical = outlier_ids(detect(R"({"name":"o","method":"mahalanobis"})", data));
  for (auto id : group) EXPECT_FALSE(std::count(classical.begin(), classical.end(), id)) << id;

  const auto out = detect(R"({"name":"o","method":"mahalanobis","robust":true})", data);
  const auto robust = outlier_ids(out);
  for (auto id : group) EXPECT_TRUE(std::count(robust.begin(), robust.end(), id)) << id;
  // At confidence 0.975 about 2.5 of 100 normal designs fall outside by chance, so the test asks
  // for at most 25 ids and not for the group alone.
  EXPECT_LE(robust.size(), group.size() + 5);  // and at most a few tail points of the bulk
  const auto meta = metadata_json(out, "outliers");
  EXPECT_TRUE(meta.at("robust").as_bool());
  // The plain mean of column a would be near 1.33, so a location within 0.5 of the origin shows
  // that the group did not pull the centre.
  EXPECT_LT(std::fabs(meta.at("columns").as_array()[0].at("location").as_double()), 0.5);
}

TEST(OutlierDetection, ReportsStatisticsAndThresholds) {
  const auto data = correlated();
  // No method is named, so this also pins zscore as the default.
  const auto z = metadata_json(detect(R"({"name":"o","z_threshold":2.5})", data), "inliers");
  EXPECT_EQ(z.at("method").as_string(), "zscore");
  EXPECT_EQ(z.at("threshold").as_double(), 2.5);
  const auto& x = z.at("columns").as_array()[0].as_object();
  EXPECT_EQ(x.at("parameter").as_string(), "x");
  EXPECT_EQ(x.at("n_values").as_int64(), 21);
  const double mean = x.at("mean").as_double(), sd = x.at("std").as_double();
  EXPECT_NEAR(mean, 195.0 / 21, 1e-12);
  EXPECT_NEAR(x.at("upper_limit").as_double(), mean + 2.5 * sd, 1e-12);
  EXPECT_EQ(x.at("min").as_double(), 0);
  EXPECT_EQ(x.at("max").as_double(), 19);
  // Under zscore the quartile key must be present and hold null; a missing key would make at()
  // throw.
  EXPECT_TRUE(x.at("q1").is_null());

  const auto iqr = metadata_json(detect(R"({"name":"o","method":"iqr"})", data), "outliers");
  const auto& xi = iqr.at("columns").as_array()[0].as_object();
  // The second 5 shifts later values by one place, so sorted position 15 holds 14. The spread is
  // 14 - 5 = 9 and the upper limit 27.5.
  EXPECT_EQ(xi.at("q1").as_double(), 5);  // 0..19 and 5: positions 5 and 15 of 21
  EXPECT_EQ(xi.at("q3").as_double(), 14);
  EXPECT_EQ(xi.at("upper_limit").as_double(), 14 + 1.5 * 9);

  const auto m = metadata_json(detect(R"({"name":"o","method":"mahalanobis"})", data), "inliers");
  EXPECT_EQ(m.at("degrees_of_freedom").as_int64(), 2);
  EXPECT_EQ(m.at("confidence").as_double(), 0.975);
  // For two degrees of freedom the chi-square quantile is -2 ln(1 - 0.975) = 7.3778. The threshold
  // is its square root, about 2.716, because it applies to the distance and not to its square.
  EXPECT_NEAR(m.at("threshold").as_double(), std::sqrt(7.377758908227871), 1e-9);
  EXPECT_EQ(m.at("n_outliers").as_int64(), 1);
  EXPECT_NEAR(m.at("columns").as_array()[0].at("location").as_double(), mean, 1e-12);
}

TEST(OutlierDetection, MissingValuesAreJudgedOnWhatIsThereUnlessAsked) {
  const auto data = make_dataset({{"x"}, {"y"}}, {{1, 1}, {2, 2}, {3, kNaN}, {2, 1}, {1, 2}});
  for (const char* method : {"zscore", "iqr", "mahalanobis"}) {
    SCOPED_TRACE(method);
    // The closing brace is left off so that each run can end the object or add an option first.
    const std::string base = std::string(R"({"name":"o","method":")") + method + "\"";
    const auto kept = detect(base + "}", data);
    EXPECT_TRUE(outlier_ids(kept).empty());
    EXPECT_EQ(metadata_json(kept, "inliers").at("n_missing").as_int64(), 1);
    const auto flagged = detect(base + R"(,"missing_as_outliers":true})", data);
    EXPECT_EQ(outlier_ids(flagged), (std::vector<std::int64_t>{3}));
  }
}

TEST(OutlierDetection, DegenerateDataFlagsNothingAndSaysWhy) {
  // Four ways to have no usable spread: no rows, a single row, a column with no values and a
  // constant column. The x values beside them are ordinary, so nothing may be flagged.
  const auto empty = make_dataset({{"x"}}, {});
  const auto one = make_dataset({{"x"}, {"y"}}, {{1, 2}});
  const auto blank = make_dataset({{"x"}, {"y"}}, {{1, kNaN}, {2, kNaN}, {3, kNaN}, {2, kNaN}});
  const auto flat = make_dataset({{"x"}, {"c"}}, {{1, 5}, {2, 5}, {3, 5}, {2, 5}});
  for (const char* method : {"zscore", "iqr", "mahalanobis"}) {
    for (const auto& data : {empty, one, blank, flat}) {
      SCOPED_TRACE(std::string(method) + " on " + std::to_string(data->n_designs()) + " rows");
      const auto out = detect(std::string(R"({"name":"o","method":")") + method + "\"}", data);
      EXPECT_TRUE(outlier_ids(out).empty());
      EXPECT_EQ(out->at("inliers").data.dataset_ptr(), data);  // shared, not copied
    }
  }
  // The blank y column drops out of the distance, which leaves x alone and therefore one degree of
  // freedom instead of two.
  const auto meta =
      metadata_json(detect(R"({"name":"o","method":"mahalanobis"})", blank), "inliers");
  EXPECT_EQ(meta.at("columns").as_array()[1].at("note").as_string(),
            "Left out of the distance: no values");
  EXPECT_EQ(meta.at("degrees_of_freedom").as_int64(), 1);
  const auto flat_meta = metadata_json(detect(R"({"name":"o"})", flat), "inliers");
  EXPECT_EQ(flat_meta.at("columns").as_array()[1].at("note").as_string(),
            "Constant: no spread, flags nothing");
}

TEST(OutlierDetection, CollinearColumnsUseTheSpannedDirections) {
  std::vector<std::vector<double>> rows;
  // Column b is exactly twice a, so the covariance of the three columns has rank 2 and no ordinary
  // inverse. The added row keeps b = 2a and differs only in c, 40 against 0 to 4, so it lies
  // within the spanned directions.
  for (int i = 0; i < 30; ++i) rows.push_back({double(i % 7), 2.0 * (i % 7), double(i % 5)});
  rows.push_back({3, 6, 40});
  const auto out =
      detect(R"({"name":"o","method":"mahalanobis"})", make_dataset({{"a"}, {"b"}, {"c"}}, rows));
  EXPECT_EQ(outlier_ids(out), (std::vector<std::int64_t>{31}));
  EXPECT_EQ(metadata_json(out, "inliers").at("degrees_of_freedom").as_int64(), 2);
}

TEST(OutlierDetection, RefusesWhatCannotBeDone) {
  // These are refused when the node is created, before any data is seen. Zero for z_threshold and
  // one for confidence are the excluded ends of their ranges.
  const char* bad_configs[] = {
      R"({"name":"o","method":"median"})",   R"({"name":"o","z_threshold":0})",
      R"({"name":"o","iqr_factor":-1})",     R"({"name":"o","confidence":1})",
      R"({"name":"o","columns":["x","x"]})", R"({"name":"o","z_threshold":"nan"})",
  };
  for (const char* config : bad_configs)
    EXPECT_THROW(make_builtin("outlier_detection", config), ValidationError) << config;

  // Whether a column exists can only be told from the dataset, so this configuration is tried with
  // a run. The message must quote the unknown name.
  try {
    detect(R"({"name":"o","columns":["x","speed"]})", correlated());
    FAIL() << "an unknown column must fail";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("'speed'"), std::string::npos) << e.what();
  }
}

// Forms are generated from the schema: ranges and descriptions must be in it.
TEST(OutlierDetection, ConfigurationSchemaCarriesRangesAndDescriptions) {
  const auto schema = builtin_registry().get_config_class("outlier_detection").type->schema();
  const auto& props = schema.at("properties").as_object();
  // as_double() throws on a JSON integer, so the schema has to carry these numbers as doubles.
  EXPECT_EQ(props.at("z_threshold").at("exclusiveMinimum").as_double(), 0);
  EXPECT_EQ(props.at("confidence").at("exclusiveMaximum").as_double(), 1);
  EXPECT_EQ(props.at("confidence").at("default").as_double(), 0.975);
  for (const auto& [name, prop] : props)
    EXPECT_TRUE(prop.as_object().contains("description")) << name;
}

// Large inputs go to the worker pool; the planted outliers are found there too.
TEST(OutlierDetection, LargeDataIsSplitAlike) {
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < 100'000; ++i) rows.push_back({normal(rng), normal(rng), normal(rng)});
  // Designs 1, 1001, up to 9001 are overwritten. Their squared distance is near 3 * 81 = 243, far
  // out even for the strict confidence below, at which 100,000 normal designs give about 0.0001
  // chance flags; at 0.975 there would be about 2,500.
  for (int i = 0; i < 10; ++i) rows[i * 1000] = {9, -9, 9};
  const auto data = make_dataset({{"a"}, {"b"}, {"c"}}, rows);
  for (const char* config :
       {R"({"name":"o","method":"mahalanobis","confidence":0.999999999})",
        R"({"name":"o","method":"mahalanobis","robust":true,"confidence":0.999999999})"}) {
    SCOPED_TRACE(config);
    const auto ids = outlier_ids(detect(config, data));
    std::vector<std::int64_t> planted;
    for (int i = 0; i < 10; ++i) planted.push_back(i * 1000 + 1);
    EXPECT_EQ(ids, planted);
  }
}

}  // namespace
}  // namespace vz::testing
