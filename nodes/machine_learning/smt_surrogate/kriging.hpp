#pragma once

// Kriging (Gaussian-process regression) with one length scale per input, a
// constant or linear trend and a small nugget. Length scales are fitted by
// maximum likelihood: the likelihood with the trend and process variance
// concentrated out is minimised with L-BFGS and its analytic gradient, from
// several starts spread by a Latin hypercube in log space.

#include <cstdint>
#include <optional>
#include <stop_token>

#include "model.hpp"

namespace vz::surrogate {

enum class KrigingKernel { SquaredExponential, Matern52 };
enum class KrigingTrend { Constant, Linear };

struct KrigingOptions {
  KrigingKernel kernel = KrigingKernel::SquaredExponential;
  KrigingTrend trend = KrigingTrend::Constant;
  // Added to the correlation matrix's diagonal; raised tenfold (up to 1e-4)
  // when the matrix is too ill-conditioned to factor.
  double nugget = 1e-10;
  int starts = 5;
  std::uint64_t seed = 0;
  // Fixed length scales (unit-box units): no likelihood fit.
  std::optional<Vector> length_scales;
  // Above this many samples the likelihood is maximised on a spread subset of
  // this size; the model itself uses every sample.
  std::size_t max_likelihood_samples = 400;
  // Asked to stop: the likelihood search ends at its next evaluation and the
  // fit throws OperationCancelled.
  std::stop_token stop;
};

// Samples needed for the trend (its terms plus one).
std::size_t kriging_min_samples(std::size_t n_inputs, KrigingTrend trend);

// `x` holds one sample per row in the unit box, `y` the standardised output.
// Throws InvalidArgument when the correlation matrix cannot be factored.
FitResult fit_kriging(const Matrix& x, const Vector& y, const KrigingOptions& options);

// Bytes a fit on `n_samples` designs over `n_inputs` variables holds at its
// peak: the likelihood search on its subset (every start under way at once),
// then the full correlation matrix, its factor and the leave-one-out inverse.
double kriging_fit_bytes(std::size_t n_samples, std::size_t n_inputs,
                         const KrigingOptions& options);

}  // namespace vz::surrogate
