#include "data_processing/outlier_detection/mahalanobis.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>

#include "data_processing/outlier_detection/statistics.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::nodes {
namespace {

using BlockMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Rows are gathered into small dense blocks: the dataset's columns are
// strided, and a block of a few hundred rows keeps the matrix products in
// cache without copying the whole selection.
constexpr std::size_t kBlockRows = 512;

// Concentration steps: to convergence, and on all designs after a sample.
constexpr int kMaxSteps = 30;
constexpr int kRefineSteps = 4;
// Designs above which the robust search runs on a sample of this size.
constexpr std::size_t kSearchSample = 20'000;

// Calls fn(block, first, count) with rows[first, first + count) gathered,
// minus `shift`.
template <class Fn>
void for_each_block(const RowsView& view, const std::vector<std::size_t>& rows,
                    const Eigen::VectorXd& shift, Fn&& fn) {
  const std::size_t p = view.columns.size();
  BlockMatrix block(static_cast<Eigen::Index>(std::min(kBlockRows, rows.size())),
                    static_cast<Eigen::Index>(p));
  for (std::size_t first = 0; first < rows.size(); first += kBlockRows) {
    const std::size_t count = std::min(kBlockRows, rows.size() - first);
    for (std::size_t i = 0; i < count; ++i) {
      const double* row = view.row(rows[first + i]);
      double* out = block.data() + i * p;
      for (std::size_t j = 0; j < p; ++j) out[j] = row[view.columns[j]] - shift[j];
    }
    fn(block.topRows(static_cast<Eigen::Index>(count)), first, count);
  }
}

// The rows with the h smallest distances, in row order. The h-th smallest
// distance is found on a copy of the distances (contiguous, no index
// indirection); ties at it are taken in row order.
std::vector<std::size_t> smallest(const std::vector<std::size_t>& rows,
                                  const std::vector<double>& d2, std::size_t h) {
  std::vector<double> sorted(d2.begin(), d2.end());
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(h - 1),
                   sorted.end());
  const double limit = sorted[h - 1];
  std::vector<std::size_t> subset;
  subset.reserve(h);
  std::size_t ties = h;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (d2[i] < limit) --ties;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (d2[i] < limit) {
      subset.push_back(rows[i]);
    } else if (d2[i] == limit && ties > 0) {
      subset.push_back(rows[i]);
      --ties;
    }
  }
  return subset;
}

double median_of(std::vector<double> values) {
  auto q = quartiles(values);
  return q ? q->median : 0.0;
}

// Concentration steps from `subset`: refit on the h rows closest to the
// current fit until the covariance determinant stops shrinking.
struct Concentrated {
  std::vector<std::size_t> subset;
  double log_det = std::numeric_limits<double>::infinity();
};

Concentrated concentrate(const RowsView& view, const std::vector<std::size_t>& rows,
                         std::vector<std::size_t> subset, std::vector<double>& d2, int max_steps,
                         const std::stop_token& stop) {
  Concentrated best;
  best.subset = std::move(subset);
  for (int step = 0; step < max_steps; ++step) {
    throw_if_stopped(stop);
    const Metric metric(estimate(view, best.subset));
    // A subset that spans fewer dimensions than the data is an exact fit:
    // nothing concentrates further.
    if (step > 0 && !(metric.log_det() < best.log_det * (1 - 1e-12) - 1e-12)) break;
    best.log_det = metric.log_det();
    if (!std::isfinite(best.log_det)) break;
    metric.squared_distances(view, rows, d2.data());
    auto next = smallest(rows, d2, best.subset.size());
    if (next == best.subset) break;
    best.subset = std::move(next);
  }
  return best;
}

}  // namespace

Estimate estimate(const RowsView& view, const std::vector<std::size_t>& rows) {
  const auto p = static_cast<Eigen::Index>(view.columns.size());
  Estimate e{Eigen::VectorXd::Zero(p), Eigen::MatrixXd::Zero(p, p)};
  // With no column there is nothing to sum (Eigen's rank update takes no
  // empty operand).
  if (rows.empty() || p == 0) return e;
  // Sums about the first row, which is close enough to the mean to avoid
  // the cancellation of raw sums of squares.
  Eigen::VectorXd shift(p);
  for (Eigen::Index j = 0; j < p; ++j) shift[j] = view.row(rows[0])[view.columns[j]];
  Eigen::VectorXd sum = Eigen::VectorXd::Zero(p);
  Eigen::MatrixXd cross = Eigen::MatrixXd::Zero(p, p);
  // The cross products are symmetric: one triangle is accumulated (half the
  // products) and mirrored at the end.
  for_each_block(view, rows, shift, [&](const auto& block, std::size_t, std::size_t) {
    sum.noalias() += block.colwise().sum().transpose();
    cross.selfadjointView<Eigen::Lower>().rankUpdate(block.transpose());
  });
  cross = cross.selfadjointView<Eigen::Lower>();
  const double n = static_cast<double>(rows.size());
  e.location = shift + sum / n;
  if (rows.size() > 1) e.covariance = (cross - sum * sum.transpose() / n) / (n - 1);
  return e;
}

