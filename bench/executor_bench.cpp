// Node work outside the service, and the portable value form it travels in.
//   "process executor overhead": milliseconds per execution of a trivial
//   node (the workflow test plug-ins' number source) in a worker process,
//   executions back to back, with the default warm workers, beside the same
//   node inline; goal under 10 ms. "process executor overhead without warm
//   workers" is the same with each worker started for its job, beside it,
//   shown for comparison.
//   "dataset transfer": MB/s to write and read back (checksum verified) a
//   100,000 x 50 dataset in the portable form, beside writing and reading
//   the same bytes as a raw file; goal ratio >= 0.5.
// The node type is found by discovery in the build's plug-in root.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <random>

#include "bench_report.hpp"
#include "executors/executor_set.hpp"
#include "executors/inline_executor.hpp"
#include "executors/process_executor.hpp"
#include "nodes/registry.hpp"
#include "vurozivoze/nodes/portable_value.hpp"

namespace {

namespace fs = std::filesystem;

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

double executions_ms(boost::asio::io_context& io, vz::WorkflowNode& node, int n) {
  const double seconds = vz::bench::best_seconds(3, [&] {
    for (int i = 0; i < n; ++i) run(io, node.execute({}));
  });
  return seconds * 1000.0 / n;
}

// Milliseconds per execution of the trivial node inline and in workers.
std::pair<double, double> node_ms(const vz::NodeRegistry& registry, const fs::path& work_dir,
                                  std::size_t warm_workers) {
  auto set = std::make_shared<vz::executors::ExecutorSet>(registry, "inline");
  set->add(std::make_shared<vz::executors::InlineExecutor>());
  set->add(std::make_shared<vz::executors::ProcessExecutor>(
      registry, work_dir, vz::executors::WorkerLimits{}, nullptr, fs::path(), warm_workers));
  auto env = std::make_shared<vz::NodeEnvironment>();
  env->executors = set;
  boost::asio::io_context io;
  const auto make = [&](const std::string& id) {
    auto node =
        registry.create_node("flow_number_source", id,
                             boost::json::object{{"name", id}, {"cache_enabled", false}}, "wf");
    node->set_environment(env);
    return node;
  };
  auto inline_node = make("inline");
  auto process_node = make("process");
  set->set_node_choice("wf", "process", "process");
  const double inline_ms = executions_ms(io, *inline_node, 200);
  const double process_ms = executions_ms(io, *process_node, 20);
  return {inline_ms, process_ms};
}

void process_overhead(const fs::path& build_dir, const fs::path& work_dir) {
  vz::NodeRegistry registry;
  vz::discover_nodes(registry, build_dir / "tests/plugin_roots/flow", "");
  const auto [inline_ms, warm_ms] =
      node_ms(registry, work_dir, vz::executors::ProcessExecutor::kDefaultWarmWorkers);
  const auto [unused, cold_ms] = node_ms(registry, work_dir, 0);
  vz::bench::report_limit("process executor overhead", warm_ms, "ms per node", 10.0, inline_ms);
  vz::bench::report_figure("process executor overhead without warm workers", cold_ms,
                           "ms per node", warm_ms);
}

void dataset_transfer(const fs::path& work_dir) {
  constexpr std::size_t rows = 100'000, cols = 50;
  std::vector<double> values(rows * cols);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  for (auto& v : values) v = unit(rng);
  auto registry = std::make_shared<vz::ParameterRegistry>();
  std::vector<vz::ParameterId> ids{0};
  for (std::size_t c = 1; c < cols; ++c)
    ids.push_back(
        registry->add_parameter("p" + std::to_string(c), vz::ParameterType::DESIGN_VARIABLE));
  const vz::NodeValue dataset(std::make_shared<const vz::DataSet>(
      vz::DataSetInit{.name = "transfer",
                      .data = vz::DataArray::matrix(rows, cols, values),
                      .column_ids = ids,
                      .registry = registry}));
  const double mb = static_cast<double>(rows * cols * sizeof(double)) / 1e6;

  const fs::path portable = work_dir / "transfer.vzv";
  const double ours = vz::bench::best_seconds(5, [&] {
    vz::save_portable_value(portable, dataset);
    const vz::NodeValue back = vz::load_portable_value(portable);
    if (back.as_dataset()->n_designs() != rows) std::abort();
  });

  const fs::path raw = work_dir / "transfer.raw";
  const double baseline = vz::bench::best_seconds(5, [&] {
    const int out = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(out, values.data(), mb * 1e6) < 0) std::abort();
    ::close(out);
    std::vector<double> back(rows * cols);
    const int in = ::open(raw.c_str(), O_RDONLY);
    if (::read(in, back.data(), mb * 1e6) < 0) std::abort();
    ::close(in);
  });
  vz::bench::report("dataset transfer", mb / ours, "MB/s", mb / baseline, 0.5);
}

}  // namespace

int main(int, char** argv) {
  const fs::path build_dir = fs::canonical(argv[0]).parent_path().parent_path();
  const fs::path work_dir =
      fs::temp_directory_path() / ("vz_executor_bench_" + std::to_string(::getpid()));
  fs::create_directories(work_dir);
  process_overhead(build_dir, work_dir);
  dataset_transfer(work_dir);
  fs::remove_all(work_dir);
}
