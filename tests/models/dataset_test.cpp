/*
 * Checks DataSet, a matrix of doubles with one row per design, whose column_ids tie each column to
 * a parameter in a shared registry. Column 0 holds the design id under id 0; the registry decides
 * which other columns count as variables, evaluations, objectives or constraints. Filtering gives
 * a selection that shares the source's matrix, and the first change on either side gives the
 * changed dataset a matrix of its own. To prove that the other side is untouched, the selection
 * tests turn a dataset into one string with everything_of and compare it before and after. The
 * remaining tests cover construction errors, adding rows and columns, and the JSON form.
 */
#include "vurozivoze/models/dataset.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "vurozivoze/core/errors.hpp"

namespace vz {
namespace {

// Stands for a missing value. NaN is not equal to itself, so rows that may hold it need expect_row
// and not a plain comparison.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr auto V = ParameterType::DESIGN_VARIABLE;
constexpr auto E = ParameterType::EVALUATION;
using Ids = std::vector<ParameterId>;
using Columns = std::vector<std::size_t>;

// Registry: 1 x (variable, bounds 0..10), 2 y (variable, no bounds),
// 3 f (objective), 4 g (constraint), 5 h (plain evaluation).
std::shared_ptr<ParameterRegistry> study_registry() {
  // Ids are handed out from 1 in the order of these calls. Tests below use them as literals and
  // expect the next parameter to get id 6, so a new one here would shift their expectations.
  auto reg = std::make_shared<ParameterRegistry>();
  reg->add_parameter("x", V, {.lower_bound = 0.0, .upper_bound = 10.0});
  reg->add_parameter("y", V);
  reg->add_parameter("f", E, {.is_objective = true});
  reg->add_parameter("g", E, {.is_constraint = true});
  reg->add_parameter("h", E);
  return reg;
}

// Columns in a mixed order, plus id 9 which the registry lacks.
DataSet study_dataset() {
  // By column the rows hold the design id, f, y, h, x, g and the unknown 9. Matrix order and id
  // order differ on purpose, so mixing up a position with an id gives wrong numbers. The only NaN
  // is y in the second row.
  return DataSet({.name = "study",
                  .data = DataArray::matrix(3, 7, {1, 10, 2.0, 30, 4, 50, 99,  //
                                                   2, 11, NaN, 31, 5, 51, 99,  //
                                                   3, 12, 1.0, 32, 6, 52, 99}),
                  .column_ids = {0, 3, 2, 5, 1, 4, 9},
                  .registry = study_registry()});
}

// Reads through value(), so it works for a selection as well as for a dataset with its own matrix.
std::vector<double> row_of(const DataSet& ds, std::size_t r) {
  std::vector<double> row(ds.n_columns());
  for (std::size_t c = 0; c < ds.n_columns(); ++c) row[c] = ds.value(r, c);
  return row;
}

// Compares including NaN positions.
void expect_row(const DataSet& ds, std::size_t r, const std::vector<double>& expected) {
  const auto row = row_of(ds, r);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(row.size(), expected.size());
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (std::isnan(expected[c]))
      EXPECT_TRUE(std::isnan(row[c])) << "row " << r << " col " << c;
    else
      EXPECT_EQ(row[c], expected[c]) << "row " << r << " col " << c;
  }
}

// ---------------------------------------------------------------------------
// Construction.

std::vector<FieldError> construction_errors(DataArray data, Ids column_ids) {
  try {
    // Only the constructor matters here. The empty registry causes no error, because column ids
    // are not looked up in it at construction.
    DataSet({.name = "d",
             .data = std::move(data),
             .column_ids = std::move(column_ids),
             .registry = std::make_shared<ParameterRegistry>()});
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.record_name(), "DataSet");
    return e.errors();
  }
  // FAIL() returns without a value and cannot be used in a function with a result. The empty list
  // returned next also fails the callers' check of the error count.
  ADD_FAILURE() << "construction succeeded";
  return {};
}

