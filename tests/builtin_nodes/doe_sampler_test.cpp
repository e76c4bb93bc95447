// The design-of-experiments node as the service loads it: each plan's
// defining property (Latin hypercube strata, Sobol balance in base-2
// intervals, factorial size and levels), seeds, the designs left out that an
// input already holds, and configurations it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "builtin_nodes/node_harness.hpp"
#include "builtin_nodes/output_json.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz::testing {
namespace {

// Variables x0..x{d-1}, x_j in [j - 1, 2j + 1].
std::string variables(std::size_t d) {
  std::string out = "[";
  // For d = 3 the ranges are [-1, 1], [0, 3] and [1, 5]. The cast to int matters at j = 0, where
  // an unsigned j - 1 would wrap to a huge number. unit_value repeats these bounds and has to
  // change with them.
  for (std::size_t j = 0; j < d; ++j)
    out += std::string(j ? "," : "") + R"({"name":"x)" + std::to_string(j) + R"(","lower":)" +
           std::to_string(int(j) - 1) + R"(,"upper":)" + std::to_string(2 * j + 1) + "}";
  return out + "]";
}

// `more` is pasted in as raw JSON after the variables, so it is either empty or begins with a
// comma.
std::string config(const std::string& method, std::size_t n, std::size_t d, int seed,
                   const std::string& more = "") {
  return R"({"name":"doe","method":")" + method + R"(","n_samples":)" + std::to_string(n) +
         R"(,"seed":)" + std::to_string(seed) + R"(,"variables":)" + variables(d) + more + "}";
}

OutputsPtr sample(const std::string& config_text, InputMap inputs = {}) {
  // Each call builds a new node, so two calls with equal settings compute the plan twice instead
  // of meeting the first node's cache.
  auto node = make_builtin("doe_sampler", config_text);
  return execute(*node, std::move(inputs));
}

// The design's value of variable j scaled to [0, 1].
double unit_value(const DataSet& data, std::size_t row, std::size_t j) {
  // Column 0 holds the design id, so variable j sits in column j + 1. For j = 2 the range is [1,
  // 5] and a value of 3 gives 0.5.
  const double lower = double(j) - 1, upper = 2.0 * double(j) + 1;
  return (data.value(row, j + 1) - lower) / (upper - lower);
}

// The number of designs in each of the cells 2^bits[0] x 2^bits[1] x ... of
// the unit cube (one entry of `bits` per variable).
std::vector<int> cell_counts(const DataSet& data, const std::vector<int>& bits) {
  // The product of all the powers of two, so bits {2, 1} make 8 cells.
  std::size_t cells = 1;
  for (int b : bits) cells <<= b;
  std::vector<int> counts(cells, 0);
  for (std::size_t r = 0; r < data.n_designs(); ++r) {
    std::size_t cell = 0;
    for (std::size_t j = 0; j < bits.size(); ++j) {
      const auto slot =
          static_cast<std::size_t>(std::floor(unit_value(data, r, j) * (1 << bits[j])));
      // Appends this variable's slot to the cell number, the first variable ending in the highest
      // bits. With bits {2, 1} and unit values 0.6 and 0.5 the slots are 2 and 1, giving cell (2
      // << 1) | 1 = 5. The min puts a value exactly on the upper bound into the last slot. A
      // variable with 0 bits has the single slot 0 and does not divide the cube.
      cell = (cell << bits[j]) | std::min(slot, (std::size_t{1} << bits[j]) - 1);
    }
    ++counts[cell];
  }
  return counts;
}

TEST(DoeSampler, LatinHypercubesHoldOneDesignInEachStratumOfEveryVariable) {
  struct Case {
    const char* method;
    std::size_t n, d;
    int seed;
  };
  // The sizes include a single design, counts that are not powers of two, and a plan with nearly
  // as many variables as designs.
  for (const Case& c :
       {Case{"latin_hypercube", 1, 1, 1}, Case{"latin_hypercube", 12, 2, 7},
        Case{"latin_hypercube", 97, 5, 3}, Case{"maximin_latin_hypercube", 20, 3, 5},
        Case{"maximin_latin_hypercube", 7, 6, 11}}) {
    SCOPED_TRACE(std::string(c.method) + " n=" + std::to_string(c.n));
    const auto data_out = sample(config(c.method, c.n, c.d, c.seed));
    const DataSet& data = dataset_of(data_out);
    ASSERT_EQ(data.n_designs(), c.n);
    for (std::size_t j = 0; j < c.d; ++j) {
      std::vector<int> bits(c.d, 0);
      std::vector<int> strata(c.n, 0);
      for (std::size_t r = 0; r < c.n; ++r) {
        const double u = unit_value(data, r, j);
        // Checked before the value is turned into an index, since a negative one could not be
        // converted to an unsigned stratum.
        ASSERT_GE(u, 0.0);
        ASSERT_LE(u, 1.0);
        // With n = 12 a unit value of 0.3 gives 3.6 and so stratum 3; the min keeps a value of
        // exactly 1 in the last stratum.
        ++strata[std::min(c.n - 1, static_cast<std::size_t>(u * double(c.n)))];
      }
      EXPECT_EQ(strata, std::vector<int>(c.n, 1)) << "variable " << j;
    }
  }
}

TEST(DoeSampler, MaximinKeepsACandidateAtLeastAsSpreadAsThePlainHypercube) {
  // The maximin plan's first candidate is the plain plan of the same seed.
  for (int seed : {1, 2, 3}) {
    const auto plain = sample(config("latin_hypercube", 30, 3, seed));
    const auto best = sample(config("maximin_latin_hypercube", 30, 3, seed));
    const auto distance = [](const OutputsPtr& out) {
      return metadata_json(out).at("min_distance").as_double();
    };
    // This bound follows from the plain plan being among the candidates. The 5% margin below does
    // not: it shows, for these seeds, that the search really finds a better plan than its starting
    // one.
    EXPECT_GE(distance(best), distance(plain));
    EXPECT_GT(distance(best), distance(plain) * 1.05) << "seed " << seed;
  }
}

// With m = 3 there are 8 points, and the pair check cuts the square into 1x8, 2x4, 4x2 and 8x1
// boxes, each of which must hold exactly one point. Scrambling has to keep this balance, so both
// variants face the same checks.
TEST(DoeSampler, SobolPointsAreBalancedInBase2Intervals) {
  for (bool scramble : {false, true})
    for (int m : {3, 6}) {
      SCOPED_TRACE(std::string(scramble ? "scrambled" : "plain") + ", 2^" + std::to_string(m));
      const std::size_t n = std::size_t{1} << m;
      const auto data_out = sample(
          config("sobol", n, 4, 9, std::string(R"(,"scramble":)") + (scramble ? "true" : "false")));
      const DataSet& data = dataset_of(data_out);
      ASSERT_EQ(data.n_designs(), n);
      // Every variable alone: one point in each interval of length 2^-m.
      for (std::size_t j = 0; j < 4; ++j) {
        std::vector<int> bits(4, 0);
        // Only variable j is divided, into 2^m slots; the zeros leave the others whole, so there
        // are as many cells as points.
        bits[j] = m;
        EXPECT_EQ(cell_counts(data, bits), std::vector<int>(n, 1)) << "variable " << j;
      }
      // The first two variables together: one point in each box of area 2^-m.
      for (int a = 0; a <= m; ++a)
        EXPECT_EQ(cell_counts(data, {a, m - a, 0, 0}), std::vector<int>(n, 1)) << "split " << a;
    }
}

TEST(DoeSampler, FullFactorialMakesEveryCombinationOfItsLevels) {
  // The plan-wide 3 levels apply to "a" alone, as the other variables set their own. One level for
  // "d" gives the middle of [1, 3], which is 2.
  const std::string text =
      R"({"name":"doe","method":"full_factorial","levels":3,"variables":[)"
      R"({"name":"a","lower":0,"upper":1},{"name":"b","lower":-2,"upper":2,"levels":2},)"
      R"({"name":"c","lower":5,"upper":6,"levels":4},{"name":"d","lower":1,"upper":3,"levels":1}]})";
  const auto data_out = sample(text);
  const DataSet& data = dataset_of(data_out);
  ASSERT_EQ(data.n_designs(), 3u * 2u * 4u * 1u);
  // The sets are compared as exact doubles, so the levels of "c" have to come out equal to 5 + 1.0
  // / 3 and 5 + 2.0 / 3 to the last bit.
  const std::vector<std::set<double>> want = {
      {0, 0.5, 1}, {-2, 2}, {5, 5 + 1.0 / 3, 5 + 2.0 / 3, 6}, {2}};
  std::set<std::vector<double>> combinations;
  for (std::size_t j = 0; j < 4; ++j) {
    std::set<double> got;
    for (std::size_t r = 0; r < data.n_designs(); ++r) got.insert(data.value(r, j + 1));
    EXPECT_EQ(got, want[j]) << "variable " << j;
  }
  // "d" is constant and is left out. 24 different triples in 24 rows, drawn from 3, 2 and 4
  // levels, can only be the full grid without repeats.
  for (std::size_t r = 0; r < data.n_designs(); ++r)
    combinations.insert({data.value(r, 1), data.value(r, 2), data.value(r, 3)});
  EXPECT_EQ(combinations.size(), data.n_designs());
  // The variables carry their bounds into the registry.
  const Parameter* b = data.registry()->get_parameter(data.column_ids()[2]);
  EXPECT_EQ(b->lower_bound, -2);
  EXPECT_EQ(b->upper_bound, 2);
  EXPECT_TRUE(data.registry()->is_variable(data.column_ids()[2]));
}

TEST(DoeSampler, EqualSeedsGiveEqualDesignsAndOtherSeedsOthers) {
  for (const char* method : {"latin_hypercube", "maximin_latin_hypercube", "sobol", "random"}) {
    SCOPED_TRACE(method);
    const auto values = [&](int seed) {
      const auto data_out = sample(config(method, 16, 3, seed));
      const DataSet& data = dataset_of(data_out);
      // Copies the whole table, 4 columns being the id and 3 variables, because the outputs that
      // own the data go away when the lambda returns.
      return std::vector<double>(data.raw_data(), data.raw_data() + data.n_designs() * 4);
    };
    EXPECT_EQ(values(5), values(5));
    EXPECT_NE(values(5), values(6));
  }
}

TEST(DoeSampler, DesignsTheInputHoldsAreLeftOut) {
  // The Sobol sequence continues past the 8 designs made before: together
  // they are the first 16 points, balanced as such.
  const auto first = sample(config("sobol", 8, 2, 4));
  // Same seed and size as the first plan, so without the exclusion this would produce the same 8
  // points again.
  const auto more = sample(config("sobol", 8, 2, 4, R"(,"exclude_existing":true)"),
                           {{"existing", first->at("output").data}});
  const DataSet& a = dataset_of(first);
  const DataSet& b = dataset_of(more);
  ASSERT_EQ(b.n_designs(), 8u);
  EXPECT_EQ(metadata_json(more).at("n_excluded").as_int64(), 8);
  // Ids carry on after the existing designs' 1 to 8, so the two sets can be joined without a
  // clash.
  EXPECT_EQ(b.design_ids().front(), 9);
  // 24 values are 8 designs of 3 columns: the id and two variables.
  std::vector<double> both(a.raw_data(), a.raw_data() + 24);
  both.insert(both.end(), b.raw_data(), b.raw_data() + 24);
  const DataSet joined(DataSetInit{.name = "both",
                                   .data = DataArray::matrix(16, 3, both),
                                   .column_ids = a.column_ids(),
                                   .registry = a.registry()});
  // 16 intervals of the first variable, then 4x4 boxes of both. A point repeated or skipped at the
  // join would leave one of these cells empty.
  EXPECT_EQ(cell_counts(joined, {4, 0}), std::vector<int>(16, 1));
  EXPECT_EQ(cell_counts(joined, {2, 2}), std::vector<int>(16, 1));

  // A factorial plan drops the grid points already evaluated.
  const auto existing = make_dataset({{"x1"}, {"x0"}, {"f", ParameterType::EVALUATION}},
                                     {{1.5, -1, 0.5}, {3, 0, 0.5}, {2, 0.3, 0.5}});
  // The grid is x0 in {-1, 0, 1} by x1 in {0, 1.5, 3}. The existing columns stand in the order x1,
  // x0, so they have to be matched by name: (-1, 1.5) and (0, 3) are then grid points, while (0.3,
  // 2) is not and excludes nothing. The sample count of 1 does not limit the 9 grid points.
  const auto grid = sample(config("full_factorial", 1, 2, 1, R"(,"exclude_existing":true)"),
                           {{"existing", existing}});
  EXPECT_EQ(dataset_of(grid).n_designs(), 9u - 2u);
  EXPECT_EQ(metadata_json(grid).at("n_excluded").as_int64(), 2);
}

TEST(DoeSampler, TheInputPortExistsOnlyWhenExclusionIsAsked) {
  auto plain = make_builtin("doe_sampler", config("sobol", 4, 2, 1));
  EXPECT_TRUE(plain->get_input_schema().empty());
  auto excluding =
      make_builtin("doe_sampler", config("sobol", 4, 2, 1, R"(,"exclude_existing":true)"));
  EXPECT_TRUE(excluding->get_input_schema().contains("existing"));
  // The registry describes the node type without a configuration, so it shows the ports of the
  // default, in which nothing is excluded.
  const auto info = builtin_registry().get_public_node_info("doe_sampler");
  EXPECT_TRUE(info.input_schema.empty());
  EXPECT_EQ(info.output_schema.at("output"), "DataSet");
}

TEST(DoeSampler, RefusesPlansItCannotMake) {
  // The factorial case asks for 10 levels of 7 variables, ten million designs. The last case is a
  // valid configuration that fails because sample() is given no "existing" input.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"doe"})", "No design variables"},
      {R"({"name":"doe","variables":[{"name":"a","lower":1,"upper":1}]})", "not above"},
      {R"({"name":"doe","variables":[{"name":"a","lower":0,"upper":1},{"name":"a","lower":0,"upper":1}]})",
       "named twice"},
      {config("sobol", 4, 22, 1), "at most 21"},
      {config("full_factorial", 1, 7, 1, R"(,"levels":10)"), "more than"},
      {config("sobol", 4, 2, 1, R"(,"exclude_existing":true)"), "existing"},
  };
  for (const auto& [text, words] : cases) {
    SCOPED_TRACE(text);
    try {
      // Building and running the node both happen inside the try, so a refusal at either stage
      // counts. Any exception type is accepted; the message has to name the cause.
      sample(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vz::testing
