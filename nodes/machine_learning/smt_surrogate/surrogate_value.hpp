#pragma once

// The node's output: the fitted models of one training run, immutable and
// shared. It carries the registry and evaluation names of the data it was
// trained on, so a node whose cached output comes back also gets back what
// that output was trained on.
//
// It is also the SurrogatePredictor other node types search and analyse
// with: the variables with the box from the registry, the training designs,
// and conditioned copies (which share everything but the refitted models
// and the grown design lists).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metadata_types.hpp"
#include "training.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/models/parameter_registry.hpp"
#include "vurozivoze/nodes/node_value.hpp"
#include "vurozivoze/nodes/portable_value.hpp"
#include "vurozivoze/nodes/surrogate_predictor.hpp"

namespace vz::surrogate {

class SurrogateValue final : public CustomValue, public SurrogatePredictor {
 public:
  std::string model;  // the model and its options, as text
  std::vector<SurrogateInputInfo> inputs;
  // Shared, so that a prediction on the worker pool can hold them.
  std::shared_ptr<const std::vector<TrainedModel>> models;
  std::shared_ptr<ParameterRegistry> registry;  // read on the event loop only
  std::map<ParameterId, std::string> evaluation_names;
  // What the predictor interface answers, set by the node on the loop.
  std::vector<SurrogateVariable> search_variables;
  std::vector<SurrogateOutput> output_infos;
  std::shared_ptr<const Matrix> designs;  // original units, one per row
  std::shared_ptr<const Matrix> values;   // one column per model
  std::shared_ptr<const std::vector<std::int64_t>> design_ids;

  // --- SurrogatePredictor
  const std::vector<SurrogateVariable>& variables() const override { return search_variables; }
  const std::vector<SurrogateOutput>& outputs() const override { return output_infos; }
  const Eigen::MatrixXd& known_designs() const override { return *designs; }
  const Eigen::MatrixXd& known_values() const override { return *values; }
  const std::vector<std::int64_t>& known_design_ids() const override { return *design_ids; }
  std::string model_description() const override { return model; }

  SurrogatePrediction predict(std::size_t output, const Eigen::MatrixXd& x, bool variance,
                              bool gradients) const override {
    if (output >= models->size())
      throw InvalidArgument("The surrogate has " + std::to_string(models->size()) +
                            " models, no output " + std::to_string(output));
    if (x.cols() != static_cast<Eigen::Index>(search_variables.size()))
      throw InvalidArgument("Designs to predict have " + std::to_string(x.cols()) +
                            " values; the surrogate has " +
                            std::to_string(search_variables.size()) + " design variables");
    const TrainedModel& m = (*models)[output];
    SurrogatePrediction out;
    const bool with_variance = variance && m.has_variance();
    m.predict(x, out.mean, with_variance ? &out.variance : nullptr);
    if (gradients && m.has_gradient())
      m.predict_gradient(x, out.mean_gradient, with_variance ? &out.variance_gradient : nullptr);
    return out;
  }

  std::shared_ptr<const SurrogatePredictor> condition(const Eigen::MatrixXd& x,
                                                      const Eigen::MatrixXd& y) const override {
    if (x.cols() != designs->cols() || y.cols() != static_cast<Eigen::Index>(models->size()) ||
        y.rows() != x.rows())
      throw InvalidArgument(
          "Pseudo-observations need one design per row with every variable, "
          "and one value per model");
    auto out = std::make_shared<SurrogateValue>(*this);
    auto refitted = std::make_shared<std::vector<TrainedModel>>();
    for (std::size_t e = 0; e < models->size(); ++e)
      refitted->push_back((*models)[e].conditioned(x, y.col(static_cast<Eigen::Index>(e))));
    out->models = std::move(refitted);
    Matrix grown_x(designs->rows() + x.rows(), designs->cols());
    grown_x << *designs, x;
    Matrix grown_y(values->rows() + y.rows(), values->cols());
    grown_y << *values, y;
    out->designs = std::make_shared<const Matrix>(std::move(grown_x));
    out->values = std::make_shared<const Matrix>(std::move(grown_y));
    out->registry = nullptr;  // a conditioned copy is never a node's output
    return out;
  }