TEST(DataSetConstruction, EachFailedCheckHasItsMessage) {
  // A location names the field at fault. The column count concerns data and column_ids together,
  // so its location is empty. The ids {0, 1, 0} show that a second id 0 is a plain duplicate.
  const struct {
    DataArray data;
    Ids column_ids;
    const char* loc;
    const char* msg;
  } cases[] = {
      {DataArray::matrix(0, 2, {}), {1, 2}, "column_ids", "First column must be design_id (id=0)"},
      {DataArray::matrix(0, 3, {}), {0, 1, 1}, "column_ids", "Column IDs must be unique"},
      {DataArray::matrix(0, 3, {}), {0, 1, 0}, "column_ids", "Column IDs must be unique"},
      {DataArray::matrix(0, 0, {}), {}, "column_ids", "Must have at least one column"},
      // The first failing column-id test is the only one reported.
      {DataArray::matrix(0, 2, {}), {1, 1}, "column_ids", "First column must be design_id (id=0)"},
      {DataArray({3}, {1, 2, 3}), {0}, "data", "Data must be a 2D array"},
      {DataArray({1, 1, 1}, {1}), {0}, "data", "Data must be a 2D array"},
      {DataArray::matrix(3, 2, std::vector<double>(6)),
       {0, 5, 6},
       "",
       "Data columns (2) must match column_ids length (3)"},
  };
  for (const auto& c : cases) {
    const auto errors = construction_errors(c.data, c.column_ids);
    ASSERT_EQ(errors.size(), 1u) << c.msg;
    EXPECT_EQ(location_text(errors[0].loc), c.loc);
    EXPECT_EQ(errors[0].msg, c.msg);
  }
}

TEST(DataSetConstruction, ReportsBothFieldFailuresAndSkipsTheShapeMatch) {
  const auto errors = construction_errors(DataArray({2}, {1, 2}), {});
  // Two errors and not three: the column count is compared only when both fields are valid by
  // themselves. The errors come in the order data, column_ids.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(location_text(errors[0].loc), "data");
  EXPECT_EQ(errors[0].msg, "Data must be a 2D array");
  EXPECT_EQ(location_text(errors[1].loc), "column_ids");
  EXPECT_EQ(errors[1].msg, "Must have at least one column");

  // The error text names both.
  try {
    DataSet({.name = "d", .data = DataArray({2}, {1, 2}), .registry = study_registry()});
  } catch (const ValidationError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Data must be a 2D array"), std::string::npos) << text;
    EXPECT_NE(text.find("Must have at least one column"), std::string::npos) << text;
  }
}

TEST(DataSetConstruction, MissingDataOrRegistryIsAFieldError) {
  try {
    // column_ids is valid here, so just the two fields left out are reported.
    DataSet({.name = "d", .column_ids = {0}});
    FAIL() << "construction succeeded";
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(location_text(e.errors()[0].loc), "data");
    EXPECT_EQ(location_text(e.errors()[1].loc), "registry");
  }
  // The value count is checked by matrix() itself, before a DataSet exists, and gives
  // InvalidArgument: 2 x 2 needs four values and gets three.
  EXPECT_THROW(DataArray::matrix(2, 2, {1, 2, 3}), InvalidArgument);
}

TEST(DataSetConstruction, KeepsFieldsAndDoesNotCheckIdsAgainstTheRegistry) {
  Timestamp created, updated;
  ASSERT_TRUE(parse_timestamp("2024-05-01T14:03:22.153001", created));
  ASSERT_TRUE(parse_timestamp("2024-05-02T08:00:00", updated));
  const DataSet ds({.name = "n",
                    .description = "about",
                    .created_date = created,
                    .updated_date = updated,
                    .data = DataArray::matrix(1, 2, {4, 0.5}),
                    .column_ids = {0, 1234567},
                    .registry = std::make_shared<ParameterRegistry>()});
  EXPECT_EQ(ds.description(), "about");
  EXPECT_EQ(ds.created_date(), created);
  EXPECT_EQ(ds.updated_date(), updated);
  // Values are found through column_ids alone, so an id that the registry lacks still works. The
  // kind of a column does come from the registry, which is why the list of variable columns below
  // is empty.
  EXPECT_EQ(ds.get_parameter_values(1234567), std::vector<double>{0.5});
  EXPECT_TRUE(ds.get_variable_columns().empty());
}

// ---------------------------------------------------------------------------
// Views.

