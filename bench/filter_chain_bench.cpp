// A chain of filters through the built-in nodes, as the service runs them
// (each node executed with its output cache, which holds every output):
//  - "filter chain memory": a pool of 1,000,000 designs x 10 columns, then a
//    bounds filter, outlier detection (Mahalanobis) and a second bounds
//    filter on its inliers. The peak resident growth over the whole chain,
//    pool included, against the pool's own matrix. Each filter's output is
//    a selection of the pool's rows (an index, no copy of the values), so
//    the chain should cost little beyond the one matrix. Printed as dataset
//    MB over peak MB (more is better), so "ratio >= 0.77" reads "peak at
//    most 1.3x one dataset".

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
#include "resident_memory.hpp"
#include "vurozivoze/models/dataset.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kColumns = 10;

// Correlated normal designs with one in a thousand far off, written straight
// into the dataset's matrix as a pool conversion does.
std::shared_ptr<const vz::DataSet> pool() {
  auto registry = std::make_shared<vz::ParameterRegistry>();
  std::vector<vz::ParameterId> ids{0};
  for (std::size_t c = 0; c < kColumns; ++c)
    ids.push_back(
        registry->add_parameter("x" + std::to_string(c), vz::ParameterType::DESIGN_VARIABLE));
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal;
  vz::ValueBuffer values;
  values.reserve(kRows * (kColumns + 1));
  double* out = values.append(kRows * (kColumns + 1), 0.0);
  for (std::size_t r = 0; r < kRows; ++r) {
    double* row = out + r * (kColumns + 1);
    row[0] = static_cast<double>(r + 1);
    const double shared = normal(rng);
    for (std::size_t c = 1; c <= kColumns; ++c) row[c] = shared + 0.5 * normal(rng);
    if (r % 1000 == 0) row[1] += 12;
  }
  return std::make_shared<const vz::DataSet>(
      vz::DataSetInit{.name = "pool", .column_ids = ids, .registry = registry}, std::move(values),
      kRows, kColumns + 1);
}

vz::NodeValue run(vz::WorkflowNode& node, vz::NodeValue input, const std::string& output_key) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, node.execute(vz::InputMap{{"dataset", std::move(input)}}),
                                    boost::asio::use_future);
  io.run();
  return done.get()->at(output_key).data;
}

}  // namespace

int main() {
  vz::NodeRegistry registry;
  const char* build = std::getenv("VZ_BUILD_DIR");
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  vz::discover_nodes(registry, build ? fs::path(build) / "nodes" : self.parent_path() / "nodes",
                     "");
  for (const char* type : {"bounds_filter", "outlier_detection"})
    if (!registry.contains(type)) {
      std::fprintf(stderr, "filter chain bench: the %s node is not built\n", type);
      return 1;
    }
  auto first = registry.create_node(
      "bounds_filter", "first",
      boost::json::parse(R"({"name":"a","bounds":[{"parameter":"x0","lower":-4,"upper":4}]})"));
  auto outliers = registry.create_node(
      "outlier_detection", "second", boost::json::parse(R"({"name":"b","method":"mahalanobis"})"));
  auto last = registry.create_node(
      "bounds_filter", "third",
      boost::json::parse(R"({"name":"c","bounds":[{"parameter":"x1","upper":2}]})"));

  vz::bench::reset_peak();
  const std::int64_t before = vz::bench::resident_bytes();
  const auto designs = pool();
  const auto a = run(*first, vz::NodeValue(designs), "output");
  const auto b = run(*outliers, a, "inliers");
  const auto c = run(*last, b, "output");
  const std::int64_t peak = vz::bench::peak_resident_bytes() - before;

  const double mb = 1024.0 * 1024.0;
  const double dataset_mb = static_cast<double>(designs->byte_size()) / mb;
  const double peak_mb = static_cast<double>(peak) / mb;
  std::printf("filter chain: %zu -> %zu -> %zu -> %zu designs x %zu columns\n", kRows,
              a.as_dataset()->n_designs(), b.as_dataset()->n_designs(), c.as_dataset()->n_designs(),
              kColumns + 1);
  vz::bench::report("filter chain memory (dataset MB over peak MB)", dataset_mb, "MB", peak_mb,
                    1 / 1.3);
  std::printf("  peak resident growth %.2f x one dataset (goal <= 1.30)\n", peak_mb / dataset_mb);
  return 0;
}
