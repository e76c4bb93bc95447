/*
 * Trains one surrogate per evaluation and answers in the units of the data. Inputs are mapped to
 * the unit box by each column's minimum and maximum, values to zero mean and unit deviation; train
 * fits the chosen kind on those and TrainedModel undoes the scaling when it predicts. check_inputs
 * and check_target have to pass before train, which divides by the ranges and the deviation they
 * prove non-zero. Memory is budgeted separately: training_bytes estimates a run, and
 * reserve_memory charges it to a process-wide total until the reservation is destroyed.
 */
#include "training.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <sstream>

#include "local_kriging.hpp"
#include "polynomial.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/log.hpp"
#include "vurozivoze/core/number_format.hpp"

namespace vz::surrogate {
namespace {

// Opens the error messages of reserve_memory and check_inputs, which continue the sentence with
// "trained on" or "needs at least". n matters only for Kriging, where it decides between the local
// and the full form.
std::string model_label(const ModelOptions& options, std::size_t n, std::size_t d) {
  switch (options.kind) {
    case ModelKind::Kriging:
      if (options.local_kriging(n))
        return std::string("Local Kriging (each prediction from the ") +
               std::to_string(options.local_neighbours) + " nearest designs) over " +
               std::to_string(d) + " design variable" + (d == 1 ? "" : "s");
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
      // Counting goes on after the first hit, but only the first id is kept. ids must run parallel
      // to the rows of values.
      if (bad++ == 0) first = ids[i];
    }
  if (bad > 0)
    throw InvalidArgument(what + " has a missing or non-finite value in " + std::to_string(bad) +
                          " design" + (bad == 1 ? "" : "s") + " (first: design " +
                          std::to_string(first) + "); remove or fill them before training");
}

// Units are powers of 1024, and anything below 1 MB is printed in plain bytes: 1.5 * 1024^3 gives
// "1.5 GB", 524288 gives "524288 bytes".
std::string bytes_text(double bytes) {
  char text[32];
  if (bytes >= 1024.0 * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f GB", bytes / (1024.0 * 1024 * 1024));
  else if (bytes >= 1024.0 * 1024)
    std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024.0 * 1024));
  else
    std::snprintf(text, sizeof text, "%.0f bytes", bytes);
  return text;
}

// Used by both the estimate and the fit, so that the two see the same settings. The validation cap
// is the one validation_points applies.
LocalKrigingOptions local_options(const ModelOptions& options) {
  LocalKrigingOptions local{.kriging = options.kriging, .neighbours = options.local_neighbours};
  local.validation_designs = kMaxValidationPoints;
  return local;
}

// Bytes held back by the trainings under way in this process.
std::mutex g_reserved_mutex;
// Sum of the live reservations; read and changed only with g_reserved_mutex held.
std::size_t g_reserved = 0;

std::size_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::size_t{8} << 30;  // unknown: assume 8 GB
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

}  // namespace

// rows, observed and residuals are parallel, one entry per validated design, while design_ids
// covers the whole dataset and is indexed through rows.
ValidationPoints validation_points(const std::vector<std::int64_t>& design_ids,
                                   const std::vector<Eigen::Index>& rows, const Vector& observed,
                                   const Vector& residuals) {
  ValidationPoints out;
  // The full count is kept even when fewer points are listed, so that a reader can tell that the
  // list is a subsample.
  out.n_validated = rows.size();
  const std::size_t m = std::min(rows.size(), kMaxValidationPoints);
  out.design_ids.reserve(m);
  out.actual.reserve(m);
  out.predicted.reserve(m);
  // With 10 validated designs and room for 4, the integer division picks positions 0, 2, 5 and 7.
  // When all fit, m equals the row count and each position is taken once. With no rows the loop
  // does not run, so there is no division by zero.
  for (std::size_t j = 0; j < m; ++j) {
    // Evenly spread over the validated designs, in their order.
    const auto i = static_cast<Eigen::Index>(j * rows.size() / m);
    out.design_ids.push_back(design_ids[static_cast<std::size_t>(rows[i])]);
    out.actual.push_back(observed(i));
    // A residual is observed minus predicted, so subtracting it gives back the prediction.
    out.predicted.push_back(observed(i) - residuals(i));
  }
  return out;
}

