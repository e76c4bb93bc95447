/*
 * Fits a Gaussian-process (Kriging) surrogate to samples and predicts means, variances and their
 * gradients from it. fit_kriging takes the given length scales or searches for them by maximum
 * likelihood, then builds the correlation matrix of the full sample set and passes it to factor,
 * the numerical core shared by the search and the final fit. The resulting Factored moves into an
 * immutable model, whose predictions reuse its triangular factor, trend coefficients and weights
 * without refactoring. Length scales travel as logs (psi) during the search and as inverse squares
 * (inv_l2) wherever distances are computed. The model can be written out and read back field by
 * field, so both sides must keep the same order.
 */
#include "kriging.hpp"

#include <Eigen/Cholesky>
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <limits>
#include <nlopt.hpp>
#include <numeric>
#include <random>
#include <thread>

#include "kriging_parts.hpp"
#include "model_codec.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz::surrogate {
namespace {

// The Matern 5/2 formulas below use sqrt(5) in both the polynomial and the exponent.
const double kSqrt5 = std::sqrt(5.0);
// Search box of the log length scales (unit-box inputs) and of the starts.
const double kLogMin = std::log(0.005), kLogMax = std::log(50.0);
// Starts are drawn from length scales 0.03 to 3, well inside the search box of 0.005 to 50, so no
// run begins on a bound.
const double kStartMin = std::log(0.03), kStartMax = std::log(3.0);
// Largest diagonal term that factor will try. The error text in fit_kriging quotes this value, so
// the two must change together.
constexpr double kMaxNugget = 1e-4;

}  // namespace

// Takes the squared scaled distance, so the squared exponential needs no root. Both kernels give 1
// at h2 = 0. For h2 = 1 the Matern branch gives (1 + 2.236 + 1.667) * exp(-2.236), about 0.524,
// and the other exp(-0.5), about 0.607.
double correlation(KrigingKernel kernel, double h2) {
  if (kernel == KrigingKernel::SquaredExponential) return std::exp(-0.5 * h2);
  const double h = std::sqrt(h2);
  return (1.0 + kSqrt5 * h + 5.0 / 3.0 * h2) * std::exp(-kSqrt5 * h);
}

namespace {

// g with d r / d log(l_k) = g(h2) * (dx_k / l_k)^2.
double correlation_slope(KrigingKernel kernel, double h2) {
  if (kernel == KrigingKernel::SquaredExponential) return std::exp(-0.5 * h2);
  const double h = std::sqrt(h2);
  // Differentiating the Matern form by h leaves a factor h, which cancels the 1/h from dh / d
  // log(l_k). The slope is therefore finite at h = 0, where it equals 5/3, and coincident points
  // need no special case.
  return 5.0 / 3.0 * (1.0 + kSqrt5 * h) * std::exp(-kSqrt5 * h);
}

}  // namespace

std::size_t trend_terms(std::size_t d, KrigingTrend trend) {
  return trend == KrigingTrend::Constant ? 1 : d + 1;
}

// Column 0 is the constant and the inputs follow in order. predict_gradient relies on this layout
// when it takes the last d entries of beta as the linear slopes.
Matrix trend_matrix(const Matrix& x, KrigingTrend trend) {
  Matrix f(x.rows(), static_cast<Eigen::Index>(trend_terms(x.cols(), trend)));
  f.col(0).setOnes();
  if (trend == KrigingTrend::Linear) f.rightCols(x.cols()) = x;
  return f;
}

namespace {

// Cross-correlations between the rows of `a` and `b` (a.rows() x b.rows()).
Matrix cross_correlation(const Matrix& a, const Matrix& b, const Vector& inv_l2,
                         KrigingKernel kernel) {
  Matrix r(a.rows(), b.rows());
  for (Eigen::Index j = 0; j < b.rows(); ++j)
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
      double h2 = 0;
      for (Eigen::Index k = 0; k < a.cols(); ++k) {
        const double dx = a(i, k) - b(j, k);
        // inv_l2 holds 1 / l_k^2, so h2 is a sum of squared differences measured in length scales:
        // dx = 0.2 with l = 0.1 adds 0.04 * 100 = 4.
        h2 += dx * dx * inv_l2(k);
      }
      r(i, j) = correlation(kernel, h2);
    }
  return r;
}

}  // namespace

