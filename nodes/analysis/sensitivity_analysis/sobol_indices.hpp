#pragma once

// First-order and total Sobol indices of a surrogate's evaluations: Saltelli's
// sampling (two independent sample matrices A and B, and for each input the
// matrix A with that input's column taken from B), Jansen's estimators, and
// percentile bootstrap intervals over the base samples. Plain numbers in
// and out; runs on the worker pool against the immutable predictor.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "vurozivoze/nodes/surrogate_predictor.hpp"

namespace vz::sensitivity {

struct IndexPlan {
  std::vector<std::size_t> outputs;  // indices into the predictor's outputs
  std::size_t n_samples = 8192;      // base samples N; N (d + 2) predictions per output
  std::size_t n_bootstrap = 200;
  double confidence = 0.95;
  std::uint64_t seed = 0;
  std::stop_token stop;
};

struct Interval {
  double low = 0, high = 0;
};

struct OutputIndices {
  std::size_t output = 0;
  double variance = 0;                     // of the output over the box
  std::vector<double> first_order, total;  // per input
  std::vector<Interval> first_order_ci, total_ci;
};

struct IndexResult {
  std::vector<OutputIndices> outputs;
  std::string sampling;  // how A and B were drawn
};

// Throws InvalidArgument when an output is constant over the box,
// OperationCancelled on a stop.
IndexResult sobol_indices(const SurrogatePredictor& model, const IndexPlan& plan);

}  // namespace vz::sensitivity
