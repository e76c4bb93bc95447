// Outlier detection through the built-in node, as the service loads it:
//  - "outlier detection": Mahalanobis distances over 1,000,000 designs x 10
//    columns (classical estimate, inliers and outliers split), in rows per
//    second of the node's own work, against a plain pass that computes the
//    same quadratic forms from a ready mean and inverse covariance;
//  - "outlier detection (robust)": the same with the robust estimate.
// The node's work is timed without the framework's cache key (the matrix's
// digest, measured by the cache key benchmark). Beside the distances the
// node summarises every column, estimates the centre and covariance, and
// gives the inliers and outliers as selections of the input's rows (an
// index each, no copy of the values): several passes against the
// reference's one.

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "bench_report.hpp"
#include "nodes/registry.hpp"
#include "vurozivoze/models/dataset.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kColumns = 10;

// Correlated normal designs with one in a thousand far off.
std::shared_ptr<const vz::DataSet> designs() {
  auto registry = std::make_shared<vz::ParameterRegistry>();
  std::vector<vz::ParameterId> ids{0};
  for (std::size_t c = 0; c < kColumns; ++c)
    ids.push_back(
        registry->add_parameter("x" + std::to_string(c), vz::ParameterType::DESIGN_VARIABLE));
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal;
  vz::ValueBuffer values;
  double* out = values.append(kRows * (kColumns + 1), 0.0);
  for (std::size_t r = 0; r < kRows; ++r) {
    double* row = out + r * (kColumns + 1);
    row[0] = static_cast<double>(r + 1);
    const double shared = normal(rng);
    for (std::size_t c = 1; c <= kColumns; ++c) row[c] = shared + 0.5 * normal(rng);
    if (r % 1000 == 0) row[1] += 12;
  }
  return std::make_shared<const vz::DataSet>(
      vz::DataSetInit{.name = "designs", .column_ids = ids, .registry = registry},
      std::move(values), kRows, kColumns + 1);
}

// The physical reference: one pass of (x - mean)' S^-1 (x - mean) per row.
double plain_quadratic_forms(const vz::DataSet& data, const Eigen::VectorXd& mean,
                             const Eigen::MatrixXd& inverse) {
  const std::size_t stride = data.n_columns();
  const double* values = data.raw_data();
  double centred[kColumns];
  double total = 0;
  for (std::size_t r = 0; r < data.n_designs(); ++r) {
    const double* row = values + r * stride + 1;
    for (std::size_t j = 0; j < kColumns; ++j) centred[j] = row[j] - mean[j];
    double q = 0;
    for (std::size_t i = 0; i < kColumns; ++i) {
      double s = 0;
      for (std::size_t j = 0; j < kColumns; ++j) s += inverse(i, j) * centred[j];
      q += centred[i] * s;
    }
    total += q > 30 ? 1 : 0;
  }
  return total;
}

double node_seconds(const vz::NodeRegistry& registry, const std::string& config,
                    const std::shared_ptr<const vz::DataSet>& data, std::size_t& outliers) {
  auto node = registry.create_node("outlier_detection", "bench", boost::json::parse(config));
  return vz::bench::best_seconds(3, [&] {
    boost::asio::io_context io;
    vz::InputMap inputs{{"dataset", vz::NodeValue(data)}};
    auto done = boost::asio::co_spawn(io, node->_execute_impl(inputs), boost::asio::use_future);
    io.run();
    outliers = done.get().at("outliers").data.as_dataset()->n_designs();
  });
}

}  // namespace

int main() {
  vz::NodeRegistry registry;
  const char* build = std::getenv("VZ_BUILD_DIR");
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  vz::discover_nodes(registry, build ? fs::path(build) / "nodes" : self.parent_path() / "nodes",
                     "");
  if (!registry.contains("outlier_detection")) {
    std::fprintf(stderr, "outlier bench: the outlier_detection node is not built\n");
    return 1;
  }
  const auto data = designs();

  // The reference's mean and inverse covariance are computed beforehand:
  // it times the distances alone.
  const Eigen::MatrixXd x = data->X();
  const Eigen::VectorXd mean = x.colwise().mean().transpose();
  const Eigen::MatrixXd centred = x.rowwise() - mean.transpose();
  const Eigen::MatrixXd cov = centred.transpose() * centred / static_cast<double>(kRows - 1);
  const Eigen::MatrixXd inverse = cov.ldlt().solve(Eigen::MatrixXd::Identity(kColumns, kColumns));
  volatile double sink = 0;
  const double plain_s =
      vz::bench::best_seconds(3, [&] { sink = plain_quadratic_forms(*data, mean, inverse); });
  (void)sink;

  std::size_t outliers = 0;
  const double classical_s = node_seconds(
      registry, R"({"name":"b","method":"mahalanobis","cache_enabled":false})", data, outliers);
  std::printf("outlier: %zu rows x %zu columns, %zu outliers (classical)\n", kRows, kColumns,
              outliers);
  const double robust_s = node_seconds(
      registry, R"({"name":"b","method":"mahalanobis","robust":true,"cache_enabled":false})", data,
      outliers);
  std::printf("outlier: %zu outliers (robust)\n", outliers);

  const double rows = static_cast<double>(kRows);
  vz::bench::report("outlier detection", rows / classical_s, "rows/s", rows / plain_s, 0.3);
  vz::bench::report("outlier detection (robust)", rows / robust_s, "rows/s", rows / plain_s, 0.02);
  return 0;
}
