/*
 * Works out how several datasets fit into one table, then fills that table. join_layout comes
 * first: it merges the registries by parameter name and gives each input column a target column;
 * stack_rows or join_columns then places the values by those targets. They must get the same
 * inputs in the same order as the layout was built from, since the targets are found by input
 * position. Both start from a matrix full of NaN, so a cell that nothing writes reads as missing,
 * and both return the row count through `rows`. Column 0 is the design id and is handled apart
 * from the rest.
 */
#include "data_processing/join_dataset/join.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/number_format.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::nodes {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rows between two looks at the stop request.
constexpr std::size_t kStopCheckRows = 1 << 14;

std::string kind_text(ParameterType type) {
  return type == ParameterType::DESIGN_VARIABLE ? "a design variable" : "an evaluation";
}

// `index` counts from 0 and is shown counting from 1.
std::string input_text(const DataSet& data, std::size_t index) {
  return "dataset '" + data.name() + "' (input " + std::to_string(index + 1) + ")";
}

}  // namespace

// Result columns are numbered in the order their names first turn up. Inputs with columns (id, a,
// b) and (id, b, c) give design_id, a, b, c, with targets {0, 1, 2} and {0, 2, 3}.
JoinLayout join_layout(const std::vector<std::shared_ptr<const DataSet>>& inputs) {
  JoinLayout layout;
  layout.registry = std::make_shared<ParameterRegistry>();
  layout.column_ids = {0};
  layout.column_names = {"design_id"};
  // What is known of one parameter name so far. 0 can stand for "no column" because result column
  // 0 belongs to the design id.
  struct Known {
    ParameterId id;
    ParameterType type;
    std::size_t input;
    std::size_t column = 0;  // in the result; 0 while it has none
  };
  std::unordered_map<std::string, Known> known;

  // Returns the entry for the parameter's name, adding it to the merged registry on first sight; a
  // later input is checked for its kind only, and its bounds and unit are not compared. The
  // returned reference outlives later insertions, as an unordered_map doesn't move its elements
  // when it grows.
  auto merge = [&](const Parameter& p, std::size_t input) -> Known& {
    auto [it, added] = known.try_emplace(p.name);
    if (added) {
      it->second = Known{layout.registry->add_parameter(p.name, p.type,
                                                        {.lower_bound = p.lower_bound,
                                                         .upper_bound = p.upper_bound,
                                                         .unit = p.unit,
                                                         .description = p.description,
                                                         .is_objective = p.is_objective,
                                                         .is_constraint = p.is_constraint,
                                                         .metadata = p.metadata,
                                                         .viruvi_dbid = p.viruvi_dbid}),
                         p.type, input};
    } else if (it->second.type != p.type) {
      throw InvalidArgument("Parameter '" + p.name + "' is " + kind_text(it->second.type) + " in " +
                            input_text(*inputs[it->second.input], it->second.input) + " but " +
                            kind_text(p.type) + " in " + input_text(*inputs[input], input) +
                            "; datasets can only be joined where a name means one kind");
    }
    return it->second;
  };

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const DataSet& data = *inputs[i];
    // The reference holds for the whole pass, because `layout.targets` grows only once per input,
    // here.
    std::vector<std::size_t>& targets = layout.targets.emplace_back(data.n_columns(), 0);
    std::vector<bool> used;  // result columns this input has filled
    for (std::size_t col = 1; col < data.n_columns(); ++col) {
      // An id has meaning only within its own registry, so it is looked up in this input's
      // registry and the name does the matching.
      const Parameter* p = data.registry()->get_parameter(data.column_ids()[col]);
      if (p == nullptr)
        throw InvalidArgument("Column " + std::to_string(col) + " of " + input_text(data, i) +
                              " has parameter id " + std::to_string(data.column_ids()[col]) +
                              ", which its registry does not know");
      Known& k = merge(*p, i);
      if (k.column == 0) {
        k.column = layout.column_ids.size();
        // The id given by the merged registry, which need not equal the input's own.
        layout.column_ids.push_back(k.id);
        layout.column_names.push_back(p->name);
      }
      // Grown on demand, since the result's width isn't known until the last input: column 3 with
      // two flags present extends them to four.
      if (used.size() <= k.column) used.resize(k.column + 1, false);
      // Two columns with one target would overwrite each other when the rows are filled.
      if (used[k.column])
        throw InvalidArgument(input_text(data, i) + " has two columns named '" + p->name +
                              "'; columns are matched by name");
      used[k.column] = true;
      targets[col] = k.column;
    }
    // Parameters of the registry without a column are merged too.
    for (const ParameterEntry& entry : data.registry()->parameters()) merge(entry.parameter, i);
  }
  return layout;
}

