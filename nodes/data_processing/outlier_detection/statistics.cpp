#include "data_processing/outlier_detection/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vz::nodes {

std::vector<ColumnSummary> summarise_columns(const DataSet& data,
                                             const std::vector<std::size_t>& columns) {
  const std::size_t rows = data.n_designs();
  const std::size_t k = columns.size();
  // Sums of each value's difference from the column's first value: one pass
  // reading each row once, no division per cell, and no cancellation when
  // the values sit far from zero.
  std::vector<double> shift(k, 0.0), sum(k, 0.0), squares(k, 0.0), lo(k, INFINITY),
      hi(k, -INFINITY);
  std::vector<std::size_t> count(k, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* row = data.row(r);
    for (std::size_t j = 0; j < k; ++j) {
      const double v = row[columns[j]];
      if (std::isnan(v)) continue;
      if (count[j]++ == 0) shift[j] = v;
      const double d = v - shift[j];
      sum[j] += d;
      squares[j] += d * d;
      lo[j] = std::min(lo[j], v);
      hi[j] = std::max(hi[j], v);
    }
  }
  std::vector<ColumnSummary> out(k);
  for (std::size_t j = 0; j < k; ++j) {
    out[j].n_values = count[j];
    out[j].n_missing = rows - count[j];
    if (count[j] == 0) continue;
    const double n = static_cast<double>(count[j]);
    out[j].mean = shift[j] + sum[j] / n;
    out[j].min = lo[j];
    out[j].max = hi[j];
    if (count[j] > 1)
      out[j].std = std::sqrt(std::max(0.0, (squares[j] - sum[j] * sum[j] / n) / (n - 1)));
  }
  return out;
}

namespace {

// The value at sorted position `h` (fractional), interpolating linearly.
// `values` is partially reordered around the positions read.
double order_statistic(std::vector<double>& values, double h) {
  const auto lo = static_cast<std::size_t>(std::floor(h));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo), values.end());
  const double a = values[lo];
  if (lo + 1 >= values.size() || h == static_cast<double>(lo)) return a;
  const double b =
      *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(lo) + 1, values.end());
  return a + (h - static_cast<double>(lo)) * (b - a);
}

}  // namespace

std::optional<Quartiles> quartiles(std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  const double last = static_cast<double>(values.size() - 1);
  Quartiles q;
  q.q1 = order_statistic(values, 0.25 * last);
  q.median = order_statistic(values, 0.5 * last);
  q.q3 = order_statistic(values, 0.75 * last);
  return q;
}

namespace {

// The regularised lower incomplete gamma function P(a, x): its series below
// a + 1, its continued fraction (modified Lentz) above.
double gamma_p(double a, double x) {
  if (x <= 0) return 0;
  const double log_prefix = a * std::log(x) - x - std::lgamma(a);
  if (x < a + 1) {
    double term = 1 / a, sum = term;
    for (int n = 1; n < 1000; ++n) {
      term *= x / (a + n);
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
    }
    return sum * std::exp(log_prefix);
  }
  constexpr double tiny = 1e-300;
  double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
  for (int i = 1; i < 1000; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1) < 1e-16) break;
  }
  return 1 - std::exp(log_prefix) * h;
}

}  // namespace

double chi2_quantile(double p, double k) {
  const auto cdf = [k](double x) { return gamma_p(k / 2, x / 2); };
  double hi = std::max(1.0, k);
  while (cdf(hi) < p) hi *= 2;
  double lo = 0;
  // Bisection: the cdf is monotone, and 200 halvings reach the double's grain.
  for (int i = 0; i < 200 && hi - lo > 1e-14 * hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    (cdf(mid) < p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

}  // namespace vz::nodes
