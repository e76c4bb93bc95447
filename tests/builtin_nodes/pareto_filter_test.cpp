// The Pareto filter as the service loads it: its fronts against a brute-force
// peel of random designs (two and three objectives, ties, infeasible and
// incomplete designs), the rank column, and configurations it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "builtin_nodes/node_harness.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz::testing {
namespace {

// Objectives f0..f{m-1} and constraint c (met at most 0), random values on
// a grid of `levels` steps so that ties are common; about one design in ten
// infeasible and one in twenty without its first objective.
std::shared_ptr<const DataSet> random_study(unsigned seed, std::size_t n, std::size_t m,
                                            int levels) {
  auto registry = std::make_shared<ParameterRegistry>();
  // Column 0 holds the design id, columns 1 to m the objectives and column m + 1 the constraint.
  // brute_force_ranks reads the matrix by these positions.
  std::vector<ParameterId> ids{0};
  for (std::size_t j = 0; j < m; ++j)
    ids.push_back(registry->add_parameter("f" + std::to_string(j), ParameterType::EVALUATION,
                                          {.is_objective = true}));
  ids.push_back(registry->add_parameter("c", ParameterType::EVALUATION, {.is_constraint = true}));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grid(0, levels - 1);
  std::uniform_int_distribution<int> hundred(0, 99);
  std::vector<double> values;
  for (std::size_t r = 0; r < n; ++r) {
    values.push_back(double(r + 1));
    // With 6 levels the values are 0, 1/6, up to 5/6. With one level every objective is 0, so all
    // usable designs tie and share the first front.
    for (std::size_t j = 0; j < m; ++j) values.push_back(grid(rng) / double(levels));
    // The last m entries are this row's objectives, so size() - m is the place of f0. This must
    // come before the constraint is pushed: for m = 2 the first row has three entries by now and 3
    // - 2 = 1 is f0.
    if (hundred(rng) < 5) values[values.size() - m] = kNaN;
    values.push_back(hundred(rng) < 10 ? 1.0 : -1.0);
  }
  return std::make_shared<const DataSet>(
      DataSetInit{.name = "study",
                  .data = DataArray::matrix(n, m + 2, std::move(values)),
                  .column_ids = ids,
                  .registry = registry});
}

// Ranks by peeling: the feasible, complete designs no remaining one
// dominates are the next front. Design id to rank, for ranks up to `fronts`.
std::map<std::int64_t, int> brute_force_ranks(const DataSet& data, std::size_t m,
                                              const std::vector<bool>& minimize, int fronts) {
  std::vector<std::size_t> left;
  for (std::size_t r = 0; r < data.n_designs(); ++r) {
    bool ok = data.value(r, m + 1) <= 0;
    // A NaN compares false both ways, so such a design could never be dominated and would sit in
    // the first front. It is left out before the peel instead.
    for (std::size_t j = 0; j < m; ++j) ok = ok && !std::isnan(data.value(r, j + 1));
    if (ok) left.push_back(r);
  }
  auto better = [&](std::size_t a, std::size_t b) {  // a dominates b
    bool strictly = false;
    for (std::size_t j = 0; j < m; ++j) {
      double va = data.value(a, j + 1), vb = data.value(b, j + 1);
      // Negating both values turns a maximised objective into a minimised one, so the comparisons
      // below serve either direction.
      if (!minimize[j]) va = -va, vb = -vb;
      if (va > vb) return false;
      strictly = strictly || va < vb;
    }
    // Designs equal in every objective do not dominate each other, so duplicates land in the same
    // front.
    return strictly;
  };
  std::map<std::int64_t, int> ranks;
  // A finite set always has an undominated member, so each round removes at least one design and a
  // large front limit simply ends when none are left.
  for (int rank = 1; rank <= fronts && !left.empty(); ++rank) {
    std::vector<std::size_t> front, rest;
    for (std::size_t a : left) {
      bool dominated = false;
      // The comparison runs over all that remained at the start of the round, not over the
      // shrinking rest. Comparing a design with itself is harmless, since it is not strictly
      // better.
      for (std::size_t b : left) dominated = dominated || better(b, a);
      (dominated ? rest : front).push_back(a);
    }
    // Keys are design ids, so the map lists them in ascending order. Designs beyond the last
    // requested front get no entry.
    for (std::size_t r : front) ranks[static_cast<std::int64_t>(data.value(r, 0))] = rank;
    left = rest;
  }
  return ranks;
}

// One random study and the filter settings to run on it. With maximize_last the objectives are
// listed in the configuration and the last one is maximised; otherwise the registry's objective
// marks decide and all are minimised.
struct FrontCase {
  unsigned seed;
  std::size_t n;
  std::size_t m;
  int levels;
  int fronts;
  bool maximize_last;
};

TEST(ParetoFilter, FrontsMatchABruteForcePeelOfRandomDesigns) {
  // The edges are one design, no designs, a single level where everything ties, and front limits
  // of 50 and 1000 that let the peel run until no design is left.
  const std::vector<FrontCase> cases = {
      {1, 1, 2, 10, 1, false},     {2, 60, 2, 1000, 1, false}, {3, 200, 2, 6, 1, false},
      {4, 200, 2, 6, 3, false},    {5, 150, 2, 1000, 1, true}, {6, 150, 2, 8, 50, true},
      {7, 120, 3, 5, 1, false},    {8, 200, 3, 1000, 2, true}, {9, 150, 3, 4, 4, false},
      {10, 100, 4, 3, 1000, true}, {11, 0, 2, 5, 2, false},    {12, 80, 2, 1, 1, false},
  };
  for (const FrontCase& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", " + std::to_string(c.n) + " designs, " +
                 std::to_string(c.m) + " objectives, " + std::to_string(c.fronts) + " fronts");
    const auto data = random_study(c.seed, c.n, c.m, c.levels);
    std::vector<bool> minimize(c.m, true);
    // The closing brace is added later. The rank_column and fronts entries must stay next to each
    // other in exactly this spelling, because the second run finds and replaces them as one piece
    // of text.
    std::string config = R"({"name":"p","rank_column":"rank","fronts":)" + std::to_string(c.fronts);
    if (c.maximize_last) {
      minimize.back() = false;
      config += R"(,"objectives":[)";
      for (std::size_t j = 0; j < c.m; ++j)
        config += std::string(j ? "," : "") + R"({"parameter":"f)" + std::to_string(j) +
                  R"(","minimize":)" + (minimize[j] ? "true" : "false") + "}";
      config += "]";
    }
    const auto expected = brute_force_ranks(*data, c.m, minimize, c.fronts);
    // A lone design may itself be infeasible or incomplete, so only larger studies must yield more
    // than one ranked design.
    if (c.n > 1) {
      EXPECT_GT(expected.size(), 1u);  // the comparison has something to compare
    }

    // With the rank column: every kept design and its front.
    auto ranked = make_builtin("pareto_filter", config + "}");
    const DataSet& out = dataset_of(execute(*ranked, {{"dataset", data}}));
    std::map<std::int64_t, int> got;
    for (std::size_t r = 0; r < out.n_designs(); ++r)
      got[static_cast<std::int64_t>(out.value(r, 0))] =
          static_cast<int>(out.value(r, out.n_columns() - 1));
    // Comparing whole maps catches a design wrongly kept or dropped as well as a wrong rank.
    EXPECT_EQ(got, expected);

    // Without it, the first front alone: the two-objective sweep's path.
    std::string plain = config;
    // The length covers the fixed text plus the digits of the count, so for 50 fronts both digits
    // go. A listed objectives entry follows this text and is kept.
    plain.replace(
        plain.find(R"("rank_column":"rank","fronts":)"),
        std::string(R"("rank_column":"rank","fronts":)").size() + std::to_string(c.fronts).size(),
        R"("fronts":1)");
    auto first = make_builtin("pareto_filter", plain + "}");
    const DataSet& front = dataset_of(execute(*first, {{"dataset", data}}));
    std::vector<std::int64_t> want;
    for (const auto& [id, rank] : expected)
      if (rank == 1) want.push_back(id);
    // want is in ascending id order, so the filter must also keep the designs in the order of the
    // input.
    EXPECT_EQ(front.design_ids(), want);
    EXPECT_EQ(front.n_columns(), data->n_columns());
  }
}