// Factors R + lambda I = L L' and derives the generalised least-squares trend, the process
// variance and the likelihood from it. Returns false when no allowed lambda works, when the trend
// columns are dependent or when the objective is not finite; `out` may then be partly overwritten
// and must not be used.
bool factor(const Matrix& r, double nugget, const Matrix& f, const Vector& y, Factored& out) {
  // Raises the nugget tenfold until the factorisation succeeds. From 0 the tries are 0, 1e-12,
  // 1e-11 and so on up to 1e-4; from 3e-6 they are 3e-6 and 3e-5. The small tolerance keeps the
  // 1e-4 step in reach despite rounding in the repeated products. A starting nugget above the
  // limit skips the loop and fails.
  for (double lambda = nugget; lambda <= kMaxNugget * (1 + 1e-9);
       lambda = lambda > 0 ? lambda * 10 : 1e-12) {
    // Each try starts again from r, so lambda is the whole amount added and not a running sum.
    Matrix a = r;
    a.diagonal().array() += lambda;
    out.llt.compute(a);
    if (out.llt.info() != Eigen::Success) continue;
    const auto l = out.llt.matrixL();
    const Vector diag = out.llt.matrixLLT().diagonal();
    // A NaN pivot compares false with <= 0, so finiteness needs its own test.
    if ((diag.array() <= 0).any() || !diag.allFinite()) continue;
    out.nugget = lambda;
    // Multiplying by L^-1 whitens the problem: ordinary least squares on f_tilde and y_tilde then
    // equals generalised least squares on f and y.
    out.f_tilde = l.solve(f);
    const Vector y_tilde = l.solve(y);
    const Matrix gram = out.f_tilde.transpose() * out.f_tilde;
    out.gram.compute(gram);
    // Gives up instead of trying a larger nugget, because dependent trend columns stay dependent
    // whatever is added to R. An input that is constant over the samples does this under a linear
    // trend, as it is a multiple of the ones column.
    if (out.gram.info() != Eigen::Success) return false;
    out.beta = out.gram.solve(out.f_tilde.transpose() * y_tilde);
    const Vector resid = y_tilde - out.f_tilde * out.beta;
    const double n = static_cast<double>(y.size());
    // The floor keeps the logarithm below finite when the trend reproduces y exactly, for example
    // when y is constant.
    out.sigma2 = std::max(resid.squaredNorm() / n, 1e-300);
    // L^-T times the whitened residual gives alpha = R^-1 (y - F beta), the weights that turn
    // correlations into a mean prediction.
    out.alpha = out.llt.matrixU().solve(resid);
    // Negative log likelihood with beta and sigma2 already replaced by their best values, and
    // constants dropped. The log determinant of R is twice the sum of log L_ii, which cancels the
    // factor 1/2 in front of it.
    out.objective = 0.5 * n * std::log(out.sigma2) + diag.array().log().sum();
    return std::isfinite(out.objective);
  }
  return false;
}

namespace {

// The likelihood problem on a fixed set of samples.
class Likelihood {
 public:
  Likelihood(const Matrix& x, const Vector& y, const KrigingOptions& options)
      : y_(y),
        f_(trend_matrix(x, options.trend)),
        kernel_(options.kernel),
        nugget_(options.nugget),
        n_(x.rows()) {
    // Four samples give 4 * 3 / 2 = 6 rows, in the order (1,0), (2,0), (3,0), (2,1), (3,1), (3,2).
    // The loops in operator() must walk pairs in the same order, since p is their sole link to a
    // row.
    const Eigen::Index pairs = n_ * (n_ - 1) / 2;
    sq_.resize(pairs, x.cols());
    Eigen::Index p = 0;
    for (Eigen::Index j = 0; j < n_; ++j)
      for (Eigen::Index i = j + 1; i < n_; ++i, ++p)
        sq_.row(p) = (x.row(i) - x.row(j)).array().square();
  }