double training_bytes(const ModelOptions& given, std::size_t n_samples, std::size_t n_inputs,
                      std::size_t n_models) {
  // Fixed length scales skip the likelihood search (their values do not
  // matter to the estimate).
  ModelOptions options = given;
  if (options.length_scales && !options.kriging.length_scales)
    options.kriging.length_scales = Vector::Ones(static_cast<Eigen::Index>(n_inputs));
  double per_model = 0;
  switch (options.kind) {
    case ModelKind::Kriging:
      // The same test on the sample count as in train, so the estimate is for the kind of fit that
      // will run.
      per_model = options.local_kriging(n_samples)
                      ? local_kriging_fit_bytes(n_samples, n_inputs, local_options(options))
                      : kriging_fit_bytes(n_samples, n_inputs, options.kriging);
      break;
    case ModelKind::Rbf:
      per_model = rbf_fit_bytes(n_samples, n_inputs, options.rbf.kernel);
      break;
    case ModelKind::Polynomial:
      per_model = polynomial_fit_bytes(n_samples, n_inputs, options.polynomial_degree);
      break;
  }
  // Each model also copies the inputs to the unit box.
  const double inputs =
      2.0 * static_cast<double>(n_samples) * static_cast<double>(n_inputs + 1) * sizeof(double);
  // Counts the models as if all were held at once; a count of zero is estimated as one model.
  return static_cast<double>(std::max<std::size_t>(n_models, 1)) * (per_model + inputs);
}

std::size_t surrogate_memory_bound() {
  const std::size_t fallback = physical_memory() / 2;
  const char* text = std::getenv("VUROZIVOZE_SURROGATE_MAX_BYTES");
  // Unset and empty both mean that no bound was configured, so neither is worth a warning.
  if (!text || !*text) return fallback;
  const std::string_view view(text);
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  // from_chars stops at the first character that is not a digit, so "8GB" parses as 8 and is
  // rejected only by the check on end. Too large a number is reported through error, and zero
  // would forbid every training.
  if (error != std::errc() || end != view.data() + view.size() || value == 0) {
    log_warning("vurozivoze.nodes.surrogate",
                "VUROZIVOZE_SURROGATE_MAX_BYTES='" + std::string(view) +
                    "' is not a positive whole number of bytes; half the physical memory (" +
                    bytes_text(static_cast<double>(fallback)) + ") bounds each training");
    return fallback;
  }
  return value;
}

// Gives the bytes back when the last shared owner lets go, so the caller must hold the reservation
// for as long as the training runs.
MemoryReservation::~MemoryReservation() {
  const std::lock_guard lock(g_reserved_mutex);
  g_reserved -= bytes_;
}

std::shared_ptr<const MemoryReservation> reserve_memory(std::size_t n, std::size_t d,
                                                        const ModelOptions& options,
                                                        std::size_t n_models, std::size_t bound,
                                                        std::string_view bound_source) {
  const double needed = training_bytes(options, n, d, n_models);
  // The lock covers both the comparison and the addition; otherwise two trainings could each see
  // the same free room and both take it.
  const std::lock_guard lock(g_reserved_mutex);
  // Clipped to the bound because callers may pass different bounds; without it the unsigned bound
  // - others could wrap to a huge number.
  const std::size_t others = std::min(g_reserved, bound);
  if (needed <= static_cast<double>(bound - others)) {
    // The rounded value is both added here and stored in the reservation, so the destructor
    // subtracts exactly what was added.
    const auto bytes = static_cast<std::size_t>(needed);
    g_reserved += bytes;
    return std::make_shared<const MemoryReservation>(bytes);
  }
  const std::string models = n_models == 1 ? "one model" : std::to_string(n_models) + " models";
  std::string message = model_label(options, n, d) + " trained on " + std::to_string(n) +
                        " designs (" + models + ") needs about " + bytes_text(needed) +
                        " of memory, more than the bound of " +
                        bytes_text(static_cast<double>(bound));
  // Separates a passing shortage from a lasting one. With a bound of 8 GB and 5 GB held, a need of
  // 4 GB may succeed later, while a need of 9 GB never fits under this bound.
  if (others > 0 && needed <= static_cast<double>(bound))
    throw InvalidArgument(message + " less the " + bytes_text(static_cast<double>(others)) +
                          " that other surrogate trainings under way hold; run it again when "
                          "they have finished");
  throw InvalidArgument(message + " (" + std::string(bound_source) +
                        "); train on fewer designs, for instance a filtered or sampled subset, "
                        "or raise the bound");
}

