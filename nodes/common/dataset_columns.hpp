#pragma once

// Finding a dataset's columns by parameter name, the way node configurations
// name them, with messages that say which name failed and what there is.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/models/dataset.hpp"

namespace vz::nodes {

// The display name of column `col`: its parameter's name, "design_id" for
// column 0, "#<id>" for an id the registry does not know.
inline std::string column_name(const DataSet& data, std::size_t col) {
  const ParameterId id = data.column_ids()[col];
  if (id == 0) return "design_id";
  if (const Parameter* p = data.registry()->get_parameter(id)) return p->name;
  return "#" + std::to_string(id);
}

// "x, y, f": the names of the parameter columns, for messages.
inline std::string column_list(const DataSet& data) {
  std::string out;
  for (std::size_t col = 1; col < data.n_columns(); ++col) {
    if (!out.empty()) out += ", ";
    out += column_name(data, col);
  }
  return out.empty() ? "(none)" : out;
}

// The column of the parameter named `name`. `field` is the configuration
// field that named it. Throws InvalidArgument when no column or more than one
// column bears the name.
inline std::size_t find_column(const DataSet& data, std::string_view name, std::string_view field) {
  std::size_t found = 0;
  for (std::size_t col = 1; col < data.n_columns(); ++col) {
    const Parameter* p = data.registry()->get_parameter(data.column_ids()[col]);
    if (p == nullptr || p->name != name) continue;
    if (found != 0)
      throw InvalidArgument("Parameter '" + std::string(name) + "' named in '" +
                            std::string(field) + "' is ambiguous: dataset '" + data.name() +
                            "' has columns " + std::to_string(found) + " and " +
                            std::to_string(col) + " of that name");
    found = col;
  }
  if (found == 0)
    throw InvalidArgument("Parameter '" + std::string(name) + "' named in '" + std::string(field) +
                          "' is not a column of dataset '" + data.name() +
                          "'; its columns are: " + column_list(data));
  return found;
}

inline std::vector<std::size_t> find_columns(const DataSet& data,
                                             const std::vector<std::string>& names,
                                             std::string_view field) {
  std::vector<std::size_t> columns;
  columns.reserve(names.size());
  for (const auto& name : names) columns.push_back(find_column(data, name, field));
  return columns;
}

// Every design-variable and evaluation column, in column order: the default
// choice of nodes that work on "the data" of a dataset.
inline std::vector<std::size_t> variable_and_evaluation_columns(const DataSet& data) {
  std::vector<std::size_t> columns;
  for (std::size_t col = 1; col < data.n_columns(); ++col)
    if (data.registry()->get_parameter(data.column_ids()[col]) != nullptr) columns.push_back(col);
  return columns;
}

}  // namespace vz::nodes
