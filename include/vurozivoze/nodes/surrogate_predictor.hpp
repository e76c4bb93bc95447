#pragma once

// A trained surrogate as other node types use it: predictions of a batch of
// designs (mean, variance where the model has one, and their gradients where
// it can give them), a copy conditioned on pseudo-observations for batch
// proposals, the design variables with the box to search in, and the designs
// it was trained on. The surrogate node's output value implements it beside
// CustomValue; a consumer reaches it with dynamic_cast from the value on its
// input, so that the producing and the consuming plug-in share only this
// header.
//
// Immutable once made: every member may be called from any thread at once,
// the worker pool included. Conditioning makes a new object and leaves this
// one as it is.

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vurozivoze/models/parameter.hpp"

namespace vz {

// A design variable of the model and the box a search stays in: the bounds
// of the dataset's parameter registry, or, for a side the registry leaves
// open, the range of the training designs.
struct SurrogateVariable {
  ParameterId param_id = 0;
  std::string name;
  std::optional<std::string> unit;
  double lower = 0;
  double upper = 1;
  // Whether each bound came from the registry (false: the training range).
  bool lower_from_registry = false;
  bool upper_from_registry = false;
};

// One modelled evaluation and what its model can give.
struct SurrogateOutput {
  ParameterId param_id = 0;
  std::string name;
  bool has_variance = false;
  bool has_gradient = false;  // of the mean, and of the variance when it has one
  bool can_condition = false;
};

// Predictions at n designs of one output, in the evaluation's units.
struct SurrogatePrediction {
  Eigen::VectorXd mean;      // n
  Eigen::VectorXd variance;  // n; empty when the model has none
  // n x variables, with respect to the variables in their own units; empty
  // when not asked for or when the model cannot give them.
  Eigen::MatrixXd mean_gradient;
  Eigen::MatrixXd variance_gradient;
};

class SurrogatePredictor {
 public:
  // Out of line: the type's RTTI lives once, in the framework library, so the
  // cast from another plug-in's value finds it.
  virtual ~SurrogatePredictor();

  virtual const std::vector<SurrogateVariable>& variables() const = 0;
  virtual const std::vector<SurrogateOutput>& outputs() const = 0;

  // `x`: one design per row, the variables in the order of variables(), in
  // their own units. The variance only when `variance` and the output's
  // has_variance (leaving it out makes Kriging's predictions far cheaper);
  // gradients only when `gradients` and the output's has_gradient. Throws
  // InvalidArgument for a wrong number of columns or an output index out of
  // range.
  virtual SurrogatePrediction predict(std::size_t output, const Eigen::MatrixXd& x, bool variance,
                                      bool gradients) const = 0;

  // The designs the model was trained on (one per row, as for predict) and
  // the observed values of every output (one column per output); pseudo-
  // observations of a conditioned copy follow them.
  virtual const Eigen::MatrixXd& known_designs() const = 0;
  virtual const Eigen::MatrixXd& known_values() const = 0;
  // The design ids of the training designs (pseudo-observations have none).
  virtual const std::vector<std::int64_t>& known_design_ids() const = 0;

  // A copy that also holds pseudo-observations `y` (one row per row of `x`,
  // one column per output) with the fitted hyperparameters kept. Throws
  // InvalidArgument when an output's model cannot be conditioned or the
  // designs make it singular (a design too close to a known one).
  virtual std::shared_ptr<const SurrogatePredictor> condition(const Eigen::MatrixXd& x,
                                                              const Eigen::MatrixXd& y) const = 0;

  // The model and its options, as text.
  virtual std::string model_description() const = 0;
};

}  // namespace vz