TEST(DataSetViews, CreateEmpty) {
  const auto ds = DataSet::create_empty("e", study_registry());
  EXPECT_EQ(ds.n_designs(), 0u);
  // The design id column is there from the start, so an empty dataset is 0 x 1 and not 0 x 0.
  EXPECT_EQ(ds.n_columns(), 1u);
  EXPECT_EQ(ds.column_ids(), Ids{0});
  EXPECT_EQ(ds.X().rows(), 0);
  EXPECT_EQ(ds.X().cols(), 0);
  EXPECT_EQ(ds.Y().cols(), 0);
  // The counts are unsigned, so a sum of zero means that each of them is zero.
  const auto s = ds.summary();
  EXPECT_EQ(s.n_designs + s.n_variables + s.n_evaluations + s.n_objectives + s.n_constraints +
                s.complete_designs,
            0u);
  EXPECT_EQ(s.data_shape, std::make_pair(std::size_t{0}, std::size_t{1}));
  EXPECT_TRUE(ds.raw_bytes().empty());
}

TEST(DataSetViews, ColumnListsAndMatricesFollowTheRegistry) {
  const auto ds = study_dataset();
  // column_ids {0, 3, 2, 5, 1, 4, 9}: id 9 is unknown and in no list.
  EXPECT_EQ(ds.get_variable_columns(), (Columns{2, 4}));
  // These are positions in the matrix, not ids: columns 1, 3 and 5 hold ids 3, 5 and 4. An
  // objective or a constraint is also listed as an evaluation.
  EXPECT_EQ(ds.get_evaluation_columns(), (Columns{1, 3, 5}));
  EXPECT_EQ(ds.get_objective_columns(), (Columns{1}));
  EXPECT_EQ(ds.get_constraint_columns(), (Columns{5}));

  // The columns keep their matrix order, so y (column 2) comes before x (column 4), and x(2, 1) is
  // the 6 of parameter x in the third row.
  const RowMatrix x = ds.X();
  ASSERT_EQ(x.rows(), 3);
  ASSERT_EQ(x.cols(), 2);
  EXPECT_EQ(x(0, 0), 2.0);
  EXPECT_TRUE(std::isnan(x(1, 0)));
  EXPECT_EQ(x(2, 1), 6.0);
  RowMatrix y(3, 3);
  y << 10, 30, 50, 11, 31, 51, 12, 32, 52;
  EXPECT_EQ(ds.Y(), y);
  // Y holds f, h and g in this order, so the objective is its column 0 and the constraint its
  // column 2.
  EXPECT_EQ(ds.Y_objectives(), y.col(0));
  EXPECT_EQ(ds.Y_constraints(), y.col(2));
}

TEST(DataSetViews, ParameterValuesAndDesignIds) {
  const auto ds = DataSet({.name = "d",
                           .data = DataArray::matrix(3, 2, {7, 1, -2.9, 2, 3.7, 3}),
                           .column_ids = {0, 4},
                           .registry = study_registry()});
  // Design ids are stored as doubles and read by truncation toward zero: -2.9 gives -2 and 3.7
  // gives 3.
  EXPECT_EQ(ds.design_ids(), (std::vector<std::int64_t>{7, -2, 3}));
  // Asking for id 0 as a parameter gives the truncated ids too, not the stored 3.7.
  EXPECT_EQ(ds.get_parameter_values(0), (std::vector<double>{7, -2, 3}));
  EXPECT_EQ(ds.get_parameter_values(4), (std::vector<double>{1, 2, 3}));
  try {
    ds.get_parameter_values(1);  // in the registry, but not a column here
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Parameter id 1 not found in dataset");
  }
}

TEST(DataSetViews, BoundsPreferTheRegistryAndIgnoreNaN) {
  auto reg = std::make_shared<ParameterRegistry>();
  reg->add_parameter("both", V, {.lower_bound = -1.0, .upper_bound = 1.0});
  reg->add_parameter("from data", V);
  reg->add_parameter("only nan", V);
  reg->add_parameter("one bound", V, {.lower_bound = -100.0});
  reg->add_parameter("eval", E, {.lower_bound = 0.0, .upper_bound = 1.0});
  const auto ds = DataSet({.name = "b",
                           .data = DataArray::matrix(3, 6,
                                                     {1, 5, 3.0, NaN, 8, 0,  //
                                                      2, 6, NaN, NaN, 9, 0,  //
                                                      3, 7, 1.0, NaN, 7, 0}),
                           .column_ids = {0, 1, 2, 3, 4, 5},
                           .registry = reg});
  const auto b = ds.get_parameter_bounds();
  // One entry per variable, in column order. "both" takes -1..1 from the registry although its
  // data runs from 5 to 7. "from data" gets 1..3 with the NaN skipped. "only nan" falls back to
  // 0..1. "one bound" uses its data, 7..9, because a single registry bound is not enough. The
  // evaluation is left out despite its bounds.
  EXPECT_EQ(b.lower, (std::vector<double>{-1.0, 1.0, 0.0, 7.0}));
  EXPECT_EQ(b.upper, (std::vector<double>{1.0, 3.0, 1.0, 9.0}));

  const auto none = DataSet::create_empty("e", reg).get_parameter_bounds();
  EXPECT_TRUE(none.lower.empty() && none.upper.empty());
  auto no_rows = DataSet::create_empty("e", reg);
  // A variable column without rows has no data to take bounds from and gets the same 0..1 as a
  // column of NaN.
  no_rows.add_column(2);
  EXPECT_EQ(no_rows.get_parameter_bounds().lower, std::vector<double>{0.0});
  EXPECT_EQ(no_rows.get_parameter_bounds().upper, std::vector<double>{1.0});
}

