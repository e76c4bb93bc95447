#pragma once

// Radial basis function interpolation with a polynomial tail (constant for
// the Gaussian and multiquadric kernels, linear for the thin-plate spline).
// Without a given shape parameter, the one with the smallest leave-one-out
// error on a grid is taken; leave-one-out residuals are in closed form.

#include <optional>
#include <stop_token>

#include "model.hpp"

namespace vz::surrogate {

enum class RbfKernel { Gaussian, Multiquadric, ThinPlateSpline };

struct RbfOptions {
  RbfKernel kernel = RbfKernel::Gaussian;
  std::optional<double> shape;  // epsilon in phi(epsilon r), unit-box units
  double regularisation = 1e-10;
  // Asked to stop: the fit throws OperationCancelled at its next shape
  // candidate or column of the interpolation matrix.
  std::stop_token stop;
};

std::size_t rbf_min_samples(std::size_t n_inputs, RbfKernel kernel);

FitResult fit_rbf(const Matrix& x, const Vector& y, const RbfOptions& options);

// Bytes a fit on `n_samples` designs over `n_inputs` variables holds at its
// peak: the interpolation system, its factors and inverse, and the model.
double rbf_fit_bytes(std::size_t n_samples, std::size_t n_inputs, RbfKernel kernel);

}  // namespace vz::surrogate