  // The objective at log length scales `psi`, and its gradient when `grad`
  // is not null. Failed factorisations give a large value and no slope.
  double operator()(const Vector& psi, double* grad) const {
    const Vector inv_l2 = (-2.0 * psi.array()).exp();
    const Vector h2 = sq_ * inv_l2;
    // Only the diagonal and the lower triangle are filled. Code that reads r here must not touch
    // the upper half, which stays uninitialised.
    Matrix r(n_, n_);
    Eigen::Index p = 0;
    for (Eigen::Index j = 0; j < n_; ++j) {
      r(j, j) = 1.0;
      for (Eigen::Index i = j + 1; i < n_; ++i, ++p) r(i, j) = correlation(kernel_, h2(p));
    }
    Factored fac;
    if (!factor(r, nugget_, f_, y_, fac)) {
      if (grad) std::fill(grad, grad + psi.size(), 0.0);
      return kFailed;
    }
    if (grad) {
      // d objective / d psi_k = 1/2 tr(W dR_k), W = R^-1 - alpha alpha' / sigma2.
      Matrix w = fac.llt.solve(Matrix::Identity(n_, n_));
      w.noalias() -= fac.alpha * fac.alpha.transpose() / fac.sigma2;
      // dR_k is symmetric with a zero diagonal, so the two triangles cancel the factor 1/2 and the
      // trace becomes a plain sum over pairs i > j. The weights do not depend on k, so one matrix
      // product serves all inputs.
      Vector weighted(sq_.rows());
      p = 0;
      for (Eigen::Index j = 0; j < n_; ++j)
        for (Eigen::Index i = j + 1; i < n_; ++i, ++p)
          weighted(p) = w(i, j) * correlation_slope(kernel_, h2(p));
      const Vector g = (sq_.transpose() * weighted).cwiseProduct(inv_l2);
      std::copy(g.data(), g.data() + g.size(), grad);
    }
    return fac.objective;
  }

  static constexpr double kFailed = 1e10;

 private:
  Vector y_;
  Matrix f_;
  Matrix sq_;  // squared differences per input, one row per pair i > j
  KrigingKernel kernel_;
  double nugget_;
  Eigen::Index n_;
};

// A spread subset of `m` rows: farthest-point selection from the row nearest
// the box centre.
std::vector<Eigen::Index> spread_subset(const Matrix& x, std::size_t m) {
  // `m` must not exceed the row count; likelihood_samples calls this only with fewer. For one
  // input with rows 0, 0.4 and 1 and m = 2, row 0.4 is nearest 0.5 and comes first, then 1, whose
  // squared distance 0.36 beats 0.16.
  const Eigen::Index n = x.rows();
  Vector dist = (x.rowwise() - Eigen::RowVectorXd::Constant(x.cols(), 0.5)).rowwise().squaredNorm();
  Eigen::Index next = 0;
  dist.minCoeff(&next);
  // From here dist changes meaning, from distance to the centre to squared distance to the nearest
  // chosen row. A chosen row drops to 0, so it is not picked again while another row lies apart
  // from the chosen ones.
  dist.setConstant(std::numeric_limits<double>::infinity());
  std::vector<Eigen::Index> chosen;
  while (chosen.size() < m) {
    chosen.push_back(next);
    for (Eigen::Index i = 0; i < n; ++i)
      dist(i) = std::min(dist(i), (x.row(i) - x.row(next)).squaredNorm());
    dist.maxCoeff(&next);
  }
  return chosen;
}

// Starting points: one isotropic guess, the rest a Latin hypercube in log space.
std::vector<Vector> start_points(std::size_t d, int starts, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // A count of zero or less still gives one start, the isotropic guess at length scale 0.3.
  const int s = std::max(starts, 1);
  std::vector<Vector> points(s, Vector::Constant(static_cast<Eigen::Index>(d), std::log(0.3)));
  const int lhs = s - 1;
  // Each input gets its own permutation of the strata, so the lhs points cover every stratum of
  // every input once. With lhs = 4 a stratum spans a factor 100^(1/4), about 3.16: the first runs
  // from 0.03 to about 0.095. The lhs > 0 test also avoids dividing by zero.
  for (std::size_t k = 0; k < d && lhs > 0; ++k) {
    std::vector<int> perm(lhs);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    for (int i = 0; i < lhs; ++i)
      points[i + 1](k) = kStartMin + (perm[i] + unit(rng)) / lhs * (kStartMax - kStartMin);
  }
  return points;
}

// The samples the likelihood is measured on: all, or a spread subset of
// options.max_likelihood_samples.
std::pair<Matrix, Vector> likelihood_samples(const Matrix& x, const Vector& y,
                                             const KrigingOptions& options) {
  if (static_cast<std::size_t>(x.rows()) <= options.max_likelihood_samples) return {x, y};
  const auto rows = spread_subset(x, options.max_likelihood_samples);
  Matrix xs(static_cast<Eigen::Index>(rows.size()), x.cols());
  Vector ys(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    xs.row(static_cast<Eigen::Index>(i)) = x.row(rows[i]);
    ys(static_cast<Eigen::Index>(i)) = y(rows[i]);
  }
  return {std::move(xs), std::move(ys)};
}

}  // namespace