// Chooses the sample count up to which full Kriging is affordable: 4000 if that fits the bound,
// otherwise the largest count that does.
std::size_t default_local_above(std::size_t d, const ModelOptions& options, std::size_t n_models,
                                std::size_t bound) {
  ModelOptions full = options;
  full.kind = ModelKind::Kriging;
  // Keeps the estimate on full Kriging for each count tried; otherwise it could switch to the
  // cheaper local fit and the search would measure the wrong thing.
  full.local_above = std::numeric_limits<std::size_t>::max();
  std::size_t lo = kriging_min_samples(d, options.kriging.trend), hi = 4000;
  if (training_bytes(full, hi, d, n_models) <= static_cast<double>(bound)) return hi;
  // The largest n whose full fit fits, by bisection (the estimate grows with n).
  while (lo + 1 < hi) {
    // hi is always a count that does not fit. From 10 and 4000 the first midpoint is 2005, which
    // then replaces lo if it fits and hi if not.
    const std::size_t mid = lo + (hi - lo) / 2;
    (training_bytes(full, mid, d, n_models) <= static_cast<double>(bound) ? lo : hi) = mid;
  }
  // The starting lo is not tested itself, so when no larger count fits, the minimum sample count
  // is returned.
  return lo;
}

std::size_t min_samples(const ModelOptions& options, std::size_t n_inputs) {
  switch (options.kind) {
    case ModelKind::Kriging:
      return kriging_min_samples(n_inputs, options.kriging.trend);  // local above far more
    case ModelKind::Rbf:
      return rbf_min_samples(n_inputs, options.rbf.kernel);
    case ModelKind::Polynomial:
      return polynomial_terms(n_inputs, options.polynomial_degree);
  }
  return 0;
}