TEST(ParetoFilter, TheRankColumnJoinsACopyOfTheRegistry) {
  const auto data = random_study(3, 50, 2, 5);
  auto node = make_builtin("pareto_filter", R"({"name":"p","fronts":2,"rank_column":"rank"})");
  const auto outputs = execute(*node, {{"dataset", data}});
  const DataSet& out = dataset_of(outputs);
  const Parameter* rank = out.registry()->get_parameter(out.column_ids().back());
  ASSERT_NE(rank, nullptr);
  EXPECT_EQ(rank->name, "rank");
  // The input's registry may be shared with other datasets, so the new name must not show up
  // there. The objective ids must also agree, so the rank column does not count as an objective.
  EXPECT_EQ(data->registry()->get_parameter_by_name("rank"), nullptr);
  EXPECT_EQ(out.registry()->get_objective_ids(), data->registry()->get_objective_ids());
}

TEST(ParetoFilter, FeasibilityFollowsTheNamedConstraintsOrNone) {
  // f and g minimised; design 1 beats every other but h is out of [0, 1]
  // there, design 2 beats 3 and 4 but has no h; the registry marks nothing
  // as a constraint.
  const auto data = make_dataset({{"f", ParameterType::EVALUATION},
                                  {"g", ParameterType::EVALUATION},
                                  {"h", ParameterType::EVALUATION}},
                                 {{0, 0, 2}, {1, 1, kNaN}, {2, 2, 0.5}, {3, 1.5, 1}});
  const std::string objectives = R"("objectives":[{"parameter":"f"},{"parameter":"g"}])";
  // With h held to [0, 1], design 1 is out and design 2 has no value. Designs 3 and 4 both stay,
  // as 3 is better in f and 4 in g, and h = 1 on the bound still passes. With only an upper bound
  // of 2, design 1 passes on its bound and beats the rest. The constraint without bounds lets no
  // design through, even with five fronts asked for.
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
      {"", {1}},
      {R"(,"constraints":[{"parameter":"h","lower":0,"upper":1}])", {3, 4}},
      {R"(,"constraints":[{"parameter":"h","upper":2}])", {1}},
      {R"(,"constraints":[{"parameter":"h"}],"fronts":5)", {}},
      {R"(,"constraints":[{"parameter":"h","lower":0,"upper":1}],"ignore_constraints":true)", {1}},
  };
  for (const auto& [more, want] : cases) {
    SCOPED_TRACE(more);
    auto node = make_builtin("pareto_filter", R"({"name":"p",)" + objectives + more + "}");
    EXPECT_EQ(dataset_of(execute(*node, {{"dataset", data}})).design_ids(), want);
  }
}