// Evaluates sigma2 at given log length scales on the same samples the search would use, so the
// value matches that likelihood. Falls back to 1 when the matrix cannot be factored.
double likelihood_process_variance(const Matrix& x, const Vector& y, const Vector& psi,
                                   const KrigingOptions& options) {
  const auto [xs, ys] = likelihood_samples(x, y, options);
  Matrix r = cross_correlation(xs, xs, (-2.0 * psi.array()).exp(), options.kernel);
  r.diagonal().setOnes();
  Factored fac;
  if (!factor(r, options.nugget, trend_matrix(xs, options.trend), ys, fac)) return 1.0;
  return fac.sigma2;
}

Vector maximise_likelihood(const Matrix& x, const Vector& y, const KrigingOptions& options) {
  const std::size_t d = x.cols();
  const auto [xs, ys] = likelihood_samples(x, y, options);
  const Likelihood likelihood(xs, ys, options);

  // Each start is optimised on a thread of its own (the starts are
  // independent and the likelihood is only read), at most as many at once
  // as there are cores; the best end point wins, ties to the earlier start.
  const std::vector<Vector> starts = start_points(d, options.starts, options.seed);
  // Sized before the threads run, and each start writes only its own index, so no lock is needed.
  // An infinite value marks a start that produced no result.
  std::vector<Vector> ends(starts.size());
  std::vector<double> values(starts.size(), std::numeric_limits<double>::infinity());
  auto optimise = [&](std::size_t k) {
    nlopt::opt opt(nlopt::LD_LBFGS, static_cast<unsigned>(d));
    opt.set_lower_bounds(kLogMin);
    opt.set_upper_bounds(kLogMax);
    opt.set_ftol_rel(1e-9);
    opt.set_xtol_rel(1e-6);
    opt.set_maxeval(400);
    struct Objective {
      const Likelihood* likelihood;
      std::stop_token stop;
    } objective{&likelihood, options.stop};
    auto fn = [](unsigned n, const double* v, double* g, void* data) -> double {
      const auto& o = *static_cast<const Objective*>(data);
      // The exception is how a stop request leaves the optimiser. It arrives at the inner catch,
      // which sees the request and returns without recording a result.
      if (o.stop.stop_requested()) throw nlopt::forced_stop();
      return (*o.likelihood)(Eigen::Map<const Vector>(v, n), g);
    };
    opt.set_min_objective(fn, &objective);
    std::vector<double> psi(starts[k].data(), starts[k].data() + d);
    double value = std::numeric_limits<double>::infinity();
    try {
      try {
        opt.optimize(psi, value);
      } catch (const std::exception&) {
        if (options.stop.stop_requested()) return;
        // Round-off limits and similar stops leave the best point found in psi.
        value = likelihood(Eigen::Map<const Vector>(psi.data(), d), nullptr);
      }
      ends[k] = Eigen::Map<const Vector>(psi.data(), d);
      values[k] = value;
    } catch (const std::exception&) {
      // Out of memory on this thread: the start is lost, not the process.
    }
  };
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of 1.
  const std::size_t width = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t first = 0; first < starts.size(); first += width) {
    // The jthreads join when `running` is destroyed at the end of each pass, so a batch finishes
    // before the next begins. The calling thread takes the first start itself: with 10 starts and
    // 4 cores the batches are 0-3, 4-7 and 8-9.
    std::vector<std::jthread> running;
    const std::size_t last = std::min(starts.size(), first + width);
    for (std::size_t k = first + 1; k < last; ++k) running.emplace_back(optimise, k);
    optimise(first);
  }
  // Checked after the threads have joined, so the cancellation is thrown on the caller's thread.
  if (options.stop.stop_requested()) throw OperationCancelled();
  // Returned unchanged if no start gives a finite value. An end point at kFailed is finite and can
  // still win, but not over a start with a lower value.
  Vector best = Vector::Constant(d, std::log(0.3));
  double best_value = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < starts.size(); ++k)
    if (std::isfinite(values[k]) && values[k] < best_value) {
      best_value = values[k];
      best = ends[k];
    }
  return best;
}