  static constexpr std::string_view value_type_name = "SurrogateModel";
  std::string type_name() const override { return std::string(value_type_name); }

  // The portable form: everything above, the fitted models bit for bit
  // (value_codec.cpp).
  void encode(PortableWriter& w) const;
  static std::shared_ptr<const SurrogateValue> decode(PortableReader& r);
  void write_json(JsonWriter& w) const override { write_json(w, /*with_fit_time=*/true); }
  // What a downstream cache key sees: the content, never how long the fit
  // took, so that the same training gives the same keys after a restart.
  std::string text_form() const override {
    std::string out;
    JsonWriter w(out, JsonStyle::Canonical);
    write_json(w, /*with_fit_time=*/false);
    return type_name() + "(" + out + ")";
  }

  void write_json(JsonWriter& w, bool with_fit_time) const {
    w.begin_object();
    w.key("type");
    w.string(type_name());
    w.key("model");
    w.string(model);
    w.key("inputs");
    JsonCodec<std::vector<SurrogateInputInfo>>::write(w, inputs);
    w.key("evaluations");
    std::vector<SurrogateEvaluationInfo> infos = evaluation_infos();
    if (!with_fit_time)
      for (auto& info : infos) info.fit_seconds = 0;
    JsonCodec<std::vector<SurrogateEvaluationInfo>>::write(w, infos);
    w.end_object();
  }

  // What the fitted models hold (a Kriging model keeps an n-by-n factor), so
  // that the cache budget sees a cached surrogate at its true size.
  std::size_t byte_size() const override {
    std::size_t bytes = 0;
    for (const TrainedModel& m : *models) {
      bytes += sizeof(TrainedModel) + matrix_bytes(m.lower) + matrix_bytes(m.upper);
      if (m.model) bytes += m.model->byte_size();
      if (m.x_unit) bytes += matrix_bytes(*m.x_unit) + matrix_bytes(m.y_std);
      bytes += m.validation_points.design_ids.size() * 3 * sizeof(double);
      for (const auto& [name, values] : m.hyperparameters)
        bytes += name.size() + values.size() * sizeof(double);
    }
    if (designs) bytes += matrix_bytes(*designs);
    if (values) bytes += matrix_bytes(*values);
    return bytes;
  }

  std::vector<SurrogateValidationPoints> validation_points() const {
    std::vector<SurrogateValidationPoints> out;
    for (const TrainedModel& m : *models) {
      const ValidationPoints& v = m.validation_points;
      out.push_back(
          SurrogateValidationPoints{.param_id = m.param_id,
                                    .name = m.name,
                                    .validation = m.quality.method,
                                    .n_validated = static_cast<std::int64_t>(v.n_validated),
                                    .subsampled = v.design_ids.size() < v.n_validated,
                                    .design_ids = v.design_ids,
                                    .actual = v.actual,
                                    .predicted = v.predicted});
    }
    return out;
  }

  std::vector<SurrogateEvaluationInfo> evaluation_infos() const {
    std::vector<SurrogateEvaluationInfo> out;
    for (const TrainedModel& m : *models) {
      SurrogateEvaluationInfo info{.param_id = m.param_id,
                                   .name = m.name,
                                   .n_samples = static_cast<std::int64_t>(m.n_samples),
                                   .validation = m.quality.method,
                                   .r2 = m.quality.r2,
                                   .rmse = m.quality.rmse,
                                   .nrmse = m.quality.nrmse,
                                   .fit_seconds = m.fit_seconds};
      for (const auto& [name, values] : m.hyperparameters) info.hyperparameters[name] = values;
      out.push_back(std::move(info));
    }
    return out;
  }
};

}  // namespace vz::surrogate
