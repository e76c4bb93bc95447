#pragma once

// Kriging that scales to whole design pools: each prediction is the Kriging
// predictor (mean and variance) of the design's nearest training samples,
// in the metric of length scales fitted once by maximum likelihood on a
// spread subset. Nothing grows faster than the samples: the model keeps the
// scaled samples, a k-d tree over them and the outputs, and each prediction
// factors one small matrix of its neighbours.
//
// Quality is measured on a held-out subset: each of an even selection of
// training designs is predicted from its neighbours without itself.

#include <cstddef>

#include "kriging.hpp"

namespace vz::surrogate {

struct LocalKrigingOptions {
  KrigingOptions kriging;  // kernel, trend, nugget, starts, seed, stop
  std::size_t neighbours = 100;
  // Designs held out one by one to measure the quality (an even selection).
  std::size_t validation_designs = 5000;
};

// `x` in the unit box, `y` standardised. The residuals of the result belong
// to the rows in `validated_rows`. Throws OperationCancelled when asked to
// stop (checked at each likelihood evaluation and every few predictions).
FitResult fit_local_kriging(const Matrix& x, const Vector& y, const LocalKrigingOptions& options);

// Bytes a fit holds at its peak: the likelihood search, or the model (the
// scaled samples and their tree) with the working matrices of one
// prediction per core.
double local_kriging_fit_bytes(std::size_t n_samples, std::size_t n_inputs,
                               const LocalKrigingOptions& options);

}  // namespace vz::surrogate
