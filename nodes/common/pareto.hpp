#pragma once

// Feasibility, the Pareto front of two objectives and the non-dominated
// ranks of any number of objectives: shared by the plot's front and the
// Pareto filter, so both agree on what dominates what. One rule throughout:
// a point dominates another when it is no worse in every objective and
// better in at least one, so equal points never dominate each other and
// share a front.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vurozivoze/models/dataset.hpp"

namespace vz::nodes {

// A constraint column and the interval its values must lie in. A constraint
// parameter without bounds is met when its value is at most zero.
struct ConstraintLimit {
  std::size_t column = 0;
  std::optional<double> lower;
  std::optional<double> upper;
};

// The limits of every constraint column of `data`, from its registry's
// bounds.
std::vector<ConstraintLimit> registry_constraint_limits(const DataSet& data);

// True per row when every constraint is met (a missing value is not).
std::vector<bool> feasible_rows(const DataSet& data, const std::vector<ConstraintLimit>& limits);

// The rows among `candidates` that no other candidate dominates in the two
// objective columns (each minimised or maximised), in ascending order of the
// first objective. Rows with a missing objective are never on the front.
// One sort and one sweep: O(n log n).
std::vector<std::size_t> pareto_front(const DataSet& data,
                                      const std::vector<std::size_t>& candidates,
                                      std::size_t x_column, bool minimize_x, std::size_t y_column,
                                      bool minimize_y);

// The non-dominated rank of each of n points whose m objective values,
// all minimised and none NaN, are `values` (row-major, n x m): 1 for the
// points no other point dominates, 2 for those only rank-1 points dominate,
// and so on; 0 for a point whose rank is above `max_rank` (its rank is not
// worked out). Points are taken in lexicographic order and each is placed
// in the first front none of whose members dominates it: for two objectives
// a binary search over the fronts' last members, O(n log n); for more,
// O(m n^2) at worst and far less when few fronts are asked for.
std::vector<std::uint32_t> nondominated_ranks(std::span<const double> values, std::size_t m,
                                              std::uint32_t max_rank);

}  // namespace vz::nodes