// Expects v = L^-1 r and u = F~' v - f for one point. The u term adds the uncertainty of the
// estimated trend; the clamp removes small negative values that rounding leaves near samples.
double kriging_variance(const Factored& fac, const Vector& v, const Vector& u) {
  const double mse = 1.0 - v.squaredNorm() + u.dot(fac.gram.solve(u));
  return fac.sigma2 * std::max(mse, 0.0);
}

double likelihood_search_bytes(std::size_t n_samples, std::size_t n_inputs,
                               const KrigingOptions& options) {
  // Given length scales skip the search, so it needs no memory.
  if (options.length_scales) return 0;
  constexpr double kDouble = sizeof(double);
  const double d = static_cast<double>(n_inputs);
  const double m = static_cast<double>(std::min(n_samples, options.max_likelihood_samples));
  const double at_once = static_cast<double>(
      std::min<std::size_t>(static_cast<std::size_t>(std::max(options.starts, 1)),
                            std::max(1u, std::thread::hardware_concurrency())));
  // The squared differences of every pair, then per start the correlation
  // matrix, its copy and factor, and the gradient's inverse.
  return m * m / 2 * d * kDouble + at_once * 4 * m * m * kDouble;
}

namespace {

// Holds the training samples with their factorisation and never changes after construction.
// Predictions must use the kernel, trend and inv_l2 that produced fac_, since its weights hold for
// that combination alone.
class KrigingModel final : public Model {
 public:
  KrigingModel(Matrix x, Vector inv_l2, KrigingKernel kernel, KrigingTrend trend, Factored fac)
      : x_(std::move(x)),
        inv_l2_(std::move(inv_l2)),
        kernel_(kernel),
        trend_(trend),
        fac_(std::move(fac)) {}

  bool has_variance() const override { return true; }
  std::size_t byte_size() const override {
    return matrix_bytes(x_) + matrix_bytes(inv_l2_) + matrix_bytes(fac_.llt.matrixLLT()) +
           matrix_bytes(fac_.f_tilde) + matrix_bytes(fac_.gram.matrixLLT()) +
           matrix_bytes(fac_.beta) + matrix_bytes(fac_.alpha);
  }

  void predict(const Matrix& x, Vector& mean, Vector* variance) const override {
    mean.resize(x.rows());
    if (variance) variance->resize(x.rows());
    // In blocks, so that many points never need an n-by-m matrix at once.
    constexpr Eigen::Index kBlock = 256;
    for (Eigen::Index start = 0; start < x.rows(); start += kBlock) {
      const Eigen::Index m = std::min(kBlock, x.rows() - start);
      const Matrix xb = x.middleRows(start, m);
      const Matrix r = cross_correlation(x_, xb, inv_l2_, kernel_);  // n x m
      const Matrix f = trend_matrix(xb, trend_);                     // m x p
      mean.segment(start, m) = f * fac_.beta + r.transpose() * fac_.alpha;
      // The mean needs just products with stored vectors. The triangular solve below costs on the
      // order of n^2 per point, so it is skipped when no variance is asked for.
      if (!variance) continue;
      const Matrix v = fac_.llt.matrixL().solve(r);                   // n x m
      const Matrix u = fac_.f_tilde.transpose() * v - f.transpose();  // p x m
      const Matrix gu = fac_.gram.solve(u);
      for (Eigen::Index j = 0; j < m; ++j) {
        const double mse = 1.0 - v.col(j).squaredNorm() + u.col(j).dot(gu.col(j));
        (*variance)(start + j) = fac_.sigma2 * std::max(mse, 0.0);
      }
    }
  }

  bool has_gradient() const override { return true; }

