#include "integrations/viruvi_bridge.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vurozivoze/core/errors.hpp"

namespace vz {
namespace {

std::unordered_set<std::string_view> constraint_names(const DesignsOfRun& pool) {
  std::unordered_set<std::string_view> names;
  for (const auto& c : pool.constraints) names.insert(c.name);
  return names;
}

// Positions in the pool's evaluation list of the plain evaluations.
std::vector<std::size_t> plain_evaluation_positions(const DesignsOfRun& pool) {
  const auto constraints = constraint_names(pool);
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < pool.evaluations.size(); ++i)
    if (!constraints.contains(pool.evaluations[i].name)) positions.push_back(i);
  return positions;
}

// What a pool becomes as a dataset, short of its rows: the registry, the
// column ids and the row width, with every design checked to fit.
struct Layout {
  std::vector<std::size_t> plain;  // positions of the plain evaluations
  std::shared_ptr<ParameterRegistry> registry;
  std::vector<ParameterId> column_ids;
  std::size_t width = 0;
};

Layout plan(const DesignsOfRun& pool) {
  Layout layout;
  layout.plain = plain_evaluation_positions(pool);
  const std::vector<std::size_t>& plain = layout.plain;

  auto registry = std::make_shared<ParameterRegistry>();
  for (const auto& v : pool.design_variables)
    registry->add_parameter(v.name, ParameterType::DESIGN_VARIABLE,
                            {.lower_bound = v.lower_bound.to_double(),
                             .upper_bound = v.upper_bound.to_double(),
                             .description = "Design variable from Viruvi: " + v.name,
                             .viruvi_dbid = v.dbid.integral_part()});
  for (std::size_t i : plain) {
    const Evaluation& e = pool.evaluations[i];
    registry->add_parameter(e.name, ParameterType::EVALUATION,
                            {.description = "Evaluation from Viruvi: " + e.name,
                             .is_objective = e.objective.is_nonzero(),
                             .viruvi_dbid = e.dbid.integral_part()});
  }
  for (const auto& c : pool.constraints)
    registry->add_parameter(c.name, ParameterType::EVALUATION,
                            {.description = "Constraint from Viruvi: " + c.name,
                             .is_constraint = true,
                             .viruvi_dbid = c.dbid.integral_part()});

  // Walking in id order, a repeated name ends with the id of its last
  // parameter; the repeated column ids this gives are for the dataset's own
  // validation to refuse.
  std::unordered_map<std::string_view, ParameterId> id_by_name;
  for (const auto& entry : registry->parameters()) id_by_name[entry.parameter.name] = entry.id;
  std::vector<ParameterId>& column_ids = layout.column_ids;
  column_ids = {0};
  column_ids.reserve(1 + pool.design_variables.size() + plain.size() + pool.constraints.size());
  for (const auto& v : pool.design_variables) column_ids.push_back(id_by_name.at(v.name));
  for (std::size_t i : plain) column_ids.push_back(id_by_name.at(pool.evaluations[i].name));
  for (const auto& c : pool.constraints) column_ids.push_back(id_by_name.at(c.name));
  layout.registry = std::move(registry);

  // Every design is checked before anything is built: a failure leaves no
  // partial dataset behind.
  std::size_t& width = layout.width;
  width = column_ids.size();
  if (!pool.designs.empty()) {
    const Design& first = pool.designs.front();
    width = 1 + first.design_variables.size() + plain.size() + first.constraints.size();
  }
  const std::size_t n_evaluations = pool.evaluations.size();
  for (std::size_t r = 0; r < pool.designs.size(); ++r) {
    const Design& d = pool.designs[r];
    const std::size_t row_width =
        1 + d.design_variables.size() + plain.size() + d.constraints.size();
    if (row_width != width)
      throw InvalidArgument("Design " + std::to_string(r) + " gives a row of " +
                            std::to_string(row_width) + " values where the first design gives " +
                            std::to_string(width));
    if (d.evaluations.size() < n_evaluations)
      throw InvalidArgument(
          "Design " + std::to_string(r) + " has " + std::to_string(d.evaluations.size()) +
          " evaluation values, the pool has " + std::to_string(n_evaluations) + " evaluations");
  }
  return layout;
}

}  // namespace

void check_viruvi_to_dataset(const DesignsOfRun& pool) {
  Layout layout = plan(pool);
  // The dataset's own checks of its columns, on a dataset without rows.
  DataSet(DataSetInit{.column_ids = std::move(layout.column_ids),
                      .registry = std::move(layout.registry)},
          ValueBuffer{}, 0, layout.width);
}

