/*
 * Splits a dataset's designs into inliers and outliers and records how the decision was reached.
 * detect_outliers first summarises the columns into the metadata, which both methods read:
 * univariate derives a pair of limits per column, multivariate one distance per design. Either one
 * marks designs in two shared masks, `outlier` and `missing`, and adds its findings to the
 * metadata. A last pass applies the setting for missing values and counts, after which rows_where
 * cuts both result datasets from the finished outlier mask.
 */
#include "data_processing/outlier_detection/detection.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "data_processing/outlier_detection/mahalanobis.hpp"
#include "data_processing/outlier_detection/statistics.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::nodes {
namespace {

// Rows between two looks at the stop request.
constexpr std::size_t kStopCheckRows = 1 << 16;

// Per-column limits for the z-score and IQR methods; NaN limits flag nothing.
void univariate(const DataSet& data, const std::vector<std::size_t>& columns,
                const DetectionSettings& s, std::vector<ColumnStatistics>& stats,
                std::vector<bool>& outlier, std::vector<bool>& missing) {
  const std::size_t rows = data.n_designs();
  // Comparisons with NaN are false, so a column skipped below can go through the row loop without
  // a test of its own.
  std::vector<double> lower(columns.size(), NAN), upper(columns.size(), NAN);
  for (std::size_t j = 0; j < columns.size(); ++j) {
    throw_if_stopped(s.stop);
    ColumnStatistics& c = stats[j];
    // Must come first: the quartiles further down are dereferenced without a check and need at
    // least one value.
    if (c.n_values == 0) {
      c.note = "No values: flags nothing";
      continue;
    }
    if (s.method == OutlierMethod::ZSCORE) {
      if (!c.std) {
        c.note = "One value: no spread, flags nothing";
        continue;
      }
      if (*c.std == 0) {
        c.note = "Constant: no spread, flags nothing";
        continue;
      }
      // With mean 10, deviation 2 and threshold 3 the limits are 4 and 16.
      lower[j] = *c.mean - s.z_threshold * *c.std;
      upper[j] = *c.mean + s.z_threshold * *c.std;
    } else {
      // NaN has no place in an ordering, so the quartiles are taken over the present values only.
      std::vector<double> present;
      present.reserve(static_cast<std::size_t>(c.n_values));
      for (std::size_t r = 0; r < rows; ++r) {
        const double v = data.row(r)[columns[j]];
        if (!std::isnan(v)) present.push_back(v);
      }
      const auto q = quartiles(present);
      c.q1 = q->q1;
      c.median = q->median;
      c.q3 = q->q3;
      const double iqr = q->q3 - q->q1;
      // Quartiles 10 and 14 with factor 1.5 give a range of 4 and limits 4 and 20. A range of 0 is
      // still used, unlike a deviation of 0 above: both limits then fall on the quartiles.
      lower[j] = q->q1 - s.iqr_factor * iqr;
      upper[j] = q->q3 + s.iqr_factor * iqr;
      if (iqr == 0) c.note = "Zero interquartile range: every value off the quartiles is flagged";
    }
    c.lower_limit = lower[j];
    c.upper_limit = upper[j];
  }
  // Counted per column, so a design outside the limits in two columns adds to both counts but is
  // one outlier. A value exactly on a limit is not flagged, and a design missing one value can
  // still be flagged through another column.
  std::vector<std::int64_t> flagged(columns.size(), 0);
  for (std::size_t r = 0; r < rows; ++r) {
    if (r % kStopCheckRows == 0) throw_if_stopped(s.stop);
    const double* row = data.row(r);
    for (std::size_t j = 0; j < columns.size(); ++j) {
      const double v = row[columns[j]];
      if (std::isnan(v)) {
        missing[r] = true;
      } else if (v < lower[j] || v > upper[j]) {
        ++flagged[j];
        outlier[r] = true;
      }
    }
  }
  // A recorded limit shows that the column was judged; columns skipped above get no count.
  for (std::size_t j = 0; j < columns.size(); ++j)
    if (stats[j].lower_limit) stats[j].n_outliers = flagged[j];
}

// Distance from the centre over the columns that have spread; designs with
// a missing value in one of those have no distance.
void multivariate(const DataSet& data, const std::vector<std::size_t>& columns,
                  const DetectionSettings& s, OutlierDetectionMetadata& meta,
                  std::vector<bool>& outlier, std::vector<bool>& missing) {
  std::vector<ColumnStatistics>& stats = meta.columns;
  RowsView view{&data, {}};
  // Ties the fit's results back to the statistics. If the second of columns {4, 7, 9} is constant,
  // `used` is {0, 2} and the view's columns are {4, 9}.
  std::vector<std::size_t> used;  // indices into `columns`
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (stats[j].n_values == 0)
      stats[j].note = "Left out of the distance: no values";
    else if (!stats[j].std || *stats[j].std == 0)
      stats[j].note = "Left out of the distance: no spread";
    else {
      used.push_back(j);
      view.columns.push_back(columns[j]);
    }
  }
  // Row numbers of the designs that take part in the fit. The squared distances come back in this
  // order, so position i there belongs to row complete[i].
  std::vector<std::size_t> complete;
  bool any_missing = false;
  for (std::size_t j : used) any_missing = any_missing || stats[j].n_missing > 0;
  if (!any_missing) {
    // The column summaries found no gap: every design is complete, without
    // another pass over the rows.
    complete.resize(data.n_designs());
    std::iota(complete.begin(), complete.end(), std::size_t{0});
  } else {
    complete.reserve(data.n_designs());
    for (std::size_t r = 0; r < data.n_designs(); ++r) {
      const double* row = data.row(r);
      bool present = true;
      for (std::size_t col : view.columns) present = present && !std::isnan(row[col]);
      if (present)
        complete.push_back(r);
      else
        missing[r] = true;
    }
  }
  if (used.empty()) meta.notes.push_back("No column with spread: every design is an inlier");

