#pragma once

// Least-squares polynomial of total degree 1 to 3 with every interaction
// term, on inputs mapped to [-1, 1]. Leave-one-out residuals come from the
// hat matrix: e_i = r_i / (1 - h_ii).

#include <stop_token>

#include "model.hpp"

namespace vz::surrogate {

// Number of terms of a full polynomial of `degree` in `n_inputs` variables.
std::size_t polynomial_terms(std::size_t n_inputs, int degree);

// Throws InvalidArgument when the samples do not determine every coefficient,
// OperationCancelled when asked to stop (checked term by term).
FitResult fit_polynomial(const Matrix& x, const Vector& y, int degree,
                         const std::stop_token& stop = {});

// Bytes a fit on `n_samples` designs over `n_inputs` variables holds at its
// peak: the design matrix, its QR factors and the thin Q.
double polynomial_fit_bytes(std::size_t n_samples, std::size_t n_inputs, int degree);

}  // namespace vz::surrogate