// `row` runs on across the inputs while `r` restarts in each. After a first input of 3 designs,
// the second input's first design lands in row 3 and, if renumbered, gets id 4.
ValueBuffer stack_rows(const std::vector<std::shared_ptr<const DataSet>>& inputs,
                       const JoinLayout& layout, bool renumber, std::size_t& rows,
                       const std::stop_token& stop) {
  rows = 0;
  for (const auto& data : inputs) rows += data->n_designs();
  const std::size_t width = layout.column_ids.size();
  ValueBuffer values;
  // Room for all rows is made in one call, so `out` isn't invalidated by growth while the rows are
  // written.
  double* out = values.append(rows * width, kNaN);
  std::size_t row = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const DataSet& data = *inputs[i];
    const std::vector<std::size_t>& targets = layout.targets[i];
    for (std::size_t r = 0; r < data.n_designs(); ++r, ++row) {
      if (r % kStopCheckRows == 0) throw_if_stopped(stop);
      double* dst = out + row * width;
      const double* src = data.row(r);
      dst[0] = renumber ? static_cast<double>(row + 1) : src[0];
      for (std::size_t col = 1; col < data.n_columns(); ++col) dst[targets[col]] = src[col];
    }
  }
  return values;
}

// Indexes each input's rows by id, settles the ids to keep, then fills one row per id. For ids {1,
// 2} and {2, 3}, inner keeps 2, left keeps 1 and 2, outer keeps 1, 2 and 3. Needs at least one
// input, as the inner and left joins start from the first one's ids.
ValueBuffer join_columns(const std::vector<std::shared_ptr<const DataSet>>& inputs,
                         const JoinLayout& layout, JoinHow how, std::size_t& rows,
                         const std::stop_token& stop) {
  // Each input's rows by design id.
  std::vector<std::unordered_map<std::int64_t, std::size_t>> by_id(inputs.size());
  std::vector<std::vector<std::int64_t>> ids(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ids[i] = inputs[i]->design_ids();
    by_id[i].reserve(ids[i].size());
    for (std::size_t r = 0; r < ids[i].size(); ++r) {
      if (r % kStopCheckRows == 0) throw_if_stopped(stop);
      // The smallest 64-bit integer is treated as "no valid id".
      if (ids[i][r] == std::numeric_limits<std::int64_t>::min())
        throw InvalidArgument("Design " + std::to_string(r + 1) + " of " +
                              input_text(*inputs[i], i) +
                              " has no valid design id; joining on design id needs one");
      // emplace leaves an existing entry alone and reports false, which is how a repeated id is
      // noticed.
      if (!by_id[i].emplace(ids[i][r], r).second)
        throw InvalidArgument("Design id " + std::to_string(ids[i][r]) + " appears twice in " +
                              input_text(*inputs[i], i) +
                              "; joining on design id needs unique ids (stack mode does not)");
    }
  }

  std::vector<std::int64_t> keys;
  if (how == JoinHow::OUTER) {
    // Only answers whether an id has been met; the order of the result comes from `keys`, as a
    // hash map has none of its own.
    std::unordered_map<std::int64_t, bool> seen;
    for (const auto& list : ids)
      for (std::int64_t id : list)
        if (seen.emplace(id, true).second) keys.push_back(id);
  } else {
    // Keeps the first input's order. The inner loop runs for INNER only, so with LEFT every id of
    // the first input stays.
    for (std::int64_t id : ids[0]) {
      bool everywhere = true;
      for (std::size_t i = 1; i < inputs.size() && how == JoinHow::INNER; ++i)
        everywhere = everywhere && by_id[i].contains(id);
      if (everywhere) keys.push_back(id);
    }
  }

  rows = keys.size();
  const std::size_t width = layout.column_ids.size();
  ValueBuffer values;
  double* out = values.append(rows * width, kNaN);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (k % kStopCheckRows == 0) throw_if_stopped(stop);
    double* dst = out + k * width;
    dst[0] = static_cast<double>(keys[k]);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const auto found = by_id[i].find(keys[k]);
      // An input without this design leaves its columns as they are: NaN, or what another input
      // wrote.
      if (found == by_id[i].end()) continue;
      const DataSet& data = *inputs[i];
      const double* src = data.row(found->second);
      for (std::size_t col = 1; col < data.n_columns(); ++col) {
        double& cell = dst[layout.targets[i][col]];
        const double v = src[col];
        // A gap neither erases nor contradicts a value. NaN then 2 gives 2, and 1.5 then NaN stays
        // 1.5, but 1.5 then 2 throws below; the comparison is exact, without tolerance.
        if (std::isnan(v)) continue;
        if (!std::isnan(cell) && cell != v)
          throw InvalidArgument("Column '" + layout.column_names[layout.targets[i][col]] +
                                "' has different values for design " + std::to_string(keys[k]) +
                                ": " + format_double(cell) + " in an earlier input and " +
                                format_double(v) + " in " + input_text(data, i));
        cell = v;
      }
    }
  }
  return values;
}

}  // namespace vz::nodes
