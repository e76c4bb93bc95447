/*
 * Estimates how much of each output's variance comes from each input by running the surrogate on
 * two sample matrices and on mixtures of them. sobol_indices() draws A and B once and shares them
 * among the outputs; for each output it predicts A, B and A with one column taken from B, and
 * passes the predictions to estimate(). The same predictions are then resampled for the intervals,
 * which costs no further model calls. A stop request is looked for between the steps.
 */
#include "sobol_indices.hpp"

#include <algorithm>
#include <cmath>

#include "common/designs.hpp"
#include "common/sobol.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::sensitivity {
namespace {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// Jansen's estimators from the predictions at A, B and A_B^(i) on the
// base samples `rows`: V_i = V - 1/2 E[(f_B - f_ABi)^2],
// VT_i = 1/2 E[(f_A - f_ABi)^2], both over V from A and B together.
void estimate(const Vector& fa, const Vector& fb, const Matrix& fab,
              const std::vector<std::size_t>& rows, std::vector<double>& first,
              std::vector<double>& total) {
  // Counts repeated rows too: a bootstrap resample may hold the same base sample several times.
  const auto n = static_cast<double>(rows.size());
  double sum = 0, sum2 = 0;
  for (std::size_t r : rows) {
    const auto i = static_cast<Eigen::Index>(r);
    sum += fa(i) + fb(i);
    sum2 += fa(i) * fa(i) + fb(i) * fb(i);
  }
  const double mean = sum / (2 * n);
  // A resample can draw only rows with equal predictions, and rounding can even make the
  // difference negative. The floor keeps the divisions below from dividing by zero.
  const double variance = std::max(sum2 / (2 * n) - mean * mean, 1e-300);
  first.assign(static_cast<std::size_t>(fab.cols()), 0.0);
  total.assign(static_cast<std::size_t>(fab.cols()), 0.0);
  for (Eigen::Index k = 0; k < fab.cols(); ++k) {
    double b_diff = 0, a_diff = 0;
    for (std::size_t r : rows) {
      const auto i = static_cast<Eigen::Index>(r);
      b_diff += (fb(i) - fab(i, k)) * (fb(i) - fab(i, k));
      a_diff += (fa(i) - fab(i, k)) * (fa(i) - fab(i, k));
    }
    // With variance 2, a mean squared B difference of 3 gives (2 - 1.5) / 2 = 0.25, and a mean
    // squared A difference of 1.2 gives a total of 0.6 / 2 = 0.3.
    first[static_cast<std::size_t>(k)] = (variance - 0.5 * b_diff / n) / variance;
    total[static_cast<std::size_t>(k)] = 0.5 * a_diff / n / variance;
  }
}

// Interpolates between the two nearest sorted values. For 200 values and p = 0.025, `at` is 4.975,
// so the result lies 97.5% of the way from values[4] to values[5]. `values` must not be empty, and
// is taken by value because it is sorted.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const double at = p * static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(at));
  const std::size_t hi = std::min(lo + 1, values.size() - 1);
  return values[lo] + (at - static_cast<double>(lo)) * (values[hi] - values[lo]);
}

}  // namespace

IndexResult sobol_indices(const SurrogatePredictor& model, const IndexPlan& plan) {
  const auto& vars = model.variables();
  const std::size_t d = vars.size(), n = plan.n_samples;
  IndexResult result;

  // A and B side by side: a scrambled Sobol sequence in 2d dimensions where
  // it has them (evenly spread, so the estimates settle faster), else
  // independent uniform values.
  std::vector<double> unit;
  if (2 * d <= doe::kSobolDimensions) {
    unit = doe::sobol(0, n, 2 * d, true, plan.seed);
    result.sampling = "scrambled Sobol sequence in " + std::to_string(2 * d) + " dimensions";
  } else {
    doe::Random random(plan.seed);
    unit = doe::uniform_random(n, 2 * d, random);
    result.sampling = "uniform random";
  }
  Matrix a(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d)), b = a;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < d; ++k) {
      // Each sample has 2d numbers, the first d for A and the rest for B. With d = 3, sample 1 and
      // variable 2 read unit[8] and unit[11].
      const double span = vars[k].upper - vars[k].lower;
      a(i, k) = vars[k].lower + unit[i * 2 * d + k] * span;
      b(i, k) = vars[k].lower + unit[i * 2 * d + d + k] * span;
    }
  throw_if_stopped(plan.stop);

  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  // A generator of its own for the resampling, carried on from one output to the next, so an
  // output's intervals depend on those analysed before it.
  doe::Random resample(plan.seed ^ 0x5eed5eedull);
  for (std::size_t o : plan.outputs) {
    const Vector fa = model.predict(o, a, false, false).mean;
    const Vector fb = model.predict(o, b, false, false).mean;
    Matrix fab(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
    for (std::size_t k = 0; k < d; ++k) {
      throw_if_stopped(plan.stop);
      Matrix ab = a;
      ab.col(static_cast<Eigen::Index>(k)) = b.col(static_cast<Eigen::Index>(k));
      fab.col(static_cast<Eigen::Index>(k)) = model.predict(o, ab, false, false).mean;
    }
    OutputIndices out{.output = o};
    const double mean = (fa.sum() + fb.sum()) / (2.0 * static_cast<double>(n));
    out.variance = ((fa.array() - mean).square().sum() + (fb.array() - mean).square().sum()) /
                   (2.0 * static_cast<double>(n));
    // Written as a negation so that a NaN variance is refused too.
    if (!(out.variance > 0) || !std::isfinite(out.variance))
      throw InvalidArgument("The model of '" + model.outputs()[o].name +
                            "' is constant over the box: it has no variance to divide among "
                            "the inputs");
    estimate(fa, fb, fab, all, out.first_order, out.total);

    // Percentile intervals over resampled base samples.
    std::vector<std::vector<double>> boot_first(d), boot_total(d);
    std::vector<std::size_t> rows(n);
    std::vector<double> first, total;
    for (std::size_t r = 0; r < plan.n_bootstrap; ++r) {
      if (r % 16 == 0) throw_if_stopped(plan.stop);
      // One drawn index selects the row in fa, fb and fab together, which keeps the differences
      // between matching predictions intact.
      for (auto& row : rows) row = static_cast<std::size_t>(resample.below(n));
      estimate(fa, fb, fab, rows, first, total);
      for (std::size_t k = 0; k < d; ++k) {
        boot_first[k].push_back(first[k]);
        boot_total[k].push_back(total[k]);
      }
    }
    // A confidence of 0.95 leaves 0.025 on each side.
    const double tail = (1 - plan.confidence) / 2;
    for (std::size_t k = 0; k < d; ++k) {
      // Intervals without width keep the vectors at d entries, which the node reads for every
      // variable.
      if (plan.n_bootstrap == 0) {
        out.first_order_ci.push_back({out.first_order[k], out.first_order[k]});
        out.total_ci.push_back({out.total[k], out.total[k]});
        continue;
      }
      out.first_order_ci.push_back(
          {percentile(boot_first[k], tail), percentile(boot_first[k], 1 - tail)});
      out.total_ci.push_back(
          {percentile(boot_total[k], tail), percentile(boot_total[k], 1 - tail)});
    }
    result.outputs.push_back(std::move(out));
  }
  return result;
}

}  // namespace vz::sensitivity
