/*
 * Fits and evaluates radial basis function models. fit_rbf calls solve for one shape or for each
 * shape on a grid, keeps the solution with the smallest leave-one-out error, and splits its
 * coefficients into the weights and tail of an RbfModel. Fitting and prediction build their
 * matrices through the same basis_matrix and tail helpers, so both use the same formulas and
 * column order. A model written by encode is rebuilt by read_rbf_model, which must read the fields
 * in the order they were written.
 */
#include "rbf.hpp"

#include <Eigen/LU>
#include <cmath>
#include <limits>

#include "model_codec.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::surrogate {
namespace {

double basis(RbfKernel kernel, double eps, double r2) {
  switch (kernel) {
    case RbfKernel::Gaussian:
      return std::exp(-eps * eps * r2);
    case RbfKernel::Multiquadric:
      return std::sqrt(1.0 + eps * eps * r2);
    // A zero distance occurs on the diagonal of each fit, where 0 * log(0) would give NaN; the
    // limit of the expression is 0.
    case RbfKernel::ThinPlateSpline:
      // r^2 log r, written with r^2 to spare the root.
      return r2 > 0 ? 0.5 * r2 * std::log(r2) : 0.0;
  }
  return 0.0;
}

// Columns of the tail: with 3 inputs, a thin-plate spline has 4 (a constant and one slope per
// input), the other kernels 1.
std::size_t tail_terms(std::size_t d, RbfKernel kernel) {
  return kernel == RbfKernel::ThinPlateSpline ? d + 1 : 1;
}

Matrix tail(const Matrix& x, RbfKernel kernel) {
  Matrix p(x.rows(), static_cast<Eigen::Index>(tail_terms(x.cols(), kernel)));
  p.col(0).setOnes();
  if (kernel == RbfKernel::ThinPlateSpline) p.rightCols(x.cols()) = x;
  return p;
}

Matrix basis_matrix(const Matrix& a, const Matrix& b, RbfKernel kernel, double eps,
                    const std::stop_token& stop = {}) {
  Matrix phi(a.rows(), b.rows());
  for (Eigen::Index j = 0; j < b.rows(); ++j) {
    // The stop token is polled once per 256 columns. predict passes no token, so a prediction is
    // not interrupted.
    if (j % 256 == 0) throw_if_stopped(stop);
    for (Eigen::Index i = 0; i < a.rows(); ++i)
      phi(i, j) = basis(kernel, eps, (a.row(i) - b.row(j)).squaredNorm());
  }
  return phi;
}

class RbfModel final : public Model {
 public:
  RbfModel(Matrix centres, RbfKernel kernel, double eps, Vector weights, Vector tail_coef)
      : centres_(std::move(centres)),
        kernel_(kernel),
        eps_(eps),
        weights_(std::move(weights)),
        tail_coef_(std::move(tail_coef)) {}

  // Works in the units of the centres, so the caller scales x first. The variance argument is
  // ignored and left as it was.
  void predict(const Matrix& x, Vector& mean, Vector*) const override {
    mean = basis_matrix(x, centres_, kernel_, eps_) * weights_ + tail(x, kernel_) * tail_coef_;
  }
  std::size_t byte_size() const override {
    return matrix_bytes(centres_) + matrix_bytes(weights_) + matrix_bytes(tail_coef_);
  }
  Eigen::Index inputs() const override { return centres_.cols(); }
  // The tag comes first to select the reader; read_rbf_model starts at the kernel byte, so the tag
  // must be consumed before it is called.
  void encode(PortableWriter& w) const override {
    w.u8(static_cast<std::uint8_t>(ModelTag::Rbf));
    w.u8(static_cast<std::uint8_t>(kernel_));
    write_matrix(w, centres_);
    w.f64(eps_);
    write_vector(w, weights_);
    write_vector(w, tail_coef_);
  }