  const MahalanobisFit fit = fit_mahalanobis(view, complete, s.robust, s.stop);
  meta.notes.insert(meta.notes.end(), fit.notes.begin(), fit.notes.end());
  // Replaces the value set from the settings with what the fit reports.
  meta.robust = fit.robust;
  meta.degrees_of_freedom = static_cast<std::int64_t>(fit.rank);
  // Two columns holding x and 2x, for example, span one direction: rank 1 over 2 columns.
  if (fit.rank < used.size())
    meta.notes.push_back("The covariance has rank " + std::to_string(fit.rank) + " over " +
                         std::to_string(used.size()) +
                         " columns (collinear columns); distances count the directions spanned");
  // The covariance diagonal holds variances, so its root is a scale in the column's own unit.
  for (std::size_t u = 0; u < used.size(); ++u) {
    const auto i = static_cast<Eigen::Index>(u);
    stats[used[u]].location = fit.estimate.location[i];
    stats[used[u]].scale = std::sqrt(fit.estimate.covariance(i, i));
  }
  // Without a spanned direction there is no distance to judge and no degree of freedom for the
  // quantile, so nothing is flagged.
  if (fit.rank == 0) {
    meta.threshold = 0;
    return;
  }
  // For normally distributed data the squared distance follows a chi-square distribution with
  // `rank` degrees of freedom, so squares are compared with the cutoff and the root is reported as
  // the distance threshold. Confidence 0.95 and rank 2 give a cutoff of about 5.99 and a threshold
  // of about 2.45.
  const double cutoff = chi2_quantile(s.confidence, static_cast<double>(fit.rank));
  meta.threshold = std::sqrt(cutoff);
  for (std::size_t i = 0; i < complete.size(); ++i)
    if (fit.squared_distances[i] > cutoff) outlier[complete[i]] = true;
}

