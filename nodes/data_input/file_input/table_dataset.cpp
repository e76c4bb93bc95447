/*
 * Turns a parsed CSV table into a DataSet with its parameter registry. Columns first get their
 * roles: the id column, then those the caller names, then, if no design variables were named, the
 * rest as design variables. The settled roles decide which parameters are registered, with bounds
 * given or measured, and which columns are kept. Last, the values are laid out with the design ids
 * in column 0, by taking over the table's buffer or by copying. Ids and bounds must be read before
 * that buffer is taken.
 */
#include "table_dataset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "common/excerpt.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/text.hpp"

namespace vz::file_input {
namespace {

// None means "no role yet" while roles are being given out, and "ignored" once they are settled.
enum class Role { None, Id, Variable, Objective, Constraint, Evaluation };

// Gives the setting a role comes from, so that a message points at what to change.
const char* role_word(Role r) {
  switch (r) {
    case Role::Id:
      return "id_column";
    case Role::Variable:
      return "design_variables";
    case Role::Objective:
      return "objectives";
    case Role::Constraint:
      return "constraints";
    case Role::Evaluation:
      return "evaluations";
    case Role::None:
      break;
  }
  return "none";
}

// "id", "design_id", "Design ID", "dbid", "run_id": names a first column
// holding the design ids usually has.
bool looks_like_id(const std::string& name) {
  std::string n = to_lower(name);
  // "Design ID" becomes "design_id" and matches by its ending; "grid" does not match, as the
  // underscore is required.
  std::replace(n.begin(), n.end(), ' ', '_');
  return n == "id" || n == "design" || n == "designid" || n == "dbid" || n.ends_with("_id");
}

// The first few column names, for a message about a name not found.
std::string column_list(const std::vector<std::string>& names) {
  constexpr std::size_t kListed = 20;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kListed; ++i)
    out += (out.empty() ? "" : ", ") + nodes::quoted_excerpt(names[i]);
  if (names.size() > kListed) out += " and " + std::to_string(names.size() - kListed) + " more";
  return out;
}

// Keeps one role per column and finds columns by name through a hash map, so a wide table is not
// scanned for each name. It holds a reference to the table, which must outlive it.
class RoleTable {
 public:
  explicit RoleTable(const CsvTable& table)
      : table_(table), roles_(table.names.size(), Role::None) {
    index_.reserve(table.names.size());
    for (std::size_t i = 0; i < table.names.size(); ++i) index_.try_emplace(table.names[i], i);
  }

  void assign(const std::string& name, Role role) {
    const std::size_t column = find(name, role);
    // This also refuses a column listed twice under one role, and one already taken as the id
    // column.
    if (roles_[column] != Role::None)
      throw InvalidArgument("The column " + nodes::quoted_excerpt(name) + " is given two roles: " +
                            role_word(roles_[column]) + " and " + role_word(role));
    roles_[column] = role;
  }
  // The role serves only the message; the lookup does not depend on it.
  std::size_t find(const std::string& name, Role role) const {
    if (const auto found = index_.find(name); found != index_.end()) return found->second;
    throw InvalidArgument("The column " + nodes::quoted_excerpt(name) + " named in " +
                          role_word(role) + " is not in the file; its columns are " +
                          column_list(table_.names));
  }
  // Sets a role without the check in assign; used for the id column and for the columns left over.
  Role& operator[](std::size_t column) { return roles_[column]; }
  const std::vector<Role>& roles() const { return roles_; }

 private:
  const CsvTable& table_;
  std::vector<Role> roles_;
  std::unordered_map<std::string, std::size_t> index_;  // column by name
};

std::vector<double> design_ids(const CsvTable& table, std::optional<std::size_t> id_column) {
  const std::size_t width = table.names.size();
  std::vector<double> ids(table.n_rows);
  if (!id_column) {
    for (std::size_t r = 0; r < table.n_rows; ++r) ids[r] = static_cast<double>(r + 1);
    return ids;
  }
  // Row by id, so that a repeat can name the line of the first use.
  std::unordered_map<std::int64_t, std::size_t> seen;
  seen.reserve(table.n_rows);
  const std::string& name = table.names[*id_column];
  for (std::size_t r = 0; r < table.n_rows; ++r) {
    const double id = table.values[r * width + *id_column];
    const std::string where = "Line " + std::to_string(table.row_lines[r]);
    // Missing cells are NaN and fail isfinite. The limit of 9.0e15 lies below 2^53 (about
    // 9.007e15), up to which a double holds every whole number exactly, and keeps the cast below
    // in range. So 12 passes and 12.5 does not.
    if (!std::isfinite(id) || id != std::trunc(id) || std::fabs(id) > 9.0e15)
      throw InvalidArgument(where + ": the design id in " + nodes::quoted_excerpt(name) +
                            " must be a whole number" + (std::isnan(id) ? " and is missing" : ""));
    const auto [at, fresh] = seen.emplace(static_cast<std::int64_t>(id), r);
    if (!fresh)
      throw InvalidArgument(where + ": the design id " +
                            std::to_string(static_cast<std::int64_t>(id)) + " in " +
                            nodes::quoted_excerpt(name) + " already appears on line " +
                            std::to_string(table.row_lines[at->second]));
    ids[r] = id;
  }
  return ids;
}

}  // namespace