TEST(DataSetViews, SummaryCountsRowsWithoutAnyNaN) {
  const auto ds = DataSet({.name = "s",
                           .data = DataArray::matrix(4, 4,
                                                     {1, 1, 1, 1,    //
                                                      2, 1, NaN, 1,  // NaN in an evaluation
                                                      NaN, 1, 1, 1,  // NaN in the id column
                                                      4, 2, 2, 2}),
                           .column_ids = {0, 1, 3, 4},
                           .registry = study_registry()});
  const auto s = ds.summary();
  EXPECT_EQ(s.n_designs, 4u);
  EXPECT_EQ(s.n_variables, 1u);
  EXPECT_EQ(s.n_evaluations, 2u);
  EXPECT_EQ(s.n_objectives, 1u);
  EXPECT_EQ(s.n_constraints, 1u);
  // Rows 1 and 4 are complete. A NaN in the id column makes a row incomplete just as one in an
  // evaluation does, while n_designs still counts all four.
  EXPECT_EQ(s.complete_designs, 2u);
  std::string out;
  JsonWriter w(out);
  s.to_json(w);
  EXPECT_EQ(out, R"({"n_designs":4,"n_variables":1,"n_evaluations":2,"n_objectives":1,)"
                 R"("n_constraints":1,"complete_designs":2,"data_shape":[4,4]})");
}

TEST(DataSetViews, RawBytesAreTheRowMajorMatrix) {
  const auto ds = study_dataset();
  const auto bytes = ds.raw_bytes();
  ASSERT_EQ(bytes.size(), 3u * 7u * sizeof(double));
  double second_row_third;
  // Row 1, column 3 lies 7 + 3 values from the start. Copying the bytes avoids reading a double
  // through a pointer to std::byte.
  std::memcpy(&second_row_third, bytes.data() + (7 + 3) * sizeof(double), sizeof(double));
  EXPECT_EQ(second_row_third, 31.0);
  // Equal addresses show that raw_bytes is a view of the matrix and not a copy, so it must not be
  // used after the dataset is gone.
  EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(ds.raw_data()));
  EXPECT_EQ(ds.data()(1, 3), 31.0);
}

// ---------------------------------------------------------------------------
// Changes.

TEST(DataSetChanges, AddDesignFillsKnownColumnsAndIgnoresOthers) {
  auto reg = study_registry();
  auto ds = DataSet(
      {.name = "d", .data = DataArray::matrix(0, 3, {}), .column_ids = {0, 3, 4}, .registry = reg});
  const Timestamp before = ds.updated_date();
  // Id 99 has no column and is dropped without an error. Id 4 has a column but no value here, so
  // its cell becomes NaN.
  ds.add_design(7, {{3, 1.5}, {99, 2.0}});
  ASSERT_EQ(ds.n_designs(), 1u);
  expect_row(ds, 0, {7, 1.5, NaN});
  // Not strictly greater, because both times may fall on the same clock tick.
  EXPECT_GE(ds.updated_date(), before);

  // The same id twice gives two rows; the map form and out-of-order values.
  ds.add_design(7, std::map<ParameterId, double>{{4, 8.0}, {3, -1.0}, {-5, 1.0}});
  ASSERT_EQ(ds.n_designs(), 2u);
  expect_row(ds, 1, {7, -1.0, 8.0});
  EXPECT_EQ(ds.design_ids(), (std::vector<std::int64_t>{7, 7}));
}

