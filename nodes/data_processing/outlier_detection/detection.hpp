#pragma once

// Outlier detection over chosen columns of a dataset, as a pure function of
// the data and the settings: it runs on the worker pool and touches nothing
// but the dataset it is given.

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "data_processing/outlier_detection/metadata_types.hpp"
#include "vurozivoze/models/dataset.hpp"

namespace vz::nodes {

struct DetectionSettings {
  OutlierMethod method = OutlierMethod::ZSCORE;
  double z_threshold = 3.0;
  double iqr_factor = 1.5;
  double confidence = 0.975;
  bool robust = false;
  bool missing_as_outliers = false;
  // Asked to stop: the detection throws OperationCancelled at its next
  // column, block of rows or concentration step.
  std::stop_token stop;
};

struct Detection {
  std::shared_ptr<const DataSet> inliers;
  std::shared_ptr<const DataSet> outliers;
  // Metadata fields the detection fills (all but the timestamp).
  std::shared_ptr<OutlierDetectionMetadata> metadata;
};

// `columns` are column indices of `input`, `names` their parameter names.
Detection detect_outliers(const std::shared_ptr<const DataSet>& input,
                          const std::vector<std::size_t>& columns,
                          const std::vector<std::string>& names, const DetectionSettings& settings);

}  // namespace vz::nodes
