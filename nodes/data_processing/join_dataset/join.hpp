#pragma once

// Combining datasets: the merged parameter registry and column layout
// (built on the event loop, where registries live), then the matrix (built
// anywhere: it reads only the inputs' values and the layout).

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "vurozivoze/models/dataset.hpp"

namespace vz::nodes {

// The result's columns and, per input, where each of its columns goes.
struct JoinLayout {
  std::shared_ptr<ParameterRegistry> registry;
  std::vector<ParameterId> column_ids;            // column 0 is the design id
  std::vector<std::string> column_names;          // for messages
  std::vector<std::vector<std::size_t>> targets;  // per input, per column: the result's column
};

// Merges the inputs' registries by parameter name (the first input that
// names a parameter gives its description) and lines up their columns.
// Throws InvalidArgument when one name is a design variable in one input
// and an evaluation in another, or names two columns of one input.
JoinLayout join_layout(const std::vector<std::shared_ptr<const DataSet>>& inputs);

enum class JoinHow { INNER, LEFT, OUTER };

// Every design of every input, in input order; cells an input lacks are NaN.
// With `renumber`, designs get ids 1..n in that order. Both joins throw
// OperationCancelled when `stop` is asked to stop (looked at every few
// thousand rows).
ValueBuffer stack_rows(const std::vector<std::shared_ptr<const DataSet>>& inputs,
                       const JoinLayout& layout, bool renumber, std::size_t& rows,
                       const std::stop_token& stop = {});

// One row per design id (inner: ids in every input; left: the first
// input's; outer: any input's, first seen first). A column present in
// several inputs takes each one's value, which must agree where both have
// one. Throws InvalidArgument on a repeated or missing design id, or on
// values that disagree.
ValueBuffer join_columns(const std::vector<std::shared_ptr<const DataSet>>& inputs,
                         const JoinLayout& layout, JoinHow how, std::size_t& rows,
                         const std::stop_token& stop = {});

}  // namespace vz::nodes