TEST(DataSetChanges, AddDesignKeepsEarlierRowsAcrossGrowth) {
  auto ds = DataSet::create_empty("grow", study_registry());
  ds.add_column(1);
  ds.add_column(3);
  for (int i = 0; i < 1000; ++i) {
    // The values come in the reverse of the column order, so they have to be placed by id and not
    // by position.
    const ParameterValue values[] = {{3, i * 0.5}, {1, double(-i)}};
    ds.add_design(i, values);
  }
  ASSERT_EQ(ds.n_designs(), 1000u);
  // For row 0 the expected -double(r) is -0.0 while 0.0 was stored; the two compare equal.
  for (std::size_t r : {0u, 1u, 511u, 999u}) expect_row(ds, r, {double(r), -double(r), r * 0.5});

  // A copy owns its own matrix.
  DataSet copy = ds;
  copy.add_design(5000, {{1, 1.0}});
  EXPECT_EQ(ds.n_designs(), 1000u);
  EXPECT_EQ(copy.n_designs(), 1001u);
  EXPECT_EQ(row_of(copy, 999), row_of(ds, 999));
  // Checked after the copy has changed, when the two may no longer share storage.
  EXPECT_NE(copy.raw_data(), ds.raw_data());
}

TEST(DataSetChanges, AddDesignWithUnusualColumnIdsFindsTheirColumns) {
  // Ids that construction lets in but a registry never hands out.
  auto ds = DataSet({.name = "odd",
                     .data = DataArray::matrix(0, 4, {}),
                     .column_ids = {0, -3, 1 << 20, 2},
                     .registry = study_registry()});
  // A table indexed directly by id could not take -3 and would need more than a million entries
  // for 1 << 20, so such ids need another way to their column. Id 5 is in the registry but has no
  // column here, and its value is dropped.
  ds.add_design(1, {{2, 2.0}, {1 << 20, 20.0}, {-3, -3.0}, {5, 5.0}});
  expect_row(ds, 0, {1, -3.0, 20.0, 2.0});
}

TEST(DataSetChanges, AddColumn) {
  auto ds = DataSet({.name = "d",
                     .data = DataArray::matrix(2, 2, {1, 10, 2, 20}),
                     .column_ids = {0, 1},
                     .registry = study_registry()});
  const double values[] = {0.5, 0.25};
  ds.add_column(3, values);
  // Without values the new column is filled with NaN for the existing rows.
  ds.add_column(4);
  EXPECT_EQ(ds.column_ids(), (Ids{0, 1, 3, 4}));
  expect_row(ds, 0, {1, 10, 0.5, NaN});
  expect_row(ds, 1, {2, 20, 0.25, NaN});
  // The way from id to column has to follow add_column; with the old mapping the 4.0 would be
  // dropped as unknown.
  ds.add_design(3, {{4, 4.0}});  // the new column is found by id
  expect_row(ds, 2, {3, NaN, NaN, 4.0});
}

TEST(DataSetChanges, FailedAddColumnChangesNothing) {
  auto ds = DataSet({.name = "d",
                     .data = DataArray::matrix(2, 2, {1, 10, 2, 20}),
                     .column_ids = {0, 1},
                     .registry = study_registry()});
  const Timestamp updated = ds.updated_date();
  const double two[] = {1, 2};
  const double three[] = {1, 2, 3};
  // Each case fails for one reason. Id 2 is known to the registry and not yet a column, so only
  // its three values for two rows are wrong. Id 42 shows that add_column does ask the registry,
  // unlike construction.
  const struct {
    ParameterId id;
    std::span<const double> values;
    const char* msg;
  } cases[] = {
      {0, two, "Parameter id 0 already exists in dataset"},
      {1, two, "Parameter id 1 already exists in dataset"},
      {42, two, "Parameter id 42 not found in registry"},
      {2, three, "Values length (3) must match number of designs (2)"},
  };
  for (const auto& c : cases) {
    try {
      ds.add_column(c.id, c.values);
      ADD_FAILURE() << c.msg;
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), c.msg);
    }
  }
  EXPECT_THROW(ds.add_column(42), InvalidArgument);
  // Ids, width, cells and timestamp must all be as before, so every check has to come before the
  // first write.
  EXPECT_EQ(ds.column_ids(), (Ids{0, 1}));
  EXPECT_EQ(ds.n_columns(), 2u);
  expect_row(ds, 1, {2, 20});
  EXPECT_EQ(ds.updated_date(), updated);
}

// ---------------------------------------------------------------------------
// Derivation.