TEST(ParetoFilter, RefusesWhatItCannotCompare) {
  const auto data = random_study(1, 10, 2, 5);
  // This dataset has one evaluation and marks no objective, so the filter cannot pick objectives
  // by itself.
  const auto one = make_dataset({{"a"}, {"f", ParameterType::EVALUATION}}, {{1, 2}});
  const std::vector<std::tuple<std::string, std::shared_ptr<const DataSet>, std::string>> cases = {
      {R"({"name":"p","objectives":[{"parameter":"f0"}]})", data, "at least two"},
      {R"({"name":"p","objectives":[{"parameter":"f0"},{"parameter":"f0"}]})", data, "twice"},
      {R"({"name":"p","objectives":[{"parameter":"f0"},{"parameter":"zz"}]})", data, "'zz'"},
      {R"({"name":"p","fronts":0})", data, "fronts"},
      {R"({"name":"p","rank_column":"f1"})", data, "already a column"},
      {R"({"name":"p"})", one, "two or more objectives"},
  };
  for (const auto& [config, input, words] : cases) {
    SCOPED_TRACE(config);
    // Creating and running the node share one try block because some settings can only be judged
    // against the data. The test checks the words of the message, not which step refused.
    try {
      auto node = make_builtin("pareto_filter", config);
      execute(*node, {{"dataset", input}});
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vz::testing
