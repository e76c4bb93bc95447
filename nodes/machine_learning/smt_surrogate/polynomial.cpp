/*
 * Fits a polynomial by least squares and predicts with it, over inputs rescaled by 2x - 1.
 * monomials lists the terms as exponent vectors, design_matrix evaluates them at the rows of x,
 * and fit_polynomial solves for one coefficient per term. The resulting model keeps terms and
 * coefficients and rebuilds the design matrix to predict. The two are matched by position, so
 * their order must survive encoding and reading back.
 */
#include "polynomial.hpp"

#include <Eigen/QR>
#include <cmath>
#include <string>
#include <vector>

#include "model_codec.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::surrogate {
namespace {

using Exponents = std::vector<int>;

// Every exponent vector of total degree <= `degree`, by increasing degree.
std::vector<Exponents> monomials(std::size_t d, int degree) {
  std::vector<Exponents> all{Exponents(d, 0)};
  std::vector<Exponents> last = all;
  for (int deg = 1; deg <= degree; ++deg) {
    std::vector<Exponents> next;
    // Raising one variable at or after the last raised one gives each
    // monomial once.
    for (const Exponents& e : last) {
      std::size_t first = 0;
      for (std::size_t k = 0; k < d; ++k)
        if (e[k] > 0) first = k;
      // For two variables and degree 2 this gives 1, a, b, aa, ab, bb: a may raise a or b, but b
      // only b, so ab does not appear twice.
      for (std::size_t k = first; k < d; ++k) {
        Exponents raised = e;
        ++raised[k];
        next.push_back(std::move(raised));
      }
    }
    all.insert(all.end(), next.begin(), next.end());
    last = std::move(next);
  }
  return all;
}

Matrix design_matrix(const Matrix& x, const std::vector<Exponents>& terms,
                     const std::stop_token& stop = {}) {
  // Maps 0, 0.5 and 1 to -1, 0 and 1. Fitting and prediction both pass through here, so the
  // coefficients hold only for this scaling.
  const Matrix z = (2.0 * x.array() - 1.0).matrix();
  Matrix a(x.rows(), static_cast<Eigen::Index>(terms.size()));
  for (std::size_t t = 0; t < terms.size(); ++t) {
    throw_if_stopped(stop);
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
      double v = 1.0;
      for (std::size_t k = 0; k < terms[t].size(); ++k)
        for (int p = 0; p < terms[t][k]; ++p) v *= z(i, k);
      a(i, t) = v;
    }
  }
  return a;
}

class PolynomialModel final : public Model {
 public:
  PolynomialModel(std::vector<Exponents> terms, Vector coef)
      : terms_(std::move(terms)), coef_(std::move(coef)) {}
  void predict(const Matrix& x, Vector& mean, Vector*) const override {
    mean = design_matrix(x, terms_) * coef_;
  }
  std::size_t byte_size() const override {
    std::size_t bytes = matrix_bytes(coef_);
    for (const Exponents& e : terms_) bytes += sizeof(Exponents) + e.size() * sizeof(int);
    return bytes;
  }
  // Reading the front is valid because monomials starts with the constant term and
  // read_polynomial_model refuses zero terms.
  Eigen::Index inputs() const override { return static_cast<Eigen::Index>(terms_.front().size()); }
  void encode(PortableWriter& w) const override {
    w.u8(static_cast<std::uint8_t>(ModelTag::Polynomial));
    w.u64(terms_.size());
    w.u64(terms_.front().size());
    for (const Exponents& e : terms_)
      for (int k : e) w.u8(static_cast<std::uint8_t>(k));
    write_vector(w, coef_);
  }

 private:
  std::vector<Exponents> terms_;
  Vector coef_;
};

}  // namespace

std::shared_ptr<const Model> read_polynomial_model(PortableReader& r) {
  const std::uint64_t n_terms = r.u64();
  const std::uint64_t d = r.u64();
  // Checked before the loop below allocates by these counts, so damaged data cannot ask for an
  // enormous list.
  if (n_terms == 0 || d == 0 || n_terms > (1u << 24) || d > (1u << 16))
    r.fail("is damaged: a polynomial of " + std::to_string(n_terms) + " terms in " +
           std::to_string(d) + " inputs");
  std::vector<Exponents> terms;
  for (std::uint64_t t = 0; t < n_terms; ++t) {
    Exponents e(d);
    for (auto& k : e) {
      k = r.u8();
      // Tests each exponent, not their sum.
      if (k > 3) r.fail("is damaged: a polynomial term of degree above 3");
    }
    terms.push_back(std::move(e));
  }
  Vector coef = read_vector(r);
  if (coef.size() != static_cast<Eigen::Index>(n_terms))
    r.fail("is damaged: a polynomial's coefficients do not match its terms");
  return std::make_shared<PolynomialModel>(std::move(terms), std::move(coef));
}

std::size_t polynomial_terms(std::size_t n_inputs, int degree) {
  // C(n + degree, degree)
  std::size_t terms = 1;
  // Multiplying before dividing keeps the division exact: 3 inputs at degree 2 give 1 * 4 / 1 = 4,
  // then 4 * 5 / 2 = 10.
  for (int k = 1; k <= degree; ++k) terms = terms * (n_inputs + k) / k;
  return terms;
}

double polynomial_fit_bytes(std::size_t n_samples, std::size_t n_inputs, int degree) {
  const double n = static_cast<double>(n_samples);
  const double t = static_cast<double>(polynomial_terms(n_inputs, degree));
  // The design matrix, the QR's copy of it, the identity block and thin Q
  // made from it, and the small triangular factor.
  return 4 * n * t * sizeof(double) + t * t * sizeof(double);
}

FitResult fit_polynomial(const Matrix& x, const Vector& y, int degree,
                         const std::stop_token& stop) {
  auto terms = monomials(x.cols(), degree);
  const Matrix a = design_matrix(x, terms, stop);
  const Eigen::ColPivHouseholderQR<Matrix> qr(a);
  throw_if_stopped(stop);
  // The rank cannot exceed the number of rows, so fewer designs than terms also end here.
  if (qr.rank() < a.cols())
    throw InvalidArgument("The samples do not determine a polynomial of degree " +
                          std::to_string(degree) + ": its " + std::to_string(a.cols()) +
                          " terms have rank " + std::to_string(qr.rank()) + " over these designs");
  const Vector coef = qr.solve(y);
  FitResult result;
  // Leverages from the thin Q factor; an interpolating fit (every leverage
  // one) has no leave-one-out estimate.
  const Matrix q = qr.householderQ() * Matrix::Identity(a.rows(), a.cols());
  const Vector leverage = q.rowwise().squaredNorm();
  // Gives leave-one-out errors without refitting: a residual of 0.2 at leverage 0.5 becomes 0.4. A
  // single leverage near one would divide by almost zero, so the residuals are then left unset for
  // all designs.
  if ((leverage.array() < 1.0 - 1e-8).all())
    result.loo_residuals = (y - a * coef).array() / (1.0 - leverage.array());
  result.hyperparameters = {{"degree", {static_cast<double>(degree)}},
                            {"coefficients", to_std(coef)}};
  result.model = std::make_shared<PolynomialModel>(std::move(terms), coef);
  return result;
}

}  // namespace vz::surrogate
