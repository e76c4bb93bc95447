// Outlier detection: splits the designs of a dataset into inliers and
// outliers by z-score, interquartile range or Mahalanobis distance over
// chosen columns, and reports the statistics and thresholds it used.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/compute.hpp"
#include "common/dataset_columns.hpp"
#include "common/inputs.hpp"
#include "data_processing/outlier_detection/detection.hpp"
#include "data_processing/outlier_detection/metadata_types.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace vz::nodes {
namespace {

// The node copies these settings into DetectionSettings, so the defaults here are the ones that
// apply when a run is configured, not those of that struct.
struct OutlierDetectionConfig : NodeConfigOf<OutlierDetectionConfig> {
  OutlierMethod method = OutlierMethod::ZSCORE;
  // Null is taken as the empty list, so the node needs to test only for empty().
  std::vector<std::string> columns;
  double z_threshold = 3.0;
  double iqr_factor = 1.5;
  // Both ends are excluded below, matching the open range that chi2_quantile is specified for.
  double confidence = 0.975;
  bool robust = false;
  bool missing_as_outliers = false;

  static constexpr std::string_view record_name = "OutlierDetectionConfig";
  static auto record_fields() {
    using C = OutlierDetectionConfig;
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{
            field(&C::method, "method",
                  "zscore: distance from the column mean in standard deviations; iqr: distance "
                  "beyond the quartiles in interquartile ranges; mahalanobis: distance from the "
                  "centre of all chosen columns together, scaled by their covariance"),
            field_null_as_default(&C::columns, "columns",
                                  "Parameter names of the columns to check; empty: every design "
                                  "variable and evaluation"),
            field(&C::z_threshold, "z_threshold",
                  "zscore: a value more than this many standard deviations from the mean is an "
                  "outlier")
                .greater_than(0),
            field(&C::iqr_factor, "iqr_factor",
                  "iqr: a value more than this many interquartile ranges below the first or "
                  "above the third quartile is an outlier")
                .greater_than(0),
            field(&C::confidence, "confidence",
                  "mahalanobis: a design whose squared distance exceeds this quantile of the "
                  "chi-square distribution is an outlier")
                .greater_than(0)
                .less_than(1),
            field(&C::robust, "robust",
                  "mahalanobis: estimate centre and covariance robustly (minimum covariance "
                  "determinant, reweighted), so that a group of outliers cannot hide itself"),
            field(&C::missing_as_outliers, "missing_as_outliers",
                  "Whether a design with a missing value (NaN) in a checked column is an "
                  "outlier; otherwise it is judged on its other values (mahalanobis: kept)")});
  }
  // Reports the later occurrence of a repeated name by its index: for a, b, a the error points at
  // index 2. Errors are collected rather than thrown, so several repeats show up together.
  static void record_check(OutlierDetectionConfig& c, FieldErrors& errors) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < c.columns.size(); ++i)
      if (!seen.insert(c.columns[i]).second)
        errors.push_back({{std::string("columns"), static_cast<std::int64_t>(i)},
                          "Column '" + c.columns[i] + "' is named twice",
                          "value_error"});
  }
};

// Works in two stages: columns and names are resolved first, then the detection runs as a task on
// copies of what it needs, and its result is split over the two output ports.
class OutlierDetectionNode : public Node<OutlierDetectionNode, OutlierDetectionConfig> {
 public:
  static constexpr std::string_view class_name = "OutlierDetectionNode";
  using Node::Node;

  static PortSchema input_ports() { return {{"dataset", PortType::dataset()}}; }
  static PortSchema output_ports() {
    return {{"inliers", PortType::dataset()}, {"outliers", PortType::dataset()}};
  }

  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap& inputs) override {
    const OutlierDetectionConfig& config = cfg();
    std::shared_ptr<const DataSet> input = dataset_input(inputs, "dataset");
    // Columns and their names come from the registry, here on the loop.
    std::vector<std::size_t> columns = config.columns.empty()
                                           ? variable_and_evaluation_columns(*input)
                                           : find_columns(*input, config.columns, "columns");
    // Kept parallel to `columns`: names[i] belongs to columns[i], which detect_outliers relies on.
    std::vector<std::string> names;
    for (std::size_t col : columns) names.push_back(column_name(*input, col));

    // Initialised by position, so the order must follow the members of DetectionSettings. The
    // three doubles in the middle, and likewise the two flags, could be swapped without a compile
    // error.
    const DetectionSettings settings{
        config.method, config.z_threshold,         config.iqr_factor, config.confidence,
        config.robust, config.missing_as_outliers, stop_token()};
    // Counted before the lambda below moves `columns` away. With no column to check, a design
    // still counts as one cell: 1000 designs give 1000, not 0.
    const std::size_t cells = input->n_designs() * std::max<std::size_t>(columns.size(), 1);
    // Captures by value: the shared pointer keeps the dataset alive for as long as the task
    // exists, and the task depends on no local of this coroutine. `columns` and `names` must not
    // be read after this statement.
    auto work =
        compute(cells, [input, columns = std::move(columns), names = std::move(names), settings] {
          return detect_outliers(input, columns, names, settings);
        });
    Detection found = co_await std::move(work);
    // One metadata record, seen as const through its base, is shared by both outputs, so they
    // report identical counts and statistics.
    std::shared_ptr<const NodeMetadataBase> metadata = std::move(found.metadata);
    co_return NodeOutputs{{"inliers", NodeOutput{found.inliers, metadata}},
                          {"outliers", NodeOutput{found.outliers, metadata}}};
  }
};

}  // namespace
}  // namespace vz::nodes

// The node class sits in an unnamed namespace, so this registration is how code outside the file
// gets to it.
VZ_NODE_PLUGIN(registrar) { registrar.add_node<vz::nodes::OutlierDetectionNode>(); }
