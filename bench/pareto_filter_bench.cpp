// The Pareto filter through the built-in node, as the service loads it:
//  - "pareto filter": the front of 100,000 designs x 2 objectives (random,
//    so a few dozen designs are on it), in designs per second of the node's
//    own work, against std::sort of the first objective's 100,000 values in
//    the same run: the node sorts once and sweeps once, and also checks
//    feasibility and builds the kept designs' dataset.

#include <algorithm>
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
constexpr std::size_t kRows = 100'000;

// Two conflicting objectives and a constraint every design meets.
std::shared_ptr<const vz::DataSet> designs() {
  auto registry = std::make_shared<vz::ParameterRegistry>();
  std::vector<vz::ParameterId> ids{0};
  for (const char* name : {"f1", "f2"})
    ids.push_back(
        registry->add_parameter(name, vz::ParameterType::EVALUATION, {.is_objective = true}));
  ids.push_back(
      registry->add_parameter("g", vz::ParameterType::EVALUATION, {.is_constraint = true}));
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit;
  vz::ValueBuffer values;
  double* out = values.append(kRows * 4, 0.0);
  for (std::size_t r = 0; r < kRows; ++r) {
    double* row = out + r * 4;
    const double t = unit(rng);
    row[0] = static_cast<double>(r + 1);
    row[1] = t + 0.3 * unit(rng);
    row[2] = 1 - t + 0.3 * unit(rng);
    row[3] = -1;
  }
  return std::make_shared<const vz::DataSet>(
      vz::DataSetInit{.name = "designs", .column_ids = ids, .registry = registry},
      std::move(values), kRows, 4);
}

}  // namespace

int main() {
  vz::NodeRegistry registry;
  const char* build = std::getenv("VZ_BUILD_DIR");
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  vz::discover_nodes(registry, build ? fs::path(build) / "nodes" : self.parent_path() / "nodes",
                     "");
  if (!registry.contains("pareto_filter")) {
    std::fprintf(stderr, "pareto bench: the pareto_filter node is not built\n");
    return 1;
  }
  const auto data = designs();

  const std::vector<double> first = data->get_parameter_values(data->column_ids()[1]);
  volatile double sink = 0;
  const double sort_s = vz::bench::best_seconds(5, [&] {
    std::vector<double> copy = first;
    std::sort(copy.begin(), copy.end());
    sink = copy[kRows / 2];
  });
  (void)sink;

  auto node = registry.create_node("pareto_filter", "bench",
                                   boost::json::parse(R"({"name":"b","cache_enabled":false})"));
  std::size_t kept = 0;
  const double node_s = vz::bench::best_seconds(5, [&] {
    boost::asio::io_context io;
    vz::InputMap inputs{{"dataset", vz::NodeValue(data)}};
    auto done = boost::asio::co_spawn(io, node->_execute_impl(inputs), boost::asio::use_future);
    io.run();
    kept = done.get().at("output").data.as_dataset()->n_designs();
  });
  std::printf("pareto: %zu designs x 2 objectives, %zu on the front\n", kRows, kept);

  const double rows = static_cast<double>(kRows);
  vz::bench::report("pareto filter", rows / node_s, "designs/s", rows / sort_s, 0.5);
  return 0;
}