std::shared_ptr<const DataSet> table_to_dataset(CsvTable&& table, const ColumnRoles& roles,
                                                const std::string& name, TableUse& use) {
  RoleTable columns(table);
  std::optional<std::size_t> id_column;
  // An empty name counts as unset. A name that is given must exist in the file; the guess from the
  // first column is made only without one.
  if (roles.id_column && !roles.id_column->empty()) {
    id_column = columns.find(*roles.id_column, Role::Id);
  } else if (!table.names.empty() && looks_like_id(table.names[0])) {
    id_column = 0;
  }
  // Marked before the lists are gone through, so that naming the id column in one of them is a
  // conflict.
  if (id_column) columns[*id_column] = Role::Id;
  for (const auto& n : roles.objectives) columns.assign(n, Role::Objective);
  for (const auto& n : roles.constraints) columns.assign(n, Role::Constraint);
  for (const auto& n : roles.evaluations) columns.assign(n, Role::Evaluation);
  for (const auto& n : roles.design_variables) columns.assign(n, Role::Variable);
  if (roles.design_variables.empty())
    for (std::size_t c = 0; c < table.names.size(); ++c)
      if (columns[c] == Role::None) columns[c] = Role::Variable;

  // The bounds given, by column.
  std::unordered_map<std::size_t, const ColumnBounds*> given;
  for (const auto& b : roles.bounds) {
    const std::size_t c = columns.find(b.name, Role::Variable);
    // Tested once all roles are settled, since a column may be a design variable only by default.
    if (columns[c] != Role::Variable)
      throw InvalidArgument("Bounds are given for " + nodes::quoted_excerpt(b.name) +
                            ", which is not a design variable");
    // The negated comparison also refuses a NaN bound; equal bounds pass.
    if (!(b.lower <= b.upper))
      throw InvalidArgument("The bounds of " + nodes::quoted_excerpt(b.name) +
                            " are the wrong way round: lower " + std::to_string(b.lower) +
                            " is above upper " + std::to_string(b.upper));
    given[c] = &b;
  }

  const std::size_t width = table.names.size();
  auto registry = std::make_shared<ParameterRegistry>();
  std::vector<ParameterId> column_ids{0};
  std::vector<std::size_t> kept;
  use.ignored_columns.clear();
  for (std::size_t c = 0; c < width; ++c) {
    const Role role = columns.roles()[c];
    if (role == Role::Id) continue;
    if (role == Role::None) {
      use.ignored_columns.push_back(table.names[c]);
      continue;
    }
    ParameterOptions options;
    ParameterType type = ParameterType::EVALUATION;
    if (role == Role::Variable) {
      type = ParameterType::DESIGN_VARIABLE;
      if (const auto b = given.find(c); b != given.end()) {
        options.lower_bound = b->second->lower;
        options.upper_bound = b->second->upper;
      } else {
        // Starts as an empty interval: the cells 3, NaN, 1 give 1 to 3, while a column without
        // values leaves lo above hi and gets no bounds.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::size_t r = 0; r < table.n_rows; ++r) {
          const double v = table.values[r * width + c];
          if (std::isnan(v)) continue;
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
        if (lo <= hi) {
          options.lower_bound = lo;
          options.upper_bound = hi;
        }
      }
    }
    // Objectives and constraints are both of type EVALUATION and are told apart by these flags.
    options.is_objective = role == Role::Objective;
    options.is_constraint = role == Role::Constraint;
    column_ids.push_back(registry->add_parameter(table.names[c], type, options));
    kept.push_back(c);
  }
  use.id_column = id_column ? std::optional(table.names[*id_column]) : std::nullopt;

  // Must run before the swap below, as it reads table.values. It is needed even where its result
  // goes unused, because it checks the id column.
  const std::vector<double> ids = design_ids(table, id_column);
  const std::size_t out_width = kept.size() + 1;
  ValueBuffer values;
  // With the ids first and nothing ignored, the layout already fits: of 5 columns 4 are kept, and
  // 4 + 1 is 5. Without an id column the comparison with 0 is false, and the copy adds the
  // numbered ids.
  if (id_column == 0 && out_width == width) {
    values.swap(table.values);  // already the dataset's layout
  } else {
    values.reserve(table.n_rows * out_width);
    double* out = values.append(table.n_rows * out_width, 0.0);
    for (std::size_t r = 0; r < table.n_rows; ++r) {
      const double* row = table.values.data() + r * width;
      *out++ = ids[r];
      // The kept columns were listed in the same loop as column_ids, so cells and ids line up.
      for (std::size_t c : kept) *out++ = row[c];
    }
  }
  return std::make_shared<const DataSet>(
      DataSetInit{
          .name = name, .column_ids = std::move(column_ids), .registry = std::move(registry)},
      std::move(values), table.n_rows, out_width);
}

}  // namespace vz::file_input
