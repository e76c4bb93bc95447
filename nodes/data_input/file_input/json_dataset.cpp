/*
 * Turns JSON text into an immutable DataSet in two stages: the text is parsed and bound to plain
 * structs that mirror its keys, then read_json_dataset checks and converts them. The parameter ids
 * in the text only link columns to registry entries; the registry gives out its own, and a map
 * from old to new carries the columns across. The cells are then copied row by row into one
 * row-major buffer. Everything is built in locals, so a fault leaves nothing half-made.
 */
#include "json_dataset.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/record.hpp"

namespace vz::file_input {
namespace {

// One registry entry as the text spells it. A bound left out stays unset, and both flags default
// to false.
struct ParameterDocument {
  std::int64_t id = 0;
  std::string name;
  ParameterType type = ParameterType::DESIGN_VARIABLE;
  std::optional<double> lower_bound;
  std::optional<double> upper_bound;
  bool is_objective = false;
  bool is_constraint = false;

  static constexpr std::string_view record_name = "ParameterDocument";
  static auto record_fields() {
    return std::tuple{required_field(&ParameterDocument::id, "id"),
                      required_field(&ParameterDocument::name, "name"),
                      required_field(&ParameterDocument::type, "type"),
                      field(&ParameterDocument::lower_bound, "lower_bound"),
                      field(&ParameterDocument::upper_bound, "upper_bound"),
                      field(&ParameterDocument::is_objective, "is_objective"),
                      field(&ParameterDocument::is_constraint, "is_constraint")};
  }
};

struct RegistryDocument {
  std::vector<ParameterDocument> parameters;
  static constexpr std::string_view record_name = "RegistryDocument";
  static auto record_fields() {
    return std::tuple{required_field(&RegistryDocument::parameters, "parameters")};
  }
};

// Cells are optional doubles so that null can be told from a number. Binding does not compare row
// lengths; read_json_dataset does.
struct DataSetDocument {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<std::int64_t> column_ids;
  std::vector<std::vector<std::optional<double>>> data;
  RegistryDocument registry;

  static constexpr std::string_view record_name = "DataSetDocument";
  static auto record_fields() {
    return std::tuple{field(&DataSetDocument::name, "name"),
                      field(&DataSetDocument::description, "description"),
                      required_field(&DataSetDocument::column_ids, "column_ids"),
                      required_field(&DataSetDocument::data, "data"),
                      required_field(&DataSetDocument::registry, "registry")};
  }
};

}  // namespace

std::shared_ptr<const DataSet> read_json_dataset(std::string_view text,
                                                 const std::string& fallback_name) {
  const auto doc = record_from_json<DataSetDocument>(parse_json(text));
  if (doc.column_ids.empty() || doc.column_ids[0] != 0)
    throw InvalidArgument("column_ids must start with 0, the design-id column");

  auto registry = std::make_shared<ParameterRegistry>();
  // From the id in the text to the id the registry gave. With parameters 7 and 9, column_ids of
  // [0, 9, 7] become 0, the new id of 9, then the new id of 7.
  std::unordered_map<std::int64_t, ParameterId> new_id;
  for (const auto& p : doc.registry.parameters) {
    const auto id = registry->add_parameter(p.name, p.type,
                                            {.lower_bound = p.lower_bound,
                                             .upper_bound = p.upper_bound,
                                             .is_objective = p.is_objective,
                                             .is_constraint = p.is_constraint});
    // A repeated id would leave it open which parameter a column means.
    if (!new_id.emplace(p.id, id).second)
      throw InvalidArgument("The registry lists the parameter id " + std::to_string(p.id) +
                            " twice");
  }
  std::vector<ParameterId> column_ids{0};
  // Entry 0 was checked above and is already in place, so the lookup begins at 1.
  for (std::size_t c = 1; c < doc.column_ids.size(); ++c) {
    const auto found = new_id.find(doc.column_ids[c]);
    if (found == new_id.end())
      throw InvalidArgument("Column " + std::to_string(c) + " has the id " +
                            std::to_string(doc.column_ids[c]) +
                            ", which the registry does not list");
    column_ids.push_back(found->second);
  }

  const std::size_t width = column_ids.size();
  ValueBuffer values;
  values.reserve(doc.data.size() * width);
  for (std::size_t r = 0; r < doc.data.size(); ++r) {
    const auto& row = doc.data[r];
    // Checked before the row is copied: the buffer has no row marks, so one short row would shift
    // every later cell.
    if (row.size() != width)
      throw InvalidArgument("Row " + std::to_string(r) + " of data has " +
                            std::to_string(row.size()) + " values but there are " +
                            std::to_string(width) + " columns");
    for (const auto& v : row)
      *values.append(1, 0.0) = v ? *v : std::numeric_limits<double>::quiet_NaN();
  }
  // A name in the text wins over fallback_name. The width is passed beside the row count, so data
  // without rows still keeps its columns.
  return std::make_shared<const DataSet>(DataSetInit{.name = doc.name.value_or(fallback_name),
                                                     .description = doc.description,
                                                     .column_ids = std::move(column_ids),
                                                     .registry = std::move(registry)},
                                         std::move(values), doc.data.size(), width);
}

}  // namespace vz::file_input