 private:
  Matrix centres_;
  RbfKernel kernel_;
  double eps_;
  Vector weights_;
  Vector tail_coef_;
};

struct Solved {
  double eps = 0;
  Vector coef;  // weights then tail coefficients
  Vector loo;   // leave-one-out residuals
  // Infinity marks "no solution yet": a first finite trial beats it, and fit_rbf throws if it is
  // still there.
  double loo_sse = std::numeric_limits<double>::infinity();
};

// Solves the augmented system for one shape; Rippa's closed form gives the
// leave-one-out residuals c_i / (A^-1)_ii. False when the system is singular.
bool solve(const Matrix& x, const Vector& y, const RbfOptions& options, double eps, Solved& out) {
  const Eigen::Index n = x.rows();
  const Matrix p = tail(x, options.kernel);
  const Eigen::Index m = n + p.cols();
  Matrix a = Matrix::Zero(m, m);
  a.topLeftCorner(n, n) = basis_matrix(x, x, options.kernel, eps, options.stop);
  // Only the basis block gets the regularisation; the lower right corner of the system stays zero.
  a.topLeftCorner(n, n).diagonal().array() += options.regularisation;
  a.topRightCorner(n, p.cols()) = p;
  a.bottomLeftCorner(p.cols(), n) = p.transpose();
  throw_if_stopped(options.stop);
  const Eigen::PartialPivLU<Matrix> lu(a);
  // Written as a negated comparison so that a NaN condition estimate is rejected too. Nothing has
  // been stored in out at this point.
  if (!(lu.rcond() > 1e-12)) return false;
  throw_if_stopped(options.stop);
  // The explicit inverse is needed because its diagonal enters the leave-one-out formula.
  const Matrix a_inv = lu.inverse();
  // The zeros below y require the weights to be orthogonal to each tail column.
  Vector rhs = Vector::Zero(m);
  rhs.head(n) = y;
  out.coef = a_inv * rhs;
  out.loo = out.coef.head(n).cwiseQuotient(a_inv.diagonal().head(n));
  out.loo_sse = out.loo.squaredNorm();
  out.eps = eps;
  return out.coef.allFinite() && std::isfinite(out.loo_sse);
}

}  // namespace

std::shared_ptr<const Model> read_rbf_model(PortableReader& r) {
  const auto kernel = read_enum(r, RbfKernel::ThinPlateSpline, "RBF kernel");
  Matrix centres = read_matrix(r);
  const double eps = r.f64();
  Vector weights = read_vector(r);
  Vector tail_coef = read_vector(r);
  const auto terms =
      static_cast<Eigen::Index>(tail_terms(static_cast<std::size_t>(centres.cols()), kernel));
  // predict multiplies these parts together, so one weight per centre and one coefficient per tail
  // column must hold.
  if (weights.size() != centres.rows() || tail_coef.size() != terms)
    r.fail("is damaged: the parts of an RBF model do not fit together");
  return std::make_shared<RbfModel>(std::move(centres), kernel, eps, std::move(weights),
                                    std::move(tail_coef));
}

std::size_t rbf_min_samples(std::size_t n_inputs, RbfKernel kernel) {
  return tail_terms(n_inputs, kernel) + 1;
}

// Computed in double so that the squares cannot overflow an integer. For 1000 samples, 4 inputs
// and a Gaussian kernel, m is 1001 and the sum is about 40.1 million bytes.
double rbf_fit_bytes(std::size_t n_samples, std::size_t n_inputs, RbfKernel kernel) {
  const double m = static_cast<double>(n_samples + tail_terms(n_inputs, kernel));
  const double n = static_cast<double>(n_samples);
  // The system, its LU factors, its inverse and the basis block built
  // before it is copied in; the model keeps the centres and weights.
  return 4 * m * m * sizeof(double) + n * n * sizeof(double) +
         n * static_cast<double>(n_inputs + 2) * sizeof(double);
}

FitResult fit_rbf(const Matrix& x, const Vector& y, const RbfOptions& options) {
  Solved best;
  // The thin-plate spline does not use eps, so a grid would solve the same system repeatedly; 1.0
  // is a placeholder there.
  if (options.kernel == RbfKernel::ThinPlateSpline || options.shape) {
    solve(x, y, options, options.shape.value_or(1.0), best);
  } else {
    // A geometric grid of shapes from nearly flat to sharply peaked.
    for (double eps = 0.1; eps <= 40.0; eps *= 1.5) {
      // The grid runs 0.1, 0.15, 0.225 and so on to about 29.2, 15 shapes in all. Singular shapes
      // are skipped, and on a tie the flatter one stays.
      Solved trial;
      if (solve(x, y, options, eps, trial) && trial.loo_sse < best.loo_sse) best = std::move(trial);
    }
  }
  if (!std::isfinite(best.loo_sse))
    throw InvalidArgument(
        "Radial basis function fit failed: the interpolation system of the samples is singular");
  const Eigen::Index n = x.rows();
  FitResult result;
  result.loo_residuals = best.loo;
  result.hyperparameters = {{"shape", {best.eps}}, {"regularisation", {options.regularisation}}};
  result.model = std::make_shared<RbfModel>(x, options.kernel, best.eps, best.coef.head(n),
                                            best.coef.tail(best.coef.size() - n));
  return result;
}

}  // namespace vz::surrogate
