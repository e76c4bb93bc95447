#pragma once

// Column statistics and the chi-square quantile behind outlier thresholds.

#include <cstddef>
#include <optional>
#include <vector>

#include "vurozivoze/models/dataset.hpp"

namespace vz::nodes {

// A column's present values summarised (NaN cells are counted as missing).
struct ColumnSummary {
  std::size_t n_values = 0;
  std::size_t n_missing = 0;
  double mean = 0;
  std::optional<double> std;  // sample standard deviation; needs two values
  std::optional<double> min, max;
};

// One pass over the rows of `data`, summarising each of `columns`.
std::vector<ColumnSummary> summarise_columns(const DataSet& data,
                                             const std::vector<std::size_t>& columns);

struct Quartiles {
  double q1 = 0, median = 0, q3 = 0;
};

// Quartiles by linear interpolation between order statistics; `values` is
// reordered. Absent for no values.
std::optional<Quartiles> quartiles(std::vector<double>& values);

// The p-quantile (0 < p < 1) of the chi-square distribution with k >= 1
// degrees of freedom.
double chi2_quantile(double p, double k);

}  // namespace vz::nodes
