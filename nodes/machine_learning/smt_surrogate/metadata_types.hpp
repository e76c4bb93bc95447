/*
 * Declares plain data records that describe themselves: beside its members, each struct has a
 * record_name and a static record_fields() that pairs pointers to those members with a key and a
 * description. Code handling records can thus walk the fields without knowing the struct.
 * SurrogateMetadata is the root for a training run and nests one list of input records and one of
 * evaluation records. SurrogateValidationPoints stands apart from that tree and carries its own
 * copy of the evaluation's id and name.
 */
#pragma once

// The records the surrogate node writes: the output metadata of a training
// run and the parts it shares with the node's `info` answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vurozivoze/core/ordered_map.hpp"
#include "vurozivoze/nodes/node_types.hpp"

namespace vz::surrogate {

// One design variable of the surrogate and the range it was trained over.
struct SurrogateInputInfo {
  std::int64_t param_id = 0;
  std::string name;
  // By the descriptions below these are the extremes of the training values, so a variable held
  // constant in training has lower equal to upper.
  double lower = 0;
  double upper = 0;

  // A literal of its own, not derived from the type: renaming the struct leaves the record's name
  // unchanged.
  static constexpr std::string_view record_name = "SurrogateInputInfo";
  // Needs no instance, since the entries hold pointers to members. A member added to the struct
  // stays out of the record until it is listed here too.
  static auto record_fields() {
    return std::tuple{
        required_field(&SurrogateInputInfo::param_id, "param_id", "Parameter id"),
        required_field(&SurrogateInputInfo::name, "name", "Design variable name"),
        required_field(&SurrogateInputInfo::lower, "lower", "Smallest training value"),
        required_field(&SurrogateInputInfo::upper, "upper", "Largest training value")};
  }
};

// One evaluation's model: its fit quality and fitted hyperparameters.
struct SurrogateEvaluationInfo {
  // Identifies the evaluation (an output), whereas param_id in SurrogateInputInfo identifies a
  // design variable.
  std::int64_t param_id = 0;
  std::string name;
  std::int64_t n_samples = 0;
  // Free text, not a code to switch on. With 20000 designs and default options, a local fit words
  // its own as "held-out (5000 of 20000 designs, each predicted from its 100 nearest without
  // itself)".
  std::string validation;
  // Empty means no estimate, which differs from 0, the score of a model no better than the mean.
  // Squared residuals summing to 2 against a total of 50 about the mean give 1 - 2/50 = 0.96.
  std::optional<double> r2;
  std::optional<double> rmse;
  // An rmse of 0.5 on values observed from 10 to 20 gives 0.5 / 10 = 0.05.
  std::optional<double> nrmse;
  // Each name maps to a list because length scales come one per input, while a nugget or process
  // variance is a list of one. The units differ from those of FitResult: a length scale of 0.2
  // there reads 10 here when the unit box spans 50 data units.
  OrderedMap<std::string, std::vector<double>> hyperparameters;
  double fit_seconds = 0;

  static constexpr std::string_view record_name = "SurrogateEvaluationInfo";
  static auto record_fields() {
    return std::tuple{
        required_field(&SurrogateEvaluationInfo::param_id, "param_id", "Evaluation parameter id"),
        required_field(&SurrogateEvaluationInfo::name, "name", "Evaluation name"),
        required_field(&SurrogateEvaluationInfo::n_samples, "n_samples", "Training designs"),
        required_field(&SurrogateEvaluationInfo::validation, "validation",
                       "How the quality figures were estimated"),
        required_field(&SurrogateEvaluationInfo::r2, "r2",
                       "Coefficient of determination; null when it cannot be estimated"),
        required_field(&SurrogateEvaluationInfo::rmse, "rmse", "Root mean square error"),
        required_field(&SurrogateEvaluationInfo::nrmse, "nrmse",
                       "RMSE over the range of the observed values"),
        required_field(&SurrogateEvaluationInfo::hyperparameters, "hyperparameters",
                       "Fitted hyperparameters; length scales and variances in data units"),
        required_field(&SurrogateEvaluationInfo::fit_seconds, "fit_seconds",
                       "Seconds the fit took")};
  }
};

// One evaluation's observed values beside the predictions that validated
// them, for a predicted-versus-actual plot: the model's `info` route only,
// since a large pool gives thousands of points.
struct SurrogateValidationPoints {
  std::int64_t param_id = 0;
  std::string name;
  std::string validation;
  // Counts the validated designs, not the entries below: with 12000 validated and 5000 listed it
  // stays 12000 and subsampled is true.
  std::int64_t n_validated = 0;
  bool subsampled = false;
  // This and the next two are parallel arrays: entry i of each belongs to the same design, so they
  // must keep equal lengths and one order.
  std::vector<std::int64_t> design_ids;
  std::vector<double> actual;
  std::vector<double> predicted;

  static constexpr std::string_view record_name = "SurrogateValidationPoints";
  static auto record_fields() {
    using P = SurrogateValidationPoints;
    return std::tuple{
        required_field(&P::param_id, "param_id", "Evaluation parameter id"),
        required_field(&P::name, "name", "Evaluation name"),
        required_field(&P::validation, "validation",
                       "How the predictions were made without each design (as the evaluation's "
                       "quality figures say)"),
        required_field(&P::n_validated, "n_validated",
                       "Designs validated; more than the points listed when subsampled"),
        required_field(&P::subsampled, "subsampled",
                       "Whether the points are an even subsample of the validated designs "
                       "(at most 5,000 are listed)"),
        required_field(&P::design_ids, "design_ids", "Design id of each point"),
        required_field(&P::actual, "actual", "Observed value of each point"),
        required_field(&P::predicted, "predicted",
                       "Prediction of each point by a model that did not see it")};
  }
};

// The output metadata of a training run.
struct SurrogateMetadata : NodeMetadataOf<SurrogateMetadata> {
  std::string model;
  std::vector<SurrogateInputInfo> inputs;
  std::vector<SurrogateEvaluationInfo> evaluations;
  // A measurement of its own over the whole run, so it need not equal the sum of the evaluations'
  // fit_seconds.
  double training_seconds = 0;

  static constexpr std::string_view record_name = "SurrogateMetadata";
  static auto record_fields() {
    // This record_fields() hides the base's, so the base's fields have to be joined in by hand.
    // The result is one flat tuple with the base's fields first.
    return std::tuple_cat(
        NodeMetadataBase::record_fields(),
        std::tuple{
            required_field(&SurrogateMetadata::model, "model", "The model and its options"),
            required_field(&SurrogateMetadata::inputs, "inputs", "Design variables modelled over"),
            required_field(&SurrogateMetadata::evaluations, "evaluations",
                           "One model per evaluation"),
            required_field(&SurrogateMetadata::training_seconds, "training_seconds",
                           "Wall time of the whole training")});
  }
};

}  // namespace vz::surrogate
