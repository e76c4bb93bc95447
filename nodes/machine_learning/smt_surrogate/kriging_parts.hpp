#pragma once

// The pieces of Kriging that the full model and the local one share: the
// correlation kernels, the trend, the factored correlation matrix with the
// trend and variance concentrated out, and the likelihood search for the
// length scales. For the model files of this plug-in only.

#include <Eigen/Cholesky>

#include "kriging.hpp"

namespace vz::surrogate {

// Correlation at scaled squared distance h2 = sum_k (dx_k / l_k)^2.
double correlation(KrigingKernel kernel, double h2);

std::size_t trend_terms(std::size_t d, KrigingTrend trend);
// The trend's regressors at each row of `x` (a column of ones, then `x` for
// the linear trend).
Matrix trend_matrix(const Matrix& x, KrigingTrend trend);

// The correlation matrix with the trend and variance concentrated out.
struct Factored {
  Eigen::LLT<Matrix> llt;
  double nugget = 0;
  Matrix f_tilde;           // L^-1 F
  Eigen::LLT<Matrix> gram;  // F' R^-1 F
  Vector beta;
  Vector alpha;  // R^-1 (y - F beta)
  double sigma2 = 0;
  double objective = 0;  // n/2 log sigma2 + 1/2 log det R
};

// Factors `r` (its lower triangle, unit diagonal without nugget) with the
// nugget raised until the factorisation succeeds; false when it never does.
bool factor(const Matrix& r, double nugget, const Matrix& f, const Vector& y, Factored& out);

// The prediction variance at a point with v = L^-1 r (its correlations with
// the samples) and u = F~' v - f (f its trend regressors).
double kriging_variance(const Factored& fac, const Vector& v, const Vector& u);

// Log length scales (unit-box units) of the largest concentrated likelihood,
// searched on a spread subset of at most options.max_likelihood_samples.
// Throws OperationCancelled when options.stop is requested.
Vector maximise_likelihood(const Matrix& x, const Vector& y, const KrigingOptions& options);

// The process variance of the concentrated likelihood at log length scales
// `psi`, on the samples the search uses (1 when they cannot be factored).
double likelihood_process_variance(const Matrix& x, const Vector& y, const Vector& psi,
                                   const KrigingOptions& options);

// Bytes the likelihood search holds at its peak (0 with fixed length scales).
double likelihood_search_bytes(std::size_t n_samples, std::size_t n_inputs,
                               const KrigingOptions& options);

}  // namespace vz::surrogate
