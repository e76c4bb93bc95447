#include "training.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <sstream>

#include "core/errors.hpp"
#include "core/number_format.hpp"
#include "polynomial.hpp"

namespace vz::surrogate {
namespace {

std::string model_label(const ModelOptions& options, std::size_t d) {
  switch (options.kind) {
    case ModelKind::Kriging:
      return std::string("Kriging with a ") +
             (options.kriging.trend == KrigingTrend::Constant ? "constant" : "linear") +
             " trend over " + std::to_string(d) + " design variable" + (d == 1 ? "" : "s");
    case ModelKind::Rbf:
      return "A radial basis function model over " + std::to_string(d) + " design variable" +
             (d == 1 ? "" : "s");
    case ModelKind::Polynomial:
      return "A polynomial of degree " + std::to_string(options.polynomial_degree) + " over " +
             std::to_string(d) + " design variable" + (d == 1 ? "" : "s");
  }
  return {};
}

// The first non-finite value of a column: its count and first design.
void check_finite(const Eigen::Ref<const Vector>& values, const std::vector<std::int64_t>& ids,
                  const std::string& what) {
  std::size_t bad = 0;
  std::int64_t first = 0;
  for (Eigen::Index i = 0; i < values.size(); ++i)
    if (!std::isfinite(values(i))) {
      if (bad++ == 0) first = ids[i];
    }
  if (bad > 0)
    throw InvalidArgument(what + " has a missing or non-finite value in " + std::to_string(bad) +
                          " design" + (bad == 1 ? "" : "s") + " (first: design " +
                          std::to_string(first) + "); remove or fill them before training");
}

}  // namespace

std::size_t min_samples(const ModelOptions& options, std::size_t n_inputs) {
  switch (options.kind) {
    case ModelKind::Kriging:
      return kriging_min_samples(n_inputs, options.kriging.trend);
    case ModelKind::Rbf:
      return rbf_min_samples(n_inputs, options.rbf.kernel);
    case ModelKind::Polynomial:
      return polynomial_terms(n_inputs, options.polynomial_degree);
  }
  return 0;
}

void check_inputs(const TrainingInputs& inputs, const ModelOptions& options) {
  const std::size_t n = inputs.x.rows(), d = inputs.x.cols();
  if (d == 0) throw InvalidArgument("The surrogate has no design variables to model over");
  if (const std::size_t needed = min_samples(options, d); n < needed)
    throw InvalidArgument(model_label(options, d) + " needs at least " + std::to_string(needed) +
                          " designs; the dataset has " + std::to_string(n));
  if (options.length_scales && options.length_scales->size() != d)
    throw InvalidArgument("length_scales has " + std::to_string(options.length_scales->size()) +
                          " values for " + std::to_string(d) + " design variables");
  for (std::size_t k = 0; k < d; ++k) {
    const std::string what = "Design variable '" + inputs.names[k] + "'";
    check_finite(inputs.x.col(k), inputs.design_ids, what);
    if (inputs.x.col(k).maxCoeff() == inputs.x.col(k).minCoeff())
      throw InvalidArgument(what + " has the same value (" + format_double(inputs.x(0, k)) +
                            ") in every design; leave it out of design_variable_ids");
  }
  // Identical designs make every interpolating model singular.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  auto row_less = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < d; ++k)
      if (inputs.x(a, k) != inputs.x(b, k)) return inputs.x(a, k) < inputs.x(b, k);
    return false;
  };
  std::sort(order.begin(), order.end(), row_less);
  for (std::size_t i = 1; i < n; ++i)
    if (!row_less(order[i - 1], order[i])) {
      const auto a = std::min(order[i - 1], order[i]), b = std::max(order[i - 1], order[i]);
      throw InvalidArgument("Designs " + std::to_string(inputs.design_ids[a]) + " and " +
                            std::to_string(inputs.design_ids[b]) +
                            " have the same design-variable values; remove the duplicates "
                            "before training");
    }
}

void check_target(const TrainingInputs& inputs, const TrainingTarget& target) {
  const std::string what = "Evaluation '" + target.name + "'";
  check_finite(target.y, inputs.design_ids, what);
  if (target.y.maxCoeff() == target.y.minCoeff())
    throw InvalidArgument(what + " has the same value (" + format_double(target.y(0)) +
                          ") in every design; there is nothing to model");
}

Quality quality_of(const Vector& observed, const Vector& residuals, std::string method) {
  Quality q{.method = std::move(method)};
  if (residuals.size() == 0 || residuals.size() != observed.size() || !residuals.allFinite())
    return q;
  const double sse = residuals.squaredNorm();
  const double sst = (observed.array() - observed.mean()).square().sum();
  q.rmse = std::sqrt(sse / static_cast<double>(residuals.size()));
  const double range = observed.maxCoeff() - observed.minCoeff();
  if (sst > 0) q.r2 = 1.0 - sse / sst;
  if (range > 0) q.nrmse = *q.rmse / range;
  return q;
}

void TrainedModel::predict(const Matrix& x, Vector& mean, Vector* variance) const {
  const Matrix unit =
      ((x.rowwise() - lower.transpose()).array().rowwise() / (upper - lower).transpose().array())
          .matrix();
  model->predict(unit, mean, variance);
  mean = (mean.array() * y_scale + y_mean).matrix();
  if (variance && model->has_variance()) *variance *= y_scale * y_scale;
}

TrainedModel train(const TrainingInputs& inputs, const TrainingTarget& target,
                   const ModelOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  TrainedModel out{.param_id = target.param_id, .name = target.name};
  out.lower = inputs.x.colwise().minCoeff().transpose();
  out.upper = inputs.x.colwise().maxCoeff().transpose();
  const Vector range = out.upper - out.lower;
  const Matrix unit =
      ((inputs.x.rowwise() - out.lower.transpose()).array().rowwise() / range.transpose().array())
          .matrix();
  out.y_mean = target.y.mean();
  out.y_scale = std::sqrt((target.y.array() - out.y_mean).square().mean());
  const Vector y_std = ((target.y.array() - out.y_mean) / out.y_scale).matrix();

  FitResult fit;
  switch (options.kind) {
    case ModelKind::Kriging: {
      KrigingOptions kriging = options.kriging;
      if (options.length_scales)
        kriging.length_scales =
            Eigen::Map<const Vector>(options.length_scales->data(), range.size())
                .cwiseQuotient(range);
      fit = fit_kriging(unit, y_std, kriging);
      break;
    }
    case ModelKind::Rbf:
      fit = fit_rbf(unit, y_std, options.rbf);
      break;
    case ModelKind::Polynomial:
      fit = fit_polynomial(unit, y_std, options.polynomial_degree);
      break;
  }
  // Length scales and variances in the units of the data.
  for (auto& [name, values] : fit.hyperparameters) {
    if (name == "length_scales")
      for (std::size_t k = 0; k < values.size(); ++k) values[k] *= range(k);
    if (name == "process_variance")
      for (double& v : values) v *= out.y_scale * out.y_scale;
  }
  out.model = std::move(fit.model);
  out.hyperparameters = std::move(fit.hyperparameters);
  out.quality = quality_of(target.y, fit.loo_residuals * out.y_scale, "leave-one-out");
  out.n_samples = inputs.x.rows();
  out.fit_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return out;
}

}  // namespace vz::surrogate