  // With g the kernel's slope (correlation_slope), dr_i/dx_k =
  // -g(h2_i) (x_k - x_ik) / l_k^2. The mean's gradient is df' beta +
  // dr' alpha; the variance's, from s2 = sigma2 (1 - v'v + u' G^-1 u),
  // is 2 sigma2 ((z - w)' dr - (G^-1 u)' df) with w = R^-1 r and
  // z = L^-T F~ G^-1 u.
  void predict_gradient(const Matrix& x, Matrix& mean_gradient,
                        Matrix* variance_gradient) const override {
    const Eigen::Index n = x_.rows(), d = x_.cols();
    mean_gradient.resize(x.rows(), d);
    if (variance_gradient) variance_gradient->resize(x.rows(), d);
    Vector r(n), g(n);
    Matrix dr(n, d);
    for (Eigen::Index j = 0; j < x.rows(); ++j) {
      for (Eigen::Index i = 0; i < n; ++i) {
        double h2 = 0;
        for (Eigen::Index k = 0; k < d; ++k) {
          const double dx = x(j, k) - x_(i, k);
          h2 += dx * dx * inv_l2_(k);
        }
        r(i) = correlation(kernel_, h2);
        g(i) = correlation_slope(kernel_, h2);
        for (Eigen::Index k = 0; k < d; ++k) dr(i, k) = -g(i) * (x(j, k) - x_(i, k)) * inv_l2_(k);
      }
      Eigen::RowVectorXd dm = fac_.alpha.transpose() * dr;
      // A constant trend has zero derivative; a linear one adds its slopes, which sit after the
      // constant in beta.
      if (trend_ == KrigingTrend::Linear) dm += fac_.beta.tail(d).transpose();
      mean_gradient.row(j) = dm;
      if (!variance_gradient) continue;
      const Matrix f = trend_matrix(x.row(j), trend_);
      const Vector v = fac_.llt.matrixL().solve(r);
      const Vector u = fac_.f_tilde.transpose() * v - f.transpose();
      const Vector gu = fac_.gram.solve(u);
      const double mse = 1.0 - v.squaredNorm() + u.dot(gu);
      // predict clamps the variance to 0 here, so its gradient is set to 0 to match.
      if (mse <= 0) {
        variance_gradient->row(j).setZero();
        continue;
      }
      const Vector w = fac_.llt.matrixU().solve(v);
      const Vector z = fac_.llt.matrixU().solve(Vector(fac_.f_tilde * gu));
      Eigen::RowVectorXd dv = (z - w).transpose() * dr;
      if (trend_ == KrigingTrend::Linear) dv -= gu.tail(d).transpose();
      variance_gradient->row(j) = 2.0 * fac_.sigma2 * dv;
    }
  }

  // Closed-form leave-one-out residuals with the trend re-estimated:
  // e_i = alpha_i / Q_ii, Q = R^-1 - R^-1 F (F' R^-1 F)^-1 F' R^-1.
  Vector loo_residuals() const {
    const Eigen::Index n = x_.rows();
    // R^-1 = L^-T L^-1, so its diagonal is the squared column norms of L^-1 and the full inverse
    // is never formed.
    const Matrix l_inv = fac_.llt.matrixL().solve(Matrix::Identity(n, n));
    const Vector r_inv_diag = l_inv.colwise().squaredNorm().transpose();
    const Matrix r_inv_f = fac_.llt.matrixU().solve(fac_.f_tilde);  // n x p
    const Matrix g_inv_ft = fac_.gram.solve(r_inv_f.transpose());   // p x n
    Vector e(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      // For R = I, a constant trend and 4 samples, q = 1 - 1/4 = 0.75. A sample 3 above the mean
      // of all gives e = 3 / 0.75 = 4, its distance from the mean of the other three. Kernel
      // parameters are not refitted.
      const double q = r_inv_diag(i) - r_inv_f.row(i).dot(g_inv_ft.col(i));
      e(i) = fac_.alpha(i) / q;
    }
    return e;
  }

  const Factored& factored() const { return fac_; }

  Eigen::Index inputs() const override { return x_.cols(); }
  // The field order is the stored format: read_kriging_model reads the same sequence, starting
  // after the model tag.
  void encode(PortableWriter& w) const override {
    w.u8(static_cast<std::uint8_t>(ModelTag::Kriging));
    w.u8(static_cast<std::uint8_t>(kernel_));
    w.u8(static_cast<std::uint8_t>(trend_));
    write_matrix(w, x_);
    write_vector(w, inv_l2_);
    write_llt(w, fac_.llt);
    w.f64(fac_.nugget);
    write_matrix(w, fac_.f_tilde);
    write_llt(w, fac_.gram);
    write_vector(w, fac_.beta);
    write_vector(w, fac_.alpha);
    w.f64(fac_.sigma2);
    w.f64(fac_.objective);
  }

 private:
  Matrix x_;
  Vector inv_l2_;
  KrigingKernel kernel_;
  KrigingTrend trend_;
  Factored fac_;
};

}  // namespace

