#pragma once

// Feasibility and the Pareto front of two objectives.

#include <cstddef>
#include <optional>
#include <vector>

#include "models/dataset.hpp"

namespace vz::nodes {

// A constraint column and the interval its values must lie in. A constraint
// parameter without bounds is met when its value is at most zero.
struct ConstraintLimit {
  std::size_t column = 0;
  std::optional<double> lower;
  std::optional<double> upper;
};

// True per row when every constraint is met (a missing value is not).
std::vector<bool> feasible_rows(const DataSet& data, const std::vector<ConstraintLimit>& limits);

// The rows among `candidates` that no other candidate dominates in the two
// objective columns (each minimised or maximised), in ascending order of the
// first objective. Rows with a missing objective are never on the front.
std::vector<std::size_t> pareto_front(const DataSet& data,
                                      const std::vector<std::size_t>& candidates,
                                      std::size_t x_column, bool minimize_x, std::size_t y_column,
                                      bool minimize_y);

}  // namespace vz::nodes
