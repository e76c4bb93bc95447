#pragma once

// Mahalanobis distances of designs from their centre, with the classical
// estimate of location and covariance or a robust one (minimum covariance
// determinant by concentration steps, then reweighted), so that a cluster of
// outliers cannot pull the centre towards itself and hide.

#include <Eigen/Core>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "vurozivoze/models/dataset.hpp"

namespace vz::nodes {

// Some columns of the rows of a dataset (a selection's rows read through
// its index, never copied).
struct RowsView {
  const DataSet* data = nullptr;
  std::vector<std::size_t> columns;

  const double* row(std::size_t r) const noexcept { return data->row(r); }
};

struct Estimate {
  Eigen::VectorXd location;
  Eigen::MatrixXd covariance;
};

// Mean and sample covariance of `rows` (every one present in every column).
Estimate estimate(const RowsView& view, const std::vector<std::size_t>& rows);

// The distance of an estimate. A singular covariance (collinear columns, a
// constant column) is inverted on its range: the distance then counts only
// the directions the data spans, and `rank` says how many those are.
class Metric {
 public:
  explicit Metric(const Estimate& estimate);
  std::size_t rank() const { return static_cast<std::size_t>(transform_.rows()); }
  // Sum of the logarithms of the covariance's eigenvalues; -inf when singular.
  double log_det() const { return log_det_; }
  // out[i] = squared distance of rows[i].
  void squared_distances(const RowsView& view, const std::vector<std::size_t>& rows,
                         double* out) const;

 private:
  Eigen::VectorXd location_;
  Eigen::MatrixXd transform_;  // rank x p: whitens a centred row
  double log_det_ = 0;
};

struct MahalanobisFit {
  Estimate estimate;
  std::size_t rank = 0;
  std::vector<double> squared_distances;  // one per row given
  bool robust = false;                    // false when a robust estimate was asked but not possible
  std::vector<std::string> notes;
};

// Fits location and covariance to `rows` and gives each row's squared
// distance from it. Throws OperationCancelled when `stop` is asked to stop
// (looked at between the steps of the robust search).
MahalanobisFit fit_mahalanobis(const RowsView& view, const std::vector<std::size_t>& rows,
                               bool robust, const std::stop_token& stop = {});

}  // namespace vz::nodes
