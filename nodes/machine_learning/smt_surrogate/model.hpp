#pragma once

// What every surrogate model shares. A model works on inputs scaled to the
// unit box and on a standardised output (zero mean, unit deviation); the
// training layer does the scaling both ways. Fitted models are immutable, so
// one model may answer predictions from several threads at once.

#include <Eigen/Core>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vz {
class PortableWriter;
}

namespace vz::surrogate {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// Named groups of numbers describing a fitted model ("length_scales", ...).
using Hyperparameters = std::vector<std::pair<std::string, std::vector<double>>>;

class Model {
 public:
  virtual ~Model() = default;
  // Mean at each row of `x` (unit box); the variance too when `variance` is
  // not null and the model has one (otherwise left untouched).
  virtual void predict(const Matrix& x, Vector& mean, Vector* variance) const = 0;
  virtual bool has_variance() const { return false; }
  // Gradients with respect to the unit-box inputs at each row of `x` (rows x
  // inputs): of the mean, and of the variance when `variance_gradient` is not
  // null and the model has one. Only for models whose has_gradient().
  virtual bool has_gradient() const { return false; }
  virtual void predict_gradient(const Matrix& x, Matrix& mean_gradient,
                                Matrix* variance_gradient) const {
    (void)x, (void)mean_gradient, (void)variance_gradient;
  }
  // The bytes the fitted model holds (its matrices), for the cache budget.
  virtual std::size_t byte_size() const = 0;
  // The number of inputs it predicts from.
  virtual Eigen::Index inputs() const = 0;
  // Its portable form: its method's tag, then what it holds (model_codec.hpp).
  virtual void encode(PortableWriter& w) const = 0;
};

inline std::size_t matrix_bytes(const Matrix& m) {
  return static_cast<std::size_t>(m.size()) * sizeof(double);
}
inline std::size_t matrix_bytes(const Vector& v) {
  return static_cast<std::size_t>(v.size()) * sizeof(double);
}

struct FitResult {
  std::shared_ptr<const Model> model;
  // Leave-one-out residuals (observed minus predicted, standardised units);
  // empty when the model cannot give them.
  Vector loo_residuals;
  // The samples `loo_residuals` belong to, in order, when they are a subset;
  // empty: every sample.
  std::vector<Eigen::Index> validated_rows;
  // How the residuals were found, when not by leave-one-out over every sample.
  std::string validation;
  // In unit-box units; the training layer converts length scales.
  Hyperparameters hyperparameters;
};

inline std::vector<double> to_std(const Vector& v) { return {v.data(), v.data() + v.size()}; }

}  // namespace vz::surrogate