TEST(DataSetFilter, KeepsSelectedRowsAndSharesTheRegistry) {
  const auto source = study_dataset();
  const auto kept = source.filter_designs({true, false, true});
  EXPECT_EQ(kept.name(), "study");
  EXPECT_EQ(kept.column_ids(), source.column_ids());
  // Compares the pointers: the registry is shared, not an equal copy.
  EXPECT_EQ(kept.registry().get(), source.registry().get());
  ASSERT_EQ(kept.n_designs(), 2u);
  EXPECT_EQ(kept.design_ids(), (std::vector<std::int64_t>{1, 3}));
  // Plain equality works because the third source row holds no NaN.
  EXPECT_EQ(row_of(kept, 1), row_of(source, 2));
  EXPECT_EQ(source.n_designs(), 3u);

  // A parameter added later through either dataset's registry shows in both.
  source.registry()->add_parameter("late", E);
  // Five parameters from study_registry and the late one.
  EXPECT_EQ(kept.registry()->size(), 6u);
}

TEST(DataSetFilter, AllFalseAndWrongLengthMasks) {
  const auto source = study_dataset();
  const auto none = source.filter_designs({false, false, false});
  EXPECT_EQ(none.n_designs(), 0u);
  EXPECT_EQ(none.n_columns(), 7u);
  EXPECT_EQ(none.X().rows(), 0);
  // Without rows the variable columns remain, so X is 0 x 2, unlike the 0 x 0 of a dataset that
  // has no variables.
  EXPECT_EQ(none.X().cols(), 2);

  // One mask is too short and one too long for the three rows; neither may be cut or padded.
  for (const auto& mask : {std::vector<bool>{true, true}, std::vector<bool>(4, true)}) {
    try {
      source.filter_designs(mask);
      ADD_FAILURE();
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), "Mask length (" + std::to_string(mask.size()) +
                                           ") must match number of designs (3)");
    }
  }
}

// ---------------------------------------------------------------------------
// Selections: filtered datasets share the matrix and read as their copy.