// The rows of `flag` equal to `wanted`, sharing the input's matrix, or the
// input itself when that is every row.
std::shared_ptr<const DataSet> rows_where(const std::shared_ptr<const DataSet>& input,
                                          const std::vector<bool>& flag, bool wanted,
                                          std::size_t count) {
  // `count` must be the number of matching flags: it decides this shortcut and sizes the list
  // below.
  if (count == input->n_designs()) return input;
  // Row selections are 32-bit numbers; a dataset with more designs than they can count goes
  // through a mask instead.
  if (input->n_designs() > std::numeric_limits<std::uint32_t>::max()) {
    std::vector<bool> mask(flag.size());
    for (std::size_t r = 0; r < flag.size(); ++r) mask[r] = flag[r] == wanted;
    return std::make_shared<const DataSet>(input->filter_designs(mask));
  }
  std::vector<std::uint32_t> rows;
  rows.reserve(count);
  for (std::size_t r = 0; r < flag.size(); ++r)
    if (flag[r] == wanted) rows.push_back(static_cast<std::uint32_t>(r));
  return std::make_shared<const DataSet>(input->select_rows(std::move(rows)));
}

}  // namespace

// `names` runs parallel to `columns`, and so do the statistics built from them.
Detection detect_outliers(const std::shared_ptr<const DataSet>& input,
                          const std::vector<std::size_t>& columns,
                          const std::vector<std::string>& names, const DetectionSettings& s) {
  const DataSet& data = *input;
  const std::size_t rows = data.n_designs();
  auto meta = std::make_shared<OutlierDetectionMetadata>();
  meta->method = s.method;
  meta->robust = s.method == OutlierMethod::MAHALANOBIS && s.robust;
  meta->missing_as_outliers = s.missing_as_outliers;
  meta->n_input = static_cast<std::int64_t>(rows);
  // Provisional for the Mahalanobis method, where multivariate overwrites it with the distance
  // threshold.
  meta->threshold = s.method == OutlierMethod::ZSCORE ? s.z_threshold : s.iqr_factor;
  if (s.method == OutlierMethod::MAHALANOBIS) meta->confidence = s.confidence;

  throw_if_stopped(s.stop);
  const auto summaries = summarise_columns(data, columns);
  throw_if_stopped(s.stop);
  for (std::size_t j = 0; j < columns.size(); ++j) {
    ColumnStatistics c;
    c.parameter = names[j];
    c.n_values = static_cast<std::int64_t>(summaries[j].n_values);
    c.n_missing = static_cast<std::int64_t>(summaries[j].n_missing);
    // Set only when there are values, so an empty column doesn't show a mean.
    if (summaries[j].n_values > 0) c.mean = summaries[j].mean;
    c.std = summaries[j].std;
    c.min = summaries[j].min;
    c.max = summaries[j].max;
    meta->columns.push_back(std::move(c));
  }

  std::vector<bool> outlier(rows, false), missing(rows, false);
  if (s.method == OutlierMethod::MAHALANOBIS)
    multivariate(data, columns, s, *meta, outlier, missing);
  else
    univariate(data, columns, s, meta->columns, outlier, missing);

  std::size_t n_outliers = 0;
  // Missing designs are counted whatever the setting; it decides only whether they become
  // outliers. With 10 designs, 2 of them missing a value and 1 other beyond a limit, the split is
  // 3 and 7 with the setting and 1 and 9 without.
  for (std::size_t r = 0; r < rows; ++r) {
    meta->n_missing += missing[r];
    if (missing[r] && s.missing_as_outliers) outlier[r] = true;
    n_outliers += outlier[r];
  }
  meta->n_outliers = static_cast<std::int64_t>(n_outliers);
  meta->n_inliers = static_cast<std::int64_t>(rows - n_outliers);

  // The flag is the outlier mask, so `false` selects the inliers and `true` the outliers. With no
  // outliers the first is the input itself and the second has no rows.
  return Detection{rows_where(input, outlier, false, rows - n_outliers),
                   rows_where(input, outlier, true, n_outliers), std::move(meta)};
}

}  // namespace vz::nodes