// The order of the checks matters: the variable and sample counts come first, since the minimum
// and maximum of an empty column are undefined, and the finite check precedes the range checks,
// which NaN would upset.
void check_inputs(const TrainingInputs& inputs, const ModelOptions& options) {
  const std::size_t n = inputs.x.rows(), d = inputs.x.cols();
  if (d == 0) throw InvalidArgument("The surrogate has no design variables to model over");
  if (const std::size_t needed = min_samples(options, d); n < needed)
    throw InvalidArgument(model_label(options, n, d) + " needs at least " + std::to_string(needed) +
                          " designs; the dataset has " + std::to_string(n));
  // train maps this vector with the length of the input count, so a shorter one would be read past
  // its end.
  if (options.length_scales && options.length_scales->size() != d)
    throw InvalidArgument("length_scales has " + std::to_string(options.length_scales->size()) +
                          " values for " + std::to_string(d) + " design variables");
  for (std::size_t k = 0; k < d; ++k) {
    const std::string what = "Design variable '" + inputs.names[k] + "'";
    check_finite(inputs.x.col(k), inputs.design_ids, what);
    const double lo = inputs.x.col(k).minCoeff(), hi = inputs.x.col(k).maxCoeff();
    // Both ends can be finite while their difference is not: from -1e308 to 1e308 the range
    // overflows to infinity.
    if (!std::isfinite(hi - lo))
      throw InvalidArgument(what + " ranges from " + format_double(lo) + " to " +
                            format_double(hi) +
                            ", too wide a range to scale; rescale it before training");
    // A zero range would make the unit-box mapping divide by zero.
    if (inputs.x.col(k).maxCoeff() == inputs.x.col(k).minCoeff())
      throw InvalidArgument(what + " has the same value (" + format_double(inputs.x(0, k)) +
                            ") in every design; leave it out of design_variable_ids");
  }
  // Identical designs make every interpolating model singular.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Lexicographic order over the row's values. The finite check above is also what makes this a
  // valid ordering for std::sort, since NaN would break it.
  auto row_less = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < d; ++k)
      if (inputs.x(a, k) != inputs.x(b, k)) return inputs.x(a, k) < inputs.x(b, k);
    return false;
  };
  // Sorting row indices brings identical designs next to each other, so comparing neighbours is
  // enough and not every pair has to be looked at.
  std::sort(order.begin(), order.end(), row_less);
  for (std::size_t i = 1; i < n; ++i)
    if (!row_less(order[i - 1], order[i])) {
      // In sorted order a neighbour that is not greater is equal. Equal rows may come out of the
      // sort in either order, so the one earlier in the dataset is named first.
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
  const double lo = target.y.minCoeff(), hi = target.y.maxCoeff();
  // Applied before the target is standardised, because the mean square there would already
  // overflow.
  if (std::max(std::fabs(lo), std::fabs(hi)) > kMaxEvaluationMagnitude)
    throw InvalidArgument(what + " ranges from " + format_double(lo) + " to " + format_double(hi) +
                          ": values larger in magnitude than " +
                          format_double(kMaxEvaluationMagnitude) +
                          " cannot be modelled (their squares overflow); rescale the "
                          "evaluation, for instance divide it by a power of ten, before training");
  // A constant evaluation has zero deviation, and train divides by it.
  if (target.y.maxCoeff() == target.y.minCoeff())
    throw InvalidArgument(what + " has the same value (" + format_double(target.y(0)) +
                          ") in every design; there is nothing to model");
}

// Residuals that are absent, of the wrong length or non-finite leave the figures unset and return
// only the method. For observations 1, 2, 3 and residuals 0.1, -0.1, 0.1: sse is 0.03 and sst 2,
// so r2 is 0.985, rmse 0.1 and nrmse 0.05.
Quality quality_of(const Vector& observed, const Vector& residuals, std::string method) {
  Quality q{.method = std::move(method)};
  if (residuals.size() == 0 || residuals.size() != observed.size() || !residuals.allFinite())
    return q;
  const double sse = residuals.squaredNorm();
  const double sst = (observed.array() - observed.mean()).square().sum();
  const double rmse = std::sqrt(sse / static_cast<double>(residuals.size()));
  const double range = observed.maxCoeff() - observed.minCoeff();
  // Only finite figures are told; an overflow leaves the figure out.
  auto finite = [](double v) { return std::isfinite(v) ? std::optional(v) : std::nullopt; };
  q.rmse = finite(rmse);
  // With a single validated design, or equal observations, sst and range are zero; r2 and nrmse
  // then stay unset instead of being divided by zero.
  if (sst > 0) q.r2 = finite(1.0 - sse / sst);
  if (range > 0) q.nrmse = finite(rmse / range);
  return q;
}

// Maps x with the box of the training data, so 12.5 in a box from 10 to 20 becomes 0.25. Designs
// outside the box are not clipped; they map outside 0 to 1 and the model extrapolates.
void TrainedModel::predict(const Matrix& x, Vector& mean, Vector* variance) const {
  const Matrix unit =
      ((x.rowwise() - lower.transpose()).array().rowwise() / (upper - lower).transpose().array())
          .matrix();
  model->predict(unit, mean, variance);
  mean = (mean.array() * y_scale + y_mean).matrix();
  // A variance carries the square of the value's unit and is not shifted by the mean. It is scaled
  // only if the model provides one.
  if (variance && model->has_variance()) *variance *= y_scale * y_scale;
}