Metric::Metric(const Estimate& estimate) : location_(estimate.location) {
  const auto p = estimate.covariance.rows();
  if (p == 0) return;  // no dimension: every distance is zero
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(estimate.covariance);
  const Eigen::VectorXd& lambda = eigen.eigenvalues();  // ascending
  const double largest = p > 0 ? lambda[p - 1] : 0.0;
  const double tolerance = largest * static_cast<double>(std::max<Eigen::Index>(p, 1)) * 1e-12;
  std::vector<Eigen::Index> kept;
  log_det_ = 0;
  for (Eigen::Index i = 0; i < p; ++i) {
    if (largest > 0 && lambda[i] > tolerance) {
      kept.push_back(i);
      log_det_ += std::log(lambda[i]);
    } else {
      log_det_ = -std::numeric_limits<double>::infinity();
    }
  }
  transform_.resize(static_cast<Eigen::Index>(kept.size()), p);
  for (std::size_t r = 0; r < kept.size(); ++r)
    transform_.row(static_cast<Eigen::Index>(r)) =
        eigen.eigenvectors().col(kept[r]).transpose() / std::sqrt(lambda[kept[r]]);
}

void Metric::squared_distances(const RowsView& view, const std::vector<std::size_t>& rows,
                               double* out) const {
  if (rank() == 0) {
    std::fill(out, out + rows.size(), 0.0);
    return;
  }
  const Eigen::MatrixXd whiten = transform_.transpose();  // p x rank
  BlockMatrix projected;
  for_each_block(view, rows, location_,
                 [&](const auto& block, std::size_t first, std::size_t count) {
                   projected.noalias() = block * whiten;
                   for (std::size_t i = 0; i < count; ++i)
                     out[first + i] = projected.row(static_cast<Eigen::Index>(i)).squaredNorm();
                 });
}

MahalanobisFit fit_mahalanobis(const RowsView& view, const std::vector<std::size_t>& rows,
                               bool robust, const std::stop_token& stop) {
  const std::size_t n = rows.size();
  const std::size_t p = view.columns.size();
  MahalanobisFit fit;
  fit.squared_distances.assign(n, 0.0);
  if (robust && n < 2 * p + 2) {
    fit.notes.push_back("Too few complete designs (" + std::to_string(n) +
                        ") for a robust estimate in " + std::to_string(p) +
                        " dimensions; the classical estimate was used");
    robust = false;
  }
  fit.robust = robust;
  fit.estimate = estimate(view, rows);
  if (!robust) {
    const Metric metric(fit.estimate);
    fit.rank = metric.rank();
    metric.squared_distances(view, rows, fit.squared_distances.data());
    return fit;
  }

  // Minimum covariance determinant over h = (n + p + 1) / 2 designs, from
  // two starts: the classical fit, and a coordinate-wise median and
  // median-absolute-deviation fit that outliers cannot move. On many designs
  // the starts are concentrated on an evenly spread sample, and the best is
  // then refined on all of them (concentration converges in a few steps from
  // a good start).
  const std::size_t h = (n + p + 1) / 2;
  std::vector<double>& d2 = fit.squared_distances;
  std::vector<std::size_t> sample;
  if (n > kSearchSample) {
    sample.reserve(kSearchSample);
    for (std::size_t i = 0; i < kSearchSample; ++i) sample.push_back(rows[i * n / kSearchSample]);
  }
  const std::vector<std::size_t>& search = sample.empty() ? rows : sample;
  const std::size_t m = search.size();
  const std::size_t hs = (m + p + 1) / 2;
  std::vector<double> search_d2(m);
  Metric(estimate(view, search)).squared_distances(view, search, search_d2.data());
  Concentrated best =
      concentrate(view, search, smallest(search, search_d2, hs), search_d2, kMaxSteps, stop);

  std::vector<double> column(m);
  std::fill(search_d2.begin(), search_d2.end(), 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = 0; i < m; ++i) column[i] = view.row(search[i])[view.columns[j]];
    const double median = median_of(column);
    for (double& v : column) v = std::fabs(v - median);
    const double mad = median_of(column);
    const double scale = mad > 0 ? mad : 1.0;
    for (std::size_t i = 0; i < m; ++i) {
      const double z = (view.row(search[i])[view.columns[j]] - median) / scale;
      search_d2[i] += z * z;
    }
  }
  Concentrated second =
      concentrate(view, search, smallest(search, search_d2, hs), search_d2, kMaxSteps, stop);
  if (second.log_det < best.log_det) best = std::move(second);
  if (!sample.empty()) {
    Metric(estimate(view, best.subset)).squared_distances(view, rows, d2.data());
    best = concentrate(view, rows, smallest(rows, d2, h), d2, kRefineSteps, stop);
  }

  throw_if_stopped(stop);
  // The raw fit, scaled to be consistent at the normal distribution, then
  // reweighted: refit on every design within the 97.5% quantile.
  Estimate raw = estimate(view, best.subset);
  Metric(raw).squared_distances(view, rows, d2.data());
  const double consistency = median_of(d2) / chi2_quantile(0.5, static_cast<double>(p));
  if (consistency > 0 && std::isfinite(consistency)) {
    raw.covariance *= consistency;
    for (double& v : d2) v /= consistency;
  }
  const double cutoff = chi2_quantile(0.975, static_cast<double>(p));
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i)
    if (d2[i] <= cutoff) kept.push_back(rows[i]);
  fit.estimate = kept.size() > p ? estimate(view, kept) : raw;
  // The refit leaves out the tails of the bulk too, so its covariance is
  // scaled up to consistency again.
  Metric(fit.estimate).squared_distances(view, rows, d2.data());
  const double reweighted = median_of(d2) / chi2_quantile(0.5, static_cast<double>(p));
  if (reweighted > 0 && std::isfinite(reweighted)) fit.estimate.covariance *= reweighted;
  const Metric metric(fit.estimate);
  fit.rank = metric.rank();
  metric.squared_distances(view, rows, d2.data());
  return fit;
}

}  // namespace vz::nodes