// Everything a reader sees of a dataset, as one comparable text.
std::string everything_of(const DataSet& ds) {
  // Both styles are needed: the default one writes NaN and infinities as null, and only the
  // canonical one tells them apart.
  std::string out = ds.to_json() + "|" + ds.to_json(JsonStyle::Canonical) + "|";
  // Written out as text, a NaN equals another NaN, which comparing the matrices themselves would
  // not give.
  for (const auto& m : {ds.X(), ds.Y(), ds.Y_objectives(), ds.Y_constraints()})
    for (Eigen::Index i = 0; i < m.size(); ++i) out += std::to_string(m.data()[i]) + ",";
  for (auto id : ds.design_ids()) out += std::to_string(id) + ",";
  // get_parameter_values throws for an id without a column, so this helper only suits datasets
  // that have a column with id 2.
  for (double v : ds.get_parameter_values(2)) out += std::to_string(v) + ",";
  const auto bounds = ds.get_parameter_bounds();
  for (double v : bounds.lower) out += std::to_string(v) + ",";
  for (double v : bounds.upper) out += std::to_string(v) + ",";
  const auto s = ds.summary();
  out += std::to_string(s.complete_designs) + "," + std::to_string(s.n_designs) + "|";
  std::string rows;
  JsonWriter w(rows, JsonStyle::Canonical);
  ds.write_rows(w);
  out += rows + "|";
  // The blocks are joined in the order they arrive, so the text depends on the bytes and not on
  // how they were divided.
  ds.for_each_byte_block([&](std::span<const std::byte> bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  return out;
}

TEST(DataSetSelection, ReadsWritesAndHashesAsItsCopyAtEveryDepth) {
  const auto source = study_dataset();
  // Each mask must be as long as the result of the one before it. In the second case 1, 2, 3 all
  // stay, then 2 and 3 stay, and {true, false} leaves 2.
  const struct {
    const char* name;
    std::vector<std::vector<bool>> masks;  // applied one after the other
    std::vector<double> ids;
  } cases[] = {
      {"one filter", {{true, false, true}}, {1, 3}},
      {"a selection of a selection", {{true, true, true}, {false, true, true}, {true, false}}, {2}},
      {"every row", {{true, true, true}}, {1, 2, 3}},
      {"no row", {{false, false, false}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataSet selected = source;
    for (const auto& mask : c.masks) selected = selected.filter_designs(mask);
    const DataSet copy = selected.materialised();
    EXPECT_FALSE(copy.is_selection());
    EXPECT_NE(copy.storage_id(), source.storage_id());
    EXPECT_EQ(selected.get_parameter_values(0), c.ids);
    // Compared before raw_bytes() is called below, so this does not rely on the values having been
    // made contiguous already.
    EXPECT_EQ(everything_of(selected), everything_of(copy));
    // Made contiguous on demand, the values are the copy's.
    ASSERT_EQ(selected.raw_bytes().size(), copy.raw_bytes().size());
    EXPECT_TRUE(std::ranges::equal(selected.raw_bytes(), copy.raw_bytes()));
    // Rows are kept, never copied, by any depth of filtering.
    if (!c.ids.empty()) {
      // Still the source's storage after raw_bytes() has made the values contiguous. A result
      // without rows is exempt, so nothing is required of its storage.
      EXPECT_EQ(selected.storage_id(), source.storage_id());
    }
  }

  // Rows chosen by position, in any order, from a selection too.
  const DataSet two_three = source.filter_designs({false, true, true});
  // Positions count within the selection, whose rows are designs 2 and 3, so {1, 0, 1} gives 3, 2,
  // 3. A row may be chosen more than once.
  const DataSet chosen = two_three.select_rows({1, 0, 1});
  EXPECT_EQ(chosen.get_parameter_values(0), (std::vector<double>{3, 2, 3}));
  EXPECT_EQ(chosen.storage_id(), source.storage_id());
  EXPECT_EQ(everything_of(chosen), everything_of(chosen.materialised()));
  try {
    // Position 2 exists in the source but not among the two selected rows, and the limit is that
    // of the selection.
    two_three.select_rows({0, 2});
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Row 2 is not below the number of designs (2)");
  }
}

TEST(DataSetSelection, AChangeGivesTheChangedDatasetAMatrixOfItsOwn) {
  const auto source = study_dataset();
  // Has to happen before the text below is taken, because the JSON form includes the whole
  // registry and would differ afterwards.
  source.registry()->add_parameter("extra", E);  // id 6, for add_column
  const std::string before = everything_of(source);

  // A selection changed: it copies its rows first; the source stays.
  DataSet grown = source.filter_designs({false, true, true});
  ASSERT_TRUE(grown.is_selection());
  grown.add_design(7, {{3, 1.5}});
  EXPECT_FALSE(grown.is_selection());
  EXPECT_NE(grown.storage_id(), source.storage_id());
  EXPECT_EQ(grown.get_parameter_values(0), (std::vector<double>{2, 3, 7}));
  DataSet widened = source.filter_designs({true, false, true});
  // One value per selected row, so two and not the source's three.
  widened.add_column(6, std::vector<double>{0.5, 0.25});
  EXPECT_EQ(widened.get_parameter_values(6), (std::vector<double>{0.5, 0.25}));
  // The second selected row is the source's third, with the new value at its end.
  expect_row(widened, 1, {3, 12, 1.0, 32, 6, 52, 99, 0.25});
  EXPECT_EQ(everything_of(source), before);

  // The shared source changed: it copies its matrix first; the selection stays.
  DataSet owner = study_dataset();
  // Each study_dataset() call makes its own registry, so "extra" has to be added again, and again
  // before the text is taken.
  owner.registry()->add_parameter("extra", E);
  const DataSet kept = owner.filter_designs({true, false, true});
  const std::string kept_before = everything_of(kept);
  // This call has to separate the owner from the selection; add_column then works on the owner's
  // own matrix.
  owner.add_design(4, {{1, 4.0}});
  owner.add_column(6);
  EXPECT_EQ(everything_of(kept), kept_before);
  EXPECT_NE(owner.storage_id(), kept.storage_id());
  EXPECT_EQ(owner.n_designs(), 4u);
}

// ---------------------------------------------------------------------------
// Dictionary form.

TEST(DataSetJson, DictionaryForm) {
  auto reg = std::make_shared<ParameterRegistry>();
  reg->add_parameter("x", V, {.lower_bound = 1e-05, .upper_bound = 1e16, .unit = "m"});
  reg->add_parameter("f", E, {.is_objective = true, .viruvi_dbid = 3});
  // No column uses this parameter, yet it appears in the output: the registry is written whole,
  // not just the part the columns refer to.
  reg->add_parameter("unused", E, {.is_constraint = true});
  Timestamp created, updated;
  ASSERT_TRUE(parse_timestamp("2024-05-01T14:03:22.153001", created));
  ASSERT_TRUE(parse_timestamp("2024-05-01T14:03:22", updated));
  const DataSet ds({.name = "d \"1\"",
                    .created_date = created,
                    .updated_date = updated,
                    .data = DataArray::matrix(2, 3,
                                              {1, 0.5, NaN,  //
                                               2, -std::numeric_limits<double>::infinity(), 2}),
                    .column_ids = {0, 1, 2},
                    .registry = reg});
  // In the default style the NaN and the -infinity both become null, since JSON has no number for
  // them. Whole numbers in data keep their .0 while the ids are plain integers. A timestamp
  // without a fraction is written without one. The unit and viruvi_dbid set above do not appear.
  EXPECT_EQ(ds.to_json(),
            R"({"type":"DataSet","name":"d \"1\"","description":null,)"
            R"("created_date":"2024-05-01T14:03:22.153001","updated_date":"2024-05-01T14:03:22",)"
            R"("n_designs":2,"n_columns":3,"column_ids":[0,1,2],)"
            R"("data":[[1.0,0.5,null],[2.0,null,2.0]],)"
            R"("registry":{"parameters":[)"
            R"({"id":1,"name":"x","type":"design_variable","lower_bound":1e-05,)"
            R"("upper_bound":1e+16,"is_objective":false,"is_constraint":false},)"
            R"({"id":2,"name":"f","type":"evaluation","lower_bound":null,"upper_bound":null,)"
            R"("is_objective":true,"is_constraint":false},)"
            R"({"id":3,"name":"unused","type":"evaluation","lower_bound":null,)"
            R"("upper_bound":null,"is_objective":false,"is_constraint":true}]}})");

  // The canonical form keeps NaN and infinities as such, with spaced separators.
  const std::string canonical = ds.to_json(JsonStyle::Canonical);
  EXPECT_NE(canonical.find(R"("data": [[1.0, 0.5, NaN], [2.0, -Infinity, 2.0]], )"),
            std::string::npos)
      << canonical;
}

TEST(DataSetJson, EmptyDatasetAndEmbeddingInALargerDocument) {
  const auto ds = DataSet::create_empty("e", std::make_shared<ParameterRegistry>(), "desc");
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  // The dataset becomes one element of an array that the caller opened, so it must leave the
  // writer ready for the next element.
  ds.to_json(w);
  w.integer(1);
  w.end_array();
  EXPECT_NE(out.find(R"("description":"desc")"), std::string::npos);
  EXPECT_NE(out.find(R"("column_ids":[0],"data":[],"registry":{"parameters":[]}})"),
            std::string::npos)
      << out;
  // The ending closes the parameter list, the registry and the dataset, then comes the comma
  // before 1 and the end of the outer array.
  EXPECT_EQ(out.substr(out.size() - 6), "]}},1]");
}

TEST(DataSetJson, LargeOutputMatchesTheWriterCellByCell) {
  // Many rows push the direct cell writer through several buffer growths.
  auto reg = std::make_shared<ParameterRegistry>();
  reg->add_parameter("a", V);
  reg->add_parameter("b", E);
  auto ds = DataSet({.name = "big",
                     .data = DataArray::matrix(0, 3, {}),
                     .column_ids = {0, 1, 2},
                     .registry = reg});
  // Dividing by 7 gives mostly long fractions, every third row has NaN in the last column, and the
  // others reach about 5e23, so cells of very different length follow one another.
  for (int i = 0; i < 5000; ++i) ds.add_design(i, {{1, i / 7.0}, {2, i % 3 ? 1e20 * i : NaN}});
  std::string expected;
  JsonWriter w(expected);
  w.begin_array();
  for (std::size_t r = 0; r < ds.n_designs(); ++r) {
    w.begin_array();
    // The expected text is built with JsonWriter::number for every cell, which ties the faster
    // path to the same spelling of numbers and null.
    for (std::size_t c = 0; c < ds.n_columns(); ++c) w.number(ds.value(r, c));
    w.end_array();
  }
  w.end_array();
  const std::string text = ds.to_json();
  // Including the key before and the key after makes the whole array match, so extra or lost rows
  // at the end cannot go unnoticed.
  EXPECT_NE(text.find(R"("data":)" + expected + R"(,"registry")"), std::string::npos);
}

}  // namespace
}  // namespace vz