// Applies the chain rule to the unit-box gradient: each column is multiplied by y_scale and
// divided by that variable's range. With y_scale 4 and range 2, a mean gradient of 0.5 becomes 1,
// and a variance gradient is multiplied by 16 / 2 = 8. The model must support gradients;
// variance_gradient may be null.
void TrainedModel::predict_gradient(const Matrix& x, Matrix& mean_gradient,
                                    Matrix* variance_gradient) const {
  const Vector range = upper - lower;
  const Matrix unit =
      ((x.rowwise() - lower.transpose()).array().rowwise() / range.transpose().array()).matrix();
  model->predict_gradient(unit, mean_gradient, variance_gradient);
  const Eigen::RowVectorXd per_unit = range.cwiseInverse().transpose();
  mean_gradient = (mean_gradient.array().rowwise() * (per_unit.array() * y_scale)).matrix();
  if (variance_gradient)
    *variance_gradient =
        (variance_gradient->array().rowwise() * (per_unit.array() * y_scale * y_scale)).matrix();
}

// Refits on the old samples plus new ones given in data units, with the hyperparameters stored in
// refit, and returns a new object; this one is unchanged.
TrainedModel TrainedModel::conditioned(const Matrix& x, const Vector& y) const {
  if (!can_condition)
    throw InvalidArgument("The model of '" + name +
                          "' (local Kriging) cannot be conditioned on pseudo-observations; "
                          "propose one design at a time, or train full Kriging (raise "
                          "local_kriging_above)");
  const Vector range = upper - lower;
  const Eigen::Index n = x_unit->rows(), m = x.rows();
  Matrix xu(n + m, x_unit->cols());
  xu.topRows(n) = *x_unit;
  // The new designs use the original box and the new values the original mean and scale.
  // Recomputing them would invalidate the stored x_unit and y_std as well as the hyperparameters,
  // which are expressed in those units.
  xu.bottomRows(m) =
      ((x.rowwise() - lower.transpose()).array().rowwise() / range.transpose().array()).matrix();
  Vector yu(n + m);
  yu.head(n) = y_std;
  yu.tail(m) = ((y.array() - y_mean) / y_scale).matrix();
  FitResult fit;
  switch (refit.kind) {
    case ModelKind::Kriging:
      fit = fit_kriging(xu, yu, refit.kriging);
      break;
    case ModelKind::Rbf:
      fit = fit_rbf(xu, yu, refit.rbf);
      break;
    case ModelKind::Polynomial:
      fit = fit_polynomial(xu, yu, refit.polynomial_degree);
      break;
  }
  // Quality, validation points and reported hyperparameters are carried over from the original
  // training; only the model, its samples and their count are replaced.
  TrainedModel out = *this;
  out.model = std::move(fit.model);
  // Storing the enlarged samples lets the result be conditioned again.
  out.x_unit = std::make_shared<const Matrix>(std::move(xu));
  out.y_std = std::move(yu);
  out.n_samples = static_cast<std::size_t>(n + m);
  return out;
}