std::shared_ptr<const Model> read_kriging_model(PortableReader& r) {
  const auto kernel = read_enum(r, KrigingKernel::Matern52, "Kriging kernel");
  const auto trend = read_enum(r, KrigingTrend::Linear, "Kriging trend");
  Matrix x = read_matrix(r);
  Vector inv_l2 = read_vector(r);
  Factored fac;
  fac.llt = read_llt(r);
  fac.nugget = r.f64();
  fac.f_tilde = read_matrix(r);
  fac.gram = read_llt(r);
  fac.beta = read_vector(r);
  fac.alpha = read_vector(r);
  fac.sigma2 = r.f64();
  fac.objective = r.f64();
  const Eigen::Index n = x.rows(), d = x.cols();
  const auto p = static_cast<Eigen::Index>(trend_terms(static_cast<std::size_t>(d), trend));
  // Predictions multiply and solve with these parts without checking shapes, so they must agree
  // first. With 20 samples, 3 inputs and a linear trend, p = 4: f_tilde is 20 x 4, beta has 4
  // entries, alpha 20 and inv_l2 3.
  if (n == 0 || inv_l2.size() != d || fac.llt.matrixLLT().rows() != n || fac.f_tilde.rows() != n ||
      fac.f_tilde.cols() != p || fac.gram.matrixLLT().rows() != p || fac.beta.size() != p ||
      fac.alpha.size() != n)
    r.fail("is damaged: the parts of a Kriging model do not fit together");
  return std::make_shared<KrigingModel>(std::move(x), std::move(inv_l2), kernel, trend,
                                        std::move(fac));
}

// One sample more than trend terms leaves a residual to estimate sigma2 from and keeps the
// leave-one-out divisor from vanishing. A linear trend needs 7 samples for 5 inputs; a constant
// one needs 3. fit_kriging does not test this itself.
std::size_t kriging_min_samples(std::size_t n_inputs, KrigingTrend trend) {
  return std::max<std::size_t>(trend_terms(n_inputs, trend) + 1, 3);
}

double kriging_fit_bytes(std::size_t n_samples, std::size_t n_inputs,
                         const KrigingOptions& options) {
  constexpr double kDouble = sizeof(double);
  const double n = static_cast<double>(n_samples);
  const double d = static_cast<double>(n_inputs);
  const double search = likelihood_search_bytes(n_samples, n_inputs, options);
  // The correlation matrix, the copy that is factored, the factor the model
  // keeps and the inverse factor of the leave-one-out residuals.
  const double fit = 4 * n * n * kDouble + 4 * n * (d + 2) * kDouble;
  // The larger, not the sum, because the search has released its matrices before the final fit
  // allocates its own.
  return std::max(search, fit);
}

FitResult fit_kriging(const Matrix& x, const Vector& y, const KrigingOptions& options) {
  // Given length scales must be positive, as their logs are taken. A scale of 0.5 becomes psi =
  // -0.693 and then inv_l2 = 4.
  const Vector psi = options.length_scales ? Vector(options.length_scales->array().log())
                                           : maximise_likelihood(x, y, options);
  const Vector inv_l2 = (-2.0 * psi.array()).exp();
  if (options.stop.stop_requested()) throw OperationCancelled();
  // Uses all samples, even when the search ran on a subset, so the nugget, variance and objective
  // reported below can differ from those seen in the search.
  Matrix r = cross_correlation(x, x, inv_l2, options.kernel);
  r.diagonal().setOnes();
  Factored fac;
  if (!factor(r, options.nugget, trend_matrix(x, options.trend), y, fac))
    throw InvalidArgument(
        "Kriging failed: the correlation matrix of the samples cannot be factored even with a "
        "nugget of 1e-4 (are some designs nearly identical?)");
  // Copied out now because fac is moved into the model next.
  const double nugget = fac.nugget, sigma2 = fac.sigma2, objective = fac.objective;
  auto model =
      std::make_shared<KrigingModel>(x, inv_l2, options.kernel, options.trend, std::move(fac));
  FitResult result;
  // loo_residuals belongs to KrigingModel and is not an override, so it is called while the
  // pointer still has that type.
  result.loo_residuals = model->loo_residuals();
  result.hyperparameters = {{"length_scales", to_std(psi.array().exp().matrix())},
                            {"nugget", {nugget}},
                            {"process_variance", {sigma2}},
                            {"neg_concentrated_log_likelihood", {objective}}};
  result.model = std::move(model);
  return result;
}

}  // namespace vz::surrogate