DataSet viruvi_to_dataset(const DesignsOfRun& pool, std::string dataset_name,
                          std::optional<std::string> description) {
  Layout layout = plan(pool);
  const std::vector<std::size_t>& plain = layout.plain;
  const std::size_t width = layout.width;
  const std::size_t n_evaluations = pool.evaluations.size();

  // The rows are written once, straight into the dataset's own storage,
  // allocated to its final size: no growth, no second copy of the matrix
  // (the construction from a DataArray would copy it), no per-cell lookup of
  // the column. Column 0 takes the design id as it came, a fraction included.
  const bool all_plain = plain.size() == n_evaluations;
  const std::size_t rows = pool.designs.size();
  ValueBuffer values;
  values.reserve(rows * width);
  for (const Design& d : pool.designs) {
    double* cell = values.append(width, 0.0);
    *cell++ = d.dbid.to_double();
    const auto vars = d.design_variables.doubles();
    cell = std::copy(vars.begin(), vars.end(), cell);
    const double* ev = d.evaluations.doubles().data();
    if (all_plain) {
      cell = std::copy(ev, ev + n_evaluations, cell);
    } else {
      for (std::size_t i : plain) *cell++ = ev[i];
    }
    for (const auto& c : d.constraints) *cell++ = c.monitor.to_double();
  }
  return DataSet(DataSetInit{.name = std::move(dataset_name),
                             .description = std::move(description),
                             .column_ids = std::move(layout.column_ids),
                             .registry = std::move(layout.registry)},
                 std::move(values), rows, width);
}

std::vector<std::pair<std::string, ParameterMapping>> get_parameter_mapping(
    const DesignsOfRun& pool) {
  std::vector<std::pair<std::string, ParameterMapping>> mapping;
  std::unordered_map<std::string, std::size_t> slot;  // name -> position in `mapping`
  auto put = [&](const std::string& name, std::string kind, std::size_t index) {
    auto [it, fresh] = slot.try_emplace(name, mapping.size());
    if (fresh)
      mapping.emplace_back(name, ParameterMapping{std::move(kind), index});
    else
      mapping[it->second].second = ParameterMapping{std::move(kind), index};
  };
  for (std::size_t i = 0; i < pool.design_variables.size(); ++i)
    put(pool.design_variables[i].name, "design_variable", i);
  std::size_t objectives = 0, others = 0;
  for (std::size_t i : plain_evaluation_positions(pool)) {
    const Evaluation& e = pool.evaluations[i];
    if (e.objective.is_nonzero())
      put(e.name, "objective", objectives++);
    else
      put(e.name, "evaluation", others++);
  }
  for (std::size_t i = 0; i < pool.constraints.size(); ++i)
    put(pool.constraints[i].name, "equality_constraint", i);
  return mapping;
}

bool validate_viruvi_response(const DesignsOfRun& pool) noexcept {
  for (const auto& d : pool.designs) {
    if (d.design_variables.size() != pool.design_variables.size() ||
        d.evaluations.size() != pool.evaluations.size() ||
        d.constraints.size() != pool.constraints.size())
      return false;
  }
  return true;
}

DesignsOfRun dataset_to_viruvi_response(const DataSet& dataset) {
  DesignsOfRun pool;
  const ParameterRegistry& registry = *dataset.registry();
  const auto& column_ids = dataset.column_ids();
  // Column index of each constraint definition, in definition order.
  std::vector<std::size_t> constraint_columns;
  for (std::size_t col = 1; col < column_ids.size(); ++col) {
    const ParameterId id = column_ids[col];
    const Parameter* p = registry.get_parameter(id);
    if (!p) continue;
    if (p->type == ParameterType::DESIGN_VARIABLE) {
      pool.design_variables.push_back(DesignVariable{true, WireNumber(id),
                                                     p->lower_bound.value_or(0.0), p->name,
                                                     p->upper_bound.value_or(1.0)});
    } else {
      pool.evaluations.push_back(
          Evaluation{WireNumber(id), p->name, WireNumber(p->is_objective ? 1 : 0)});
      if (p->is_constraint) {
        pool.constraints.push_back(Constraint{"<=", true, WireNumber(id), p->name});
        constraint_columns.push_back(col);
      }
    }
  }

  const std::size_t n_vars = pool.design_variables.size();
  const std::size_t n_evals = pool.evaluations.size();
  const std::size_t n_cols = dataset.n_columns();
  pool.designs.reserve(dataset.n_designs());
  for (std::size_t row = 0; row < dataset.n_designs(); ++row) {
    const double* cells = dataset.row(row);
    const std::int64_t design_id = WireNumber(cells[0]).integral_part();
    Design d;
    // Values after the design id, by position: first the design variables,
    // then the evaluations (a row shorter than that gives shorter lists).
    const std::size_t rest = n_cols - 1;
    const std::size_t vars_end = std::min(n_vars, rest);
    const std::size_t evals_end = std::min(n_vars + n_evals, rest);
    d.design_variables.reserve(vars_end);
    for (std::size_t i = 0; i < vars_end; ++i) d.design_variables.push_fraction(cells[1 + i]);
    d.evaluations.reserve(evals_end - vars_end);
    for (std::size_t i = vars_end; i < evals_end; ++i) d.evaluations.push_fraction(cells[1 + i]);
    // Each constraint's monitor is the value in that constraint's own column,
    // found by its column id, not by position among the evaluations: columns
    // without a parameter or a different column order cannot then hand a
    // constraint another parameter's value.
    for (std::size_t col : constraint_columns) {
      const double monitor = cells[col];
      d.constraints.push_back(ConstraintValue{WireNumber(1.0), WireNumber(monitor),
                                              monitor <= 1.0 ? "satisfied" : "violated"});
    }
    d.dbid = WireNumber(design_id);
    d.name = "Design_" + std::to_string(design_id);
    d.runid = WireNumber(1);
    d.state = "completed";
    pool.designs.push_back(std::move(d));
  }
  return pool;
}

}  // namespace vz