// Expects inputs and target that passed check_inputs and check_target.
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
  // Population deviation, dividing by n: values 1 and 3 have mean 2 and scale 1, and become -1 and
  // 1.
  out.y_scale = std::sqrt((target.y.array() - out.y_mean).square().mean());
  const Vector y_std = ((target.y.array() - out.y_mean) / out.y_scale).matrix();

  FitResult fit;
  switch (options.kind) {
    case ModelKind::Kriging: {
      KrigingOptions kriging = options.kriging;
      kriging.stop = options.stop;
      // Length scales arrive in data units and the fit works in the unit box: 5 on a variable that
      // spans 10 becomes 0.5.
      if (options.length_scales)
        kriging.length_scales =
            Eigen::Map<const Vector>(options.length_scales->data(), range.size())
                .cwiseQuotient(range);
      if (options.local_kriging(static_cast<std::size_t>(unit.rows()))) {
        LocalKrigingOptions local = local_options(options);
        local.kriging = std::move(kriging);
        // A design can have at most all the others as neighbours, so with 50 designs a setting of
        // 60 is cut to 49.
        local.neighbours = std::min<std::size_t>(local.neighbours, unit.rows() - 1);
        fit = fit_local_kriging(unit, y_std, local);
      } else {
        fit = fit_kriging(unit, y_std, kriging);
      }
      break;
    }
    case ModelKind::Rbf: {
      RbfOptions rbf = options.rbf;
      rbf.stop = options.stop;
      fit = fit_rbf(unit, y_std, rbf);
      break;
    }
    case ModelKind::Polynomial:
      fit = fit_polynomial(unit, y_std, options.polynomial_degree, options.stop);
      break;
  }
  // What refits the same model with these hyperparameters (unit-box units,
  // read before they are converted below).
  out.refit = options;
  // The training's stop token must not cancel a later conditioning, so it is cleared here and in
  // the nested options below.
  out.refit.stop = {};
  // These are in data units, while the refit takes its unit-box scales from kriging.length_scales,
  // set in the loop below.
  out.refit.length_scales.reset();
  // Added designs must not push a refit over the threshold into local Kriging.
  out.refit.local_above = std::numeric_limits<std::size_t>::max();
  out.can_condition = !(options.kind == ModelKind::Kriging &&
                        options.local_kriging(static_cast<std::size_t>(unit.rows())));
  for (const auto& [name, values] : fit.hyperparameters) {
    if (name == "length_scales" && !values.empty())
      out.refit.kriging.length_scales =
          Eigen::Map<const Vector>(values.data(), static_cast<Eigen::Index>(values.size()));
    if (name == "nugget" && !values.empty()) out.refit.kriging.nugget = values[0];
    // A given shape makes fit_rbf solve once instead of searching its grid again.
    if (name == "shape" && !values.empty()) out.refit.rbf.shape = values[0];
  }
  out.refit.kriging.stop = {};
  out.refit.rbf.stop = {};
  out.x_unit = std::make_shared<const Matrix>(unit);
  out.y_std = y_std;
  // Length scales and variances in the units of the data.
  for (auto& [name, values] : fit.hyperparameters) {
    if (name == "length_scales")
      for (std::size_t k = 0; k < values.size(); ++k) values[k] *= range(k);
    // The process variance was fitted on standardised values, so it grows with the square of their
    // scale.
    if (name == "process_variance")
      for (double& v : values) v *= out.y_scale * out.y_scale;
  }
  // Checked after the conversion because the multiplications above can overflow as well as the fit
  // itself.
  for (const auto& [name, values] : fit.hyperparameters)
    for (double v : values)
      if (!std::isfinite(v))
        throw InvalidArgument("The fit of evaluation '" + target.name + "' gave a non-finite " +
                              name + "; the evaluation (from " +
                              format_double(target.y.minCoeff()) + " to " +
                              format_double(target.y.maxCoeff()) +
                              ") cannot be modelled as it is; rescale it before training");
  out.model = std::move(fit.model);
  out.hyperparameters = std::move(fit.hyperparameters);
  // The validated samples: every one, or the subset the fit held out.
  std::vector<Eigen::Index> rows = std::move(fit.validated_rows);
  // An empty row list with one residual per design means that every design was validated. If the
  // counts differ, rows stays empty and quality_of returns no figures.
  if (rows.empty() && fit.loo_residuals.size() == target.y.size()) {
    rows.resize(static_cast<std::size_t>(target.y.size()));
    std::iota(rows.begin(), rows.end(), Eigen::Index{0});
  }
  Vector observed(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i)
    observed(static_cast<Eigen::Index>(i)) = target.y(rows[i]);
  // Residuals are differences, so the mean cancels and only the scale is restored.
  const Vector residuals = fit.loo_residuals * out.y_scale;
  out.quality = quality_of(observed, residuals,
                           fit.validation.empty() ? "leave-one-out" : std::move(fit.validation));
  // Guards the indexing by position in validation_points; without matching finite residuals the
  // point list stays empty.
  if (residuals.size() == observed.size() && residuals.allFinite())
    out.validation_points = validation_points(inputs.design_ids, rows, observed, residuals);
  out.n_samples = inputs.x.rows();
  out.fit_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return out;
}

}  // namespace vz::surrogate
