/*
 * Checks the conversion between a pool of Viruvi designs and a DataSet in both directions,
 * together with the parameter mapping and the validation that work on the same pool. Small
 * builders make the definitions and designs, sample_pool() joins them into a two-design pool, and
 * several tests spoil or reshape a fresh copy of it before calling the bridge. In the dataset,
 * column 0 holds the design id, followed by the variables, the evaluations that share no name with
 * a constraint, and the constraint monitors. Tests of the way back build a registry and a matrix
 * by hand, and the last test chains both directions.
 */
#include "integrations/viruvi_bridge.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vurozivoze/core/errors.hpp"

namespace vz {
namespace {

// The braces fill the members by position, which puts the name between the two bounds. Swapping
// entries here could exchange values without a compile error.
DesignVariable variable(std::string name, WireNumber dbid, double lo = 0, double hi = 1) {
  return {true, dbid, lo, std::move(name), hi};
}
// The objective flag is a number, not a bool: the tests pass 2, 1, 0.5 and 0 to pin which values
// count as an objective.
Evaluation evaluation(std::string name, WireNumber dbid, WireNumber objective) {
  return {dbid, std::move(name), objective};
}
Constraint constraint(std::string name, WireNumber dbid) {
  return {"<=", true, dbid, std::move(name)};
}
// Values in `vars`, `evals` and `monitors` belong to the pool's definitions by position, so
// callers must list them in definition order. The constraint state is "satisfied" whatever the
// monitor is, so a design built here says nothing about how states are worked out.
Design design(std::int64_t id, NumberList vars, NumberList evals, std::vector<double> monitors) {
  Design d;
  for (double m : monitors) d.constraints.push_back({WireNumber(0), WireNumber(m), "satisfied"});
  d.dbid = WireNumber(id);
  d.design_variables = std::move(vars);
  d.evaluations = std::move(evals);
  d.name = "Design_" + std::to_string(id);
  d.runid = WireNumber(1);
  d.state = "completed";
  return d;
}

// Two variables, evaluations f (objective), c (the constraint's own) and g,
// and the constraint c.
DesignsOfRun sample_pool() {
  DesignsOfRun pool;
  // The dbid 12.9 has a fraction on purpose: the dataset is expected to hold 12. Only x gets
  // bounds of its own; y takes the builder's 0 and 1.
  pool.design_variables = {variable("x", WireNumber(12.9), -1, 2), variable("y", WireNumber(13))};
  pool.evaluations = {evaluation("f", WireNumber(20), WireNumber(2)),
                      evaluation("c", WireNumber(21), WireNumber(1)),
                      evaluation("g", WireNumber(22), WireNumber(0.0))};
  pool.constraints = {constraint("c", WireNumber(30))};
  // The values 99 and 98 belong to evaluation c and differ from the monitors 0.25 and 1.25, so a
  // test can tell which of the two reached the dataset.
  pool.designs = {design(7, {0.5, 1.5}, {10.0, 99.0, 20.0}, {0.25}),
                  design(8, {0.75, 1.75}, {11.0, 98.0, 21.0}, {1.25})};
  return pool;
}

TEST(ViruviBridge, PoolBecomesDatasetWithConstraintMonitorsAndNoConstraintEvaluations) {
  const DataSet ds = viruvi_to_dataset(sample_pool(), "run", "from the tool");
  EXPECT_EQ(ds.name(), "run");
  EXPECT_EQ(ds.description(), std::optional<std::string>("from the tool"));
  // Six columns: design id, x, y, f, g and the constraint c. Keeping c's own evaluation as well
  // would make seven.
  EXPECT_EQ(ds.column_ids(), (std::vector<ParameterId>{0, 1, 2, 3, 4, 5}));
  ASSERT_EQ(ds.n_designs(), 2u);
  // The matrix is stored row by row, so the first six numbers are design 7. Its 99.0 is gone and
  // the monitor 0.25 stands last.
  const std::vector<double> row0(ds.raw_data(), ds.raw_data() + 6);
  EXPECT_EQ(row0, (std::vector<double>{7, 0.5, 1.5, 10.0, 20.0, 0.25}));
  EXPECT_EQ(ds.value(1, 5), 1.25);

  // Column ids double as registry ids, so parameter 5 describes column 5.
  const ParameterRegistry& reg = *ds.registry();
  const Parameter& x = *reg.get_parameter(1);
  EXPECT_EQ(x.viruvi_dbid, std::optional<std::int64_t>(12));
  EXPECT_EQ(x.lower_bound, std::optional<double>(-1.0));
  EXPECT_EQ(x.description, std::optional<std::string>("Design variable from Viruvi: x"));
  const Parameter& f = *reg.get_parameter(3);
  EXPECT_TRUE(f.is_objective);  // objective 2 counts
  EXPECT_EQ(f.description, std::optional<std::string>("Evaluation from Viruvi: f"));
  EXPECT_FALSE(reg.get_parameter(4)->is_objective);  // objective 0.0 does not
  EXPECT_FALSE(reg.get_parameter(4)->lower_bound);
  const Parameter& c = *reg.get_parameter(5);
  EXPECT_TRUE(c.is_constraint);
  EXPECT_FALSE(c.is_objective);  // its own evaluation's objective flag is not read
  EXPECT_EQ(c.type, ParameterType::EVALUATION);
  EXPECT_EQ(c.description, std::optional<std::string>("Constraint from Viruvi: c"));
  // 30 is the dbid of the constraint definition; 21 would mean that it was taken from the
  // evaluation of the same name.
  EXPECT_EQ(c.viruvi_dbid, std::optional<std::int64_t>(30));
}

// The columns come from the definitions, not from the designs, so all six remain when there are no
// rows to measure.
TEST(ViruviBridge, PoolWithoutDesignsGivesZeroRowsAndAllColumns) {
  DesignsOfRun pool = sample_pool();
  pool.designs.clear();
  const DataSet ds = viruvi_to_dataset(pool, "empty");
  EXPECT_EQ(ds.n_designs(), 0u);
  EXPECT_EQ(ds.n_columns(), 6u);
  EXPECT_FALSE(ds.description());
}

// Each case spoils a fresh pool in one way and must make the conversion throw. Messages are
// matched as fragments, so wording around them may change.
TEST(ViruviBridge, BadPoolsFailWholly) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; a case that needs a
    // capture would not compile.
    void (*spoil)(DesignsOfRun&);
    const char* message;
  };
  const Case cases[] = {
      {"evaluation named like a variable", [](DesignsOfRun& p) { p.evaluations[2].name = "x"; },
       "Column IDs must be unique"},
      {"rows of different lengths",
       [](DesignsOfRun& p) { p.designs[1].design_variables.push_fraction(3.0); }, "gives a row"},
      {"missing evaluation value",
       [](DesignsOfRun& p) {
         // Two values against three evaluation definitions.
         p.designs[1].evaluations = {11.0, 98.0};
       },
       "evaluation values"},
      {"one variable too few in every design",
       [](DesignsOfRun& p) {
         // Each row now has 1 id + 1 variable + 2 evaluations + 1 monitor = 5 entries. The rows
         // agree with each other, so only the comparison with the six column ids can find the
         // fault.
         for (auto& d : p.designs) d.design_variables = {0.5};
       },
       "Data columns (5) must match column_ids length (6)"},
  };
  for (const auto& c : cases) {
    DesignsOfRun pool = sample_pool();
    c.spoil(pool);
    try {
      viruvi_to_dataset(pool, "bad");
      // Reached only if nothing was thrown. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << c.what;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

TEST(ViruviBridge, ParameterMappingCountsKindsApartAndLastEntryWins) {
  DesignsOfRun pool;
  pool.design_variables = {variable("x", WireNumber(1))};
  // The 0.5 of o2 would become 0 if it were cut to an integer, yet o2 must count as an objective.
  // The names c and x each occur twice in the pool, to show which entry wins.
  pool.evaluations = {
      evaluation("o1", WireNumber(2), WireNumber(1)), evaluation("e", WireNumber(3), WireNumber(0)),
      evaluation("o2", WireNumber(4), WireNumber(0.5)),
      evaluation("c", WireNumber(5), WireNumber(1)), evaluation("x", WireNumber(6), WireNumber(0))};
  pool.constraints = {constraint("c", WireNumber(7))};
  using M = ParameterMapping;
  // The order is compared too. x keeps the front place it got as a variable but takes its value
  // from the later evaluation, which is number 1 because e already has number 0.
  const std::vector<std::pair<std::string, M>> expected{{"x", M{"evaluation", 1}},
                                                        {"o1", M{"objective", 0}},
                                                        {"e", M{"evaluation", 0}},
                                                        {"o2", M{"objective", 1}},
                                                        {"c", M{"equality_constraint", 0}}};
  EXPECT_EQ(get_parameter_mapping(pool), expected);
}

TEST(ViruviBridge, ValidationComparesEveryDesignWithTheDefinitions) {
  DesignsOfRun pool = sample_pool();
  EXPECT_TRUE(validate_viruvi_response(pool));
  // The second design is the short one, so a check of the first design alone would miss it.
  pool.designs[1].evaluations = {1.0, 2.0};
  EXPECT_FALSE(validate_viruvi_response(pool));
  // A fresh pool makes the missing constraint values the only reason for the next refusal.
  pool = sample_pool();
  pool.designs[0].constraints.clear();
  EXPECT_FALSE(validate_viruvi_response(pool));
  pool.designs.clear();
  EXPECT_TRUE(validate_viruvi_response(pool));
}

TEST(ViruviBridge, DatasetBecomesPoolWithDefaultBoundsOnlyWhenAbsent) {
  auto reg = std::make_shared<ParameterRegistry>();
  // An upper bound of 0.0 is present although it equals zero, and must not be replaced by the
  // default 1.0.
  reg->add_parameter("x", ParameterType::DESIGN_VARIABLE,
                     {.lower_bound = -2.0, .upper_bound = 0.0});
  reg->add_parameter("y", ParameterType::DESIGN_VARIABLE);
  reg->add_parameter("f", ParameterType::EVALUATION, {.is_objective = true});
  reg->add_parameter("c", ParameterType::EVALUATION, {.is_constraint = true});
  // The design ids 3.9 and -4.2 must become 3 and -4, cut toward zero; rounding down would give
  // -5.
  const DataSet ds({.name = "d",
                    .data = DataArray::matrix(2, 5,
                                              {3.9, 0.1, 0.2, 5.0, 0.5,  //
                                               -4.2, 0.3, 0.4, 6.0, NAN}),
                    .column_ids = {0, 1, 2, 3, 4},
                    .registry = reg});
  const DesignsOfRun pool = dataset_to_viruvi_response(ds);
  ASSERT_EQ(pool.design_variables.size(), 2u);
  EXPECT_EQ(pool.design_variables[0].upper_bound, WireNumber(0.0));
  EXPECT_EQ(pool.design_variables[0].lower_bound, WireNumber(-2.0));
  EXPECT_EQ(pool.design_variables[1].lower_bound, WireNumber(0.0));
  EXPECT_EQ(pool.design_variables[1].upper_bound, WireNumber(1.0));
  // No viruvi_dbid was set on y, and the expected dbid is its registry id, 2.
  EXPECT_EQ(pool.design_variables[1].dbid, WireNumber(2));
  // c appears here as well as among the constraints, so its 0.5 is expected both as an evaluation
  // and as a monitor.
  ASSERT_EQ(pool.evaluations.size(), 2u);
  EXPECT_EQ(pool.evaluations[0].objective, WireNumber(1));
  EXPECT_EQ(pool.evaluations[1].objective, WireNumber(0));
  ASSERT_EQ(pool.constraints.size(), 1u);
  EXPECT_EQ(pool.constraints[0].dbid, WireNumber(4));
  EXPECT_EQ(pool.constraints[0].comperator, "<=");

  ASSERT_EQ(pool.designs.size(), 2u);
  const Design& d0 = pool.designs[0];
  EXPECT_EQ(d0.dbid, WireNumber(3));
  EXPECT_EQ(d0.name, "Design_3");
  EXPECT_EQ(d0.design_variables, (NumberList{0.1, 0.2}));
  EXPECT_EQ(d0.evaluations, (NumberList{5.0, 0.5}));
  EXPECT_EQ(d0.constraints[0], (ConstraintValue{1.0, 0.5, "satisfied"}));
  EXPECT_EQ(pool.designs[1].name, "Design_-4");
  // Ordered comparisons with NaN are false, so a test for "too large" alone would let this monitor
  // pass as satisfied.
  EXPECT_EQ(pool.designs[1].constraints[0].state, "violated");  // NaN monitor
}

// A constraint's monitor is read from its own column, wherever that column
// stands among the evaluations.
TEST(ViruviBridge, ConstraintMonitorComesFromItsOwnColumn) {
  auto reg = std::make_shared<ParameterRegistry>();
  // c is registered before f but its column comes last. Taking the first evaluation column would
  // read 0.5, which the test above expects to be "satisfied", instead of 7.0.
  const auto c = reg->add_parameter("c", ParameterType::EVALUATION, {.is_constraint = true});
  const auto f = reg->add_parameter("f", ParameterType::EVALUATION);
  const DataSet ds({.name = "d",
                    .data = DataArray::matrix(1, 3, {1.0, 0.5, 7.0}),
                    .column_ids = {0, f, c},
                    .registry = reg});
  const DesignsOfRun pool = dataset_to_viruvi_response(ds);
  EXPECT_EQ(pool.designs[0].constraints[0].monitor, WireNumber(7.0));
  EXPECT_EQ(pool.designs[0].constraints[0].state, "violated");
}

TEST(ViruviBridge, PoolSurvivesTheTripThroughADataset) {
  DesignsOfRun pool = sample_pool();
  // The way back lists the monitor as the constraint's evaluation, in column order. The pool is
  // first brought into that form, with c last, or the lists could not match.
  pool.evaluations.erase(pool.evaluations.begin() + 1);  // no constraint evaluation
  pool.evaluations.push_back(evaluation("c", WireNumber(21), WireNumber(0)));
  for (auto& d : pool.designs) {
    const double m = d.constraints[0].monitor.to_double();
    // The values still stand in the old order f, c, g, so indexes 0 and 2 pick f and g. Design 7
    // goes from {10, 99, 20} to {10, 20, 0.25}.
    d.evaluations = {d.evaluations[0].to_double(), d.evaluations[2].to_double(), m};
  }
  const DesignsOfRun back = dataset_to_viruvi_response(viruvi_to_dataset(pool, "trip"));
  ASSERT_EQ(back.designs.size(), pool.designs.size());
  for (std::size_t i = 0; i < pool.designs.size(); ++i) {
    EXPECT_EQ(back.designs[i].design_variables, pool.designs[i].design_variables);
    EXPECT_EQ(back.designs[i].evaluations, pool.designs[i].evaluations);
    EXPECT_EQ(back.designs[i].constraints[0].monitor, pool.designs[i].constraints[0].monitor);
  }
  EXPECT_TRUE(validate_viruvi_response(back));
}

}  // namespace
}  // namespace vz
