/*
 * Holds plain records, with no computation, that carry the result of an outlier detection run to
 * the node's outputs. One OutlierDetectionMetadata describes the whole run and owns a list of
 * ColumnStatistics for the checked columns. Both records list their members in record_fields(),
 * which ties a member to its key and a description, while EnumTraits does the same for the
 * method's text form. Optional members are null where a method or a column has no such value, so
 * readers must test them before use.
 */
#pragma once

// The output metadata of outlier detection: the method and thresholds used,
// the counts, and per-column statistics.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vurozivoze/nodes/node_types.hpp"

namespace vz::nodes {

enum class OutlierMethod { ZSCORE, IQR, MAHALANOBIS };

}  // namespace vz::nodes

namespace vz {
// Namespace vz::nodes is closed before this point because a specialisation of EnumTraits has to be
// declared in a namespace that encloses the template. A new OutlierMethod needs its text added
// here as well.
template <>
struct EnumTraits<nodes::OutlierMethod> {
  static constexpr std::string_view name = "OutlierMethod";
  // The explicit string_view matters: from a bare literal, std::pair would deduce const char* for
  // its second type.
  static constexpr std::array values{
      std::pair{nodes::OutlierMethod::ZSCORE, std::string_view("zscore")},
      std::pair{nodes::OutlierMethod::IQR, std::string_view("iqr")},
      std::pair{nodes::OutlierMethod::MAHALANOBIS, std::string_view("mahalanobis")}};
};
}  // namespace vz

namespace vz::nodes {

// What the detection saw and used in one column. Statistics are over the
// column's present (non-NaN) values; a statistic that does not exist (the
// spread of one value) is null.
struct ColumnStatistics {
  std::string parameter;
  std::int64_t n_values = 0;
  std::int64_t n_missing = 0;
  // Optional, unlike ColumnSummary::mean, which stays 0 for a column without values; null keeps
  // that case apart from a true mean of 0.
  std::optional<double> mean;
  // Divides by n - 1, so it needs two values: 1 and 3 give sqrt(2), about 1.414.
  std::optional<double> std;
  std::optional<double> min;
  std::optional<double> max;
  // By the interpolation in quartiles(), the values 1, 2, 3, 4 give q1 = 1.75 and q3 = 3.25.
  std::optional<double> q1;
  std::optional<double> median;
  std::optional<double> q3;
  // With those quartiles and an IQR factor of 1.5, the limits are 1.75 - 2.25 = -0.5 and 3.25 +
  // 2.25 = 5.5.
  std::optional<double> lower_limit;
  std::optional<double> upper_limit;
  std::optional<std::int64_t> n_outliers;
  std::optional<double> location;
  std::optional<double> scale;
  std::optional<std::string> note;

  static constexpr std::string_view record_name = "ColumnStatistics";
  // Keys are separate strings, so renaming a member leaves its key alone, and a new member stays
  // out of the record until it is listed here.
  static auto record_fields() {
    using S = ColumnStatistics;
    return std::tuple{
        required_field(&S::parameter, "parameter", "Parameter name"),
        field(&S::n_values, "n_values", "Designs with a value in this column"),
        field(&S::n_missing, "n_missing", "Designs without a value (NaN) in this column"),
        field(&S::mean, "mean", "Mean of the values"),
        field(&S::std, "std", "Sample standard deviation of the values"),
        field(&S::min, "min", "Smallest value"),
        field(&S::max, "max", "Largest value"),
        field(&S::q1, "q1", "First quartile (IQR method)"),
        field(&S::median, "median", "Median (IQR method)"),
        field(&S::q3, "q3", "Third quartile (IQR method)"),
        field(&S::lower_limit, "lower_limit",
              "Values below this are outliers (z-score and IQR methods)"),
        field(&S::upper_limit, "upper_limit",
              "Values above this are outliers (z-score and IQR methods)"),
        field(&S::n_outliers, "n_outliers",
              "Designs flagged by this column alone (z-score and IQR methods)"),
        field(&S::location, "location", "Centre estimated for the distance (Mahalanobis method)"),
        field(&S::scale, "scale",
              "Standard deviation estimated for the distance (Mahalanobis method)"),
        field(&S::note, "note", "Why the column flagged nothing or was left out, if it was")};
  }
};

struct OutlierDetectionMetadata : NodeMetadataOf<OutlierDetectionMetadata> {
  OutlierMethod method = OutlierMethod::ZSCORE;
  // Has to be read together with `method`: 3 means three standard deviations for z-score but three
  // interquartile ranges for IQR.
  double threshold = 0;
  std::optional<double> confidence;
  // Can be smaller than the number of columns: of three columns where one is twice another, the
  // covariance has rank 2.
  std::optional<std::int64_t> degrees_of_freedom;
  // May be false although a robust estimate was asked for: fit_mahalanobis falls back to the
  // classical one below 2p + 2 complete designs, so 7 designs in 3 columns are too few.
  bool robust = false;
  bool missing_as_outliers = false;
  std::int64_t n_input = 0;
  std::int64_t n_inliers = 0;
  std::int64_t n_outliers = 0;
  std::int64_t n_missing = 0;
  std::vector<ColumnStatistics> columns;
  std::vector<std::string> notes;

  static constexpr std::string_view record_name = "OutlierDetectionMetadata";
  static auto record_fields() {
    using M = OutlierDetectionMetadata;
    return std::tuple_cat(
        NodeMetadataBase::record_fields(),
        std::tuple{
            field(&M::method, "method", "Detection method"),
            field(&M::threshold, "threshold",
                  "Threshold used: |z| for z-score, the IQR factor, or the distance cut-off "
                  "for Mahalanobis"),
            field(&M::confidence, "confidence",
                  "Chi-square confidence level of the distance cut-off (Mahalanobis)"),
            field(&M::degrees_of_freedom, "degrees_of_freedom",
                  "Dimensions of the distance: the rank of the covariance (Mahalanobis)"),
            field(&M::robust, "robust", "Whether location and covariance were estimated robustly"),
            field(&M::missing_as_outliers, "missing_as_outliers",
                  "Whether designs with missing values went to the outliers"),
            field(&M::n_input, "n_input", "Designs in the input"),
            field(&M::n_inliers, "n_inliers", "Designs in the inliers output"),
            field(&M::n_outliers, "n_outliers", "Designs in the outliers output"),
            field(&M::n_missing, "n_missing", "Designs with a missing value in a checked column"),
            field(&M::columns, "columns", "Per checked column, in column order"),
            field(&M::notes, "notes", "Remarks on the estimation, such as a fallback taken")});
  }
};

}  // namespace vz::nodes
