#pragma once

// The node's output: the fitted models of one training run, immutable and
// shared. It carries the registry and evaluation names of the data it was
// trained on, so a node whose cached output comes back also gets back what
// that output was trained on.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metadata_types.hpp"
#include "models/parameter_registry.hpp"
#include "nodes/node_value.hpp"
#include "training.hpp"

namespace vz::surrogate {

class SurrogateValue final : public CustomValue {
 public:
  std::string model;  // the model and its options, as text
  std::vector<SurrogateInputInfo> inputs;
  // Shared, so that a prediction on the worker pool can hold them.
  std::shared_ptr<const std::vector<TrainedModel>> models;
  std::shared_ptr<ParameterRegistry> registry;  // read on the event loop only
  std::map<ParameterId, std::string> evaluation_names;

  std::string type_name() const override { return "SurrogateModel"; }
  void write_json(JsonWriter& w) const override {
    w.begin_object();
    w.key("type");
    w.string(type_name());
    w.key("model");
    w.string(model);
    w.key("inputs");
    JsonCodec<std::vector<SurrogateInputInfo>>::write(w, inputs);
    w.key("evaluations");
    JsonCodec<std::vector<SurrogateEvaluationInfo>>::write(w, evaluation_infos());
    w.end_object();
  }

  // What the fitted models hold (a Kriging model keeps an n-by-n factor), so
  // that the cache budget sees a cached surrogate at its true size.
  std::size_t byte_size() const override {
    std::size_t bytes = 0;
    for (const TrainedModel& m : *models) {
      bytes += sizeof(TrainedModel) + matrix_bytes(m.lower) + matrix_bytes(m.upper);
      if (m.model) bytes += m.model->byte_size();
      bytes += m.validation_points.design_ids.size() * 3 * sizeof(double);
      for (const auto& [name, values] : m.hyperparameters)
        bytes += name.size() + values.size() * sizeof(double);
    }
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
