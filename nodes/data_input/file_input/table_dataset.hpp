#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "csv_table.hpp"
#include "vurozivoze/models/dataset.hpp"

namespace vz::file_input {

// Bounds of one design variable, instead of those the data spans.
struct ColumnBounds {
  std::string name;
  double lower = 0.0;
  double upper = 1.0;

  static constexpr std::string_view record_name = "ColumnBounds";
  static auto record_fields() {
    return std::tuple{
        required_field(&ColumnBounds::name, "name", "Column name of the design variable"),
        required_field(&ColumnBounds::lower, "lower", "Lower bound"),
        required_field(&ColumnBounds::upper, "upper", "Upper bound")};
  }
};

// What each column of a table is.
struct ColumnRoles {
  std::optional<std::string> id_column;
  std::vector<std::string> design_variables;  // empty: every column given no other role
  std::vector<std::string> objectives;
  std::vector<std::string> constraints;
  std::vector<std::string> evaluations;
  std::vector<ColumnBounds> bounds;
};

// How the table's columns were used, for the output's metadata.
struct TableUse {
  std::optional<std::string> id_column;  // absent: ids numbered from 1
  std::vector<std::string> ignored_columns;
};

// The dataset of a table: the design ids from the id column (or numbered
// from 1), then the chosen columns in the file's order, each a parameter of
// a new registry with its role; design variables get the configured bounds
// or those their values span. Throws InvalidArgument naming the column or
// line at fault. The table's values become the dataset's when its first
// column holds the ids and every other column is kept (an unknown or twice-given name, an id that
// is not a whole number or appears twice, bounds the wrong way round).
std::shared_ptr<const DataSet> table_to_dataset(CsvTable&& table, const ColumnRoles& roles,
                                                const std::string& name, TableUse& use);

}  // namespace vz::file_input
