#pragma once

// Training one surrogate per evaluation: the checks that give bad data a
// clear message, the scaling of inputs to the unit box and of the output to
// zero mean and unit deviation, the fit, and the leave-one-out quality.
// Everything here works on copies of the data, so training can run on the
// worker pool while the node stays on the event loop.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kriging.hpp"
#include "model.hpp"
#include "rbf.hpp"

namespace vz::surrogate {

enum class ModelKind { Kriging, Rbf, Polynomial };

struct ModelOptions {
  ModelKind kind = ModelKind::Kriging;
  KrigingOptions kriging;
  RbfOptions rbf;
  int polynomial_degree = 2;
  // Fixed length scales in the inputs' own units (Kriging only).
  std::optional<std::vector<double>> length_scales;
  // Kriging above this many designs predicts from each point's nearest
  // designs instead of one model over all of them (local_kriging.hpp).
  std::size_t local_above = std::numeric_limits<std::size_t>::max();
  std::size_t local_neighbours = 100;
  // The run's stop request, handed to whichever fit runs.
  std::stop_token stop;

  // Whether a Kriging fit on `n_samples` designs is the local one.
  bool local_kriging(std::size_t n_samples) const {
    return kind == ModelKind::Kriging && n_samples > local_above;
  }
};

// The design-variable values of the training designs, one row per design.
struct TrainingInputs {
  std::vector<std::int64_t> param_ids;
  std::vector<std::string> names;
  std::vector<std::int64_t> design_ids;
  Matrix x;
};

// One evaluation's values over the same designs.
struct TrainingTarget {
  std::int64_t param_id = 0;
  std::string name;
  Vector y;
};

struct Quality {
  std::string method;  // "leave-one-out"
  std::optional<double> r2;
  std::optional<double> rmse;
  std::optional<double> nrmse;  // rmse over the range of the observed values
};

// Observed values beside the predictions that validated them (leave-one-out
// or held-out), for a predicted-versus-actual plot; at most
// kMaxValidationPoints, an even subsample of the validated designs.
struct ValidationPoints {
  std::vector<std::int64_t> design_ids;
  std::vector<double> actual;
  std::vector<double> predicted;
  std::size_t n_validated = 0;  // designs validated before subsampling
};
inline constexpr std::size_t kMaxValidationPoints = 5000;

// A fitted surrogate of one evaluation, answering in original units.
struct TrainedModel {
  std::int64_t param_id = 0;
  std::string name;
  Vector lower, upper;  // the training box
  double y_mean = 0, y_scale = 1;
  std::shared_ptr<const Model> model;
  Quality quality;
  ValidationPoints validation_points;
  Hyperparameters hyperparameters;  // in original units where they have one
  std::size_t n_samples = 0;
  double fit_seconds = 0;

  // The training data in the model's scaled units and the options that fit
  // the same model again with its fitted hyperparameters, for conditioned
  // copies; can_condition is false for a model that cannot be refitted so
  // (local Kriging).
  std::shared_ptr<const Matrix> x_unit;
  Vector y_std;
  ModelOptions refit;
  bool can_condition = false;

  // `x` in original units, one point per row.
  void predict(const Matrix& x, Vector& mean, Vector* variance) const;
  bool has_variance() const { return model->has_variance(); }
  bool has_gradient() const { return model->has_gradient(); }
  // Gradients with respect to `x` in original units (rows x inputs), of the
  // mean and, when `variance_gradient` is not null, of the variance.
  void predict_gradient(const Matrix& x, Matrix& mean_gradient, Matrix* variance_gradient) const;
  // A copy fitted to the training data and the pseudo-observations `y` at
  // `x` (original units), the hyperparameters kept. Throws InvalidArgument
  // when the model cannot be conditioned or the data make it singular.
  TrainedModel conditioned(const Matrix& x, const Vector& y) const;
};

// The smallest number of designs the chosen model needs over `n_inputs`.
std::size_t min_samples(const ModelOptions& options, std::size_t n_inputs);

// InvalidArgument naming the problem: too few designs for the model, a
// missing or non-finite value, a constant design variable, two designs with
// the same design-variable values.
void check_inputs(const TrainingInputs& inputs, const ModelOptions& options);
// InvalidArgument for a missing or non-finite value, a constant evaluation,
// or one so large in magnitude that its squares overflow.
void check_target(const TrainingInputs& inputs, const TrainingTarget& target);

// Evaluations whose magnitude exceeds this cannot be modelled: variances and
// squared errors in their units would overflow.
inline constexpr double kMaxEvaluationMagnitude = 1e150;

// Bytes training `n_models` models of the chosen kind on `n_samples` designs
// over `n_inputs` variables holds at its peak (the models train at once and
// each keeps its matrices).
double training_bytes(const ModelOptions& options, std::size_t n_samples, std::size_t n_inputs,
                      std::size_t n_models);

// The most memory the surrogate trainings under way may take together:
// VUROZIVOZE_SURROGATE_MAX_BYTES (a whole number of bytes, read at each
// call), else half the machine's physical memory.
std::size_t surrogate_memory_bound();

// The number of designs above which Kriging goes local when the
// configuration does not say: the most designs whose full Kriging fits the
// bound (one model per evaluation at once), at most 4,000 (beyond that a
// full fit takes minutes).
std::size_t default_local_above(std::size_t n_inputs, const ModelOptions& options,
                                std::size_t n_models, std::size_t bound);

// Memory a training holds back from the bound while it runs; given back
// when the last copy is dropped (the worker tasks hold copies).
class MemoryReservation {
 public:
  explicit MemoryReservation(std::size_t bytes) : bytes_(bytes) {}
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  ~MemoryReservation();
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_;
};

// Reserves the training's estimated peak from `bound`, shared by every
// training of the process; InvalidArgument naming the designs, the estimate
// and the bound (named by `bound_source`; and what other trainings hold)
// when it does not fit.
// Called before anything large is allocated.
std::shared_ptr<const MemoryReservation> reserve_memory(std::size_t n_samples, std::size_t n_inputs,
                                                        const ModelOptions& options,
                                                        std::size_t n_models, std::size_t bound,
                                                        std::string_view bound_source);

// Fits one evaluation (after the checks above).
TrainedModel train(const TrainingInputs& inputs, const TrainingTarget& target,
                   const ModelOptions& options);

// The validated designs' observed values and predictions (observed minus
// residual), an even subsample of at most kMaxValidationPoints of them;
// `rows` index `design_ids`, `observed` and `residuals` follow `rows`.
ValidationPoints validation_points(const std::vector<std::int64_t>& design_ids,
                                   const std::vector<Eigen::Index>& rows, const Vector& observed,
                                   const Vector& residuals);

// Fit measures of predictions against observed values (original units).
Quality quality_of(const Vector& observed, const Vector& residuals, std::string method);

}  // namespace vz::surrogate
