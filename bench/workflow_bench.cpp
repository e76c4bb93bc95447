// Runs workflows through the graph's own execution (events, cache keys,
// status records and all) and reports, each next to a baseline in the same run:
//  - "workflow chain execution": nodes/s over a 1,000-node chain of trivial
//    nodes, against the same nodes' work called in a plain loop;
//  - "concurrent speed-up": two independent CPU-bound nodes (about 0.5 s of
//    work each) run concurrently against the same two run one after the other;
//  - "dataset along a chain": the heap's peak while a 10 MB dataset passes
//    through a 10-node chain of pass-through nodes, as a multiple of the
//    dataset's own size (resident memory, as the kernel counts it).

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench_report.hpp"
#include "resident_memory.hpp"
#include "vurozivoze/core/off_loop.hpp"
#include "vurozivoze/models/dataset.hpp"
#include "vurozivoze/nodes/node_base.hpp"
#include "workflow/graph.hpp"

namespace {

namespace asio = boost::asio;
using namespace vz;
using bench::peak_resident_bytes;
using bench::reset_peak;
using bench::resident_bytes;

constexpr int kChainNodes = 1'000;
constexpr int kRepeats = 5;

volatile double g_sink;

struct BenchConfig : NodeConfigOf<BenchConfig> {
  double seconds = 0;
  static constexpr std::string_view record_name = "BenchConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{field(&BenchConfig::seconds, "seconds")});
  }
};

std::shared_ptr<const NodeConfig> config_for(double seconds = 0) {
  auto config = std::make_shared<BenchConfig>();
  config->name = "bench";
  config->seconds = seconds;
  return config;
}

// The trivial work of a chain node: its input plus one.
double step(double input) { return input + 1; }

// A chain link: gives its input plus one; the chain's head has no input and
// starts from 0.
class StepNode : public Node<StepNode, BenchConfig> {
 public:
  static constexpr std::string_view class_name = "StepNode";
  StepNode(std::string id, bool head) : Node(std::move(id), config_for()), head_(head) {}
  PortSchema get_input_schema() const override {
    if (head_) return {};
    return {{"value", PortType::float_()}};
  }
  PortSchema get_output_schema() const override { return {{"output", PortType::float_()}}; }
  asio::awaitable<NodeOutputs> _execute_impl(const InputMap& in) override {
    const auto it = in.find("value");
    const double* input = it == in.end() ? nullptr : it->second.get_if<double>();
    co_return NodeOutputs{{"output", NodeOutput{step(input ? *input : 0.0)}}};
  }

 private:
  bool head_;
};

// Keeps a worker thread busy for `seconds` of its configuration.
double spin_for(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  double turns = 0;
  while (std::chrono::steady_clock::now() < end) turns += 1;
  return turns;
}

class BusyNode : public Node<BusyNode, BenchConfig> {
 public:
  static constexpr std::string_view class_name = "BusyNode";
  using Node::Node;
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", PortType::float_()}}; }
  asio::awaitable<NodeOutputs> _execute_impl(const InputMap&) override {
    auto spin = run_off_loop([seconds = cfg().seconds] { return spin_for(seconds); });
    const double turns = co_await std::move(spin);
    co_return NodeOutputs{{"output", NodeOutput{turns}}};
  }
};

// Hands its dataset on untouched (a source when it holds one of its own).
class PassNode : public Node<PassNode, BenchConfig> {
 public:
  static constexpr std::string_view class_name = "PassNode";
  PassNode(std::string id, std::shared_ptr<const DataSet> own)
      : Node(std::move(id), config_for()), own_(std::move(own)) {}
  PortSchema get_input_schema() const override {
    if (own_) return {};
    return {{"dataset", PortType::dataset()}};
  }
  PortSchema get_output_schema() const override { return {{"output", PortType::dataset()}}; }
  asio::awaitable<NodeOutputs> _execute_impl(const InputMap& in) override {
    const auto it = in.find("dataset");
    NodeValue value = it == in.end() ? NodeValue(own_) : it->second;
    co_return NodeOutputs{{"output", NodeOutput{std::move(value)}}};
  }

 private:
  std::shared_ptr<const DataSet> own_;
};

NodeConnection link(const std::string& from, const std::string& to, const std::string& input) {
  return NodeConnection{from, to, "output", input};
}

ExecutionSummary run(asio::io_context& io, const std::shared_ptr<WorkflowGraph>& graph,
                     bool parallel) {
  auto done = asio::co_spawn(io, graph->execute(parallel), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

std::shared_ptr<WorkflowGraph> step_chain(int index) {
  auto graph = std::make_shared<WorkflowGraph>("chain-" + std::to_string(index),
                                               WorkflowMetadata{.name = "chain"});
  for (int i = 0; i < kChainNodes; ++i) {
    graph->add_node(std::make_shared<StepNode>("n" + std::to_string(i), i == 0));
    if (i > 0)
      graph->add_connection(link("n" + std::to_string(i - 1), "n" + std::to_string(i), "value"));
  }
  return graph;
}

void chain_execution(asio::io_context& io) {
  // Fresh graphs each time: a second run of one graph would be all cache hits.
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    auto graph = step_chain(r);
    best = std::min(best, bench::best_seconds(1, [&] { run(io, graph, false); }));
  }
  const double loop_s = bench::best_seconds(kRepeats, [] {
    double v = 0;
    for (int i = 0; i < kChainNodes; ++i) v = step(v);
    g_sink = v;
  });
  bench::report_goal("workflow chain execution", kChainNodes / best, "nodes/s",
                     kChainNodes / loop_s, 20'000, "nodes/s");
}

void concurrent_speed_up(asio::io_context& io) {
  const auto two_busy = [](const std::string& id) {
    auto graph = std::make_shared<WorkflowGraph>(id, WorkflowMetadata{.name = "busy"});
    graph->add_node(std::make_shared<BusyNode>("a", config_for(0.5)));
    graph->add_node(std::make_shared<BusyNode>("b", config_for(0.5)));
    return graph;
  };
  auto sequential = two_busy("sequential");
  auto concurrent = two_busy("concurrent");
  const double sequential_s = bench::best_seconds(1, [&] { run(io, sequential, false); });
  const double concurrent_s = bench::best_seconds(1, [&] { run(io, concurrent, true); });
  // Both figures as runs per second, so the ratio is the speed-up.
  bench::report("concurrent speed-up", 1 / concurrent_s, "runs/s", 1 / sequential_s, 1.8);
}

void dataset_along_a_chain(asio::io_context& io) {
  constexpr std::size_t kRows = 26'000;  // x 50 columns x 8 bytes: about 10 MB
  constexpr std::size_t kParams = 49;
  reset_peak();
  const auto before = resident_bytes();
  auto registry = std::make_shared<ParameterRegistry>();
  std::vector<ParameterId> ids;
  for (std::size_t k = 0; k < kParams; ++k)
    ids.push_back(registry->add_parameter("p" + std::to_string(k), ParameterType::EVALUATION, {}));
  auto built = std::make_shared<DataSet>(DataSet::create_empty("ten megabytes", registry));
  for (ParameterId id : ids) built->add_column(id);
  std::vector<ParameterValue> row(kParams);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t k = 0; k < kParams; ++k) row[k] = {ids[k], double(r * kParams + k)};
    built->add_design(static_cast<std::int64_t>(r), row);
  }
  std::shared_ptr<const DataSet> dataset = std::move(built);
  const double one_dataset = static_cast<double>(resident_bytes() - before);

  auto graph = std::make_shared<WorkflowGraph>("datasets", WorkflowMetadata{.name = "datasets"});
  graph->add_node(std::make_shared<PassNode>("p0", dataset));
  for (int i = 1; i < 10; ++i) {
    graph->add_node(std::make_shared<PassNode>("p" + std::to_string(i), nullptr));
    graph->add_connection(link("p" + std::to_string(i - 1), "p" + std::to_string(i), "dataset"));
  }
  reset_peak();
  const auto at_start = resident_bytes();
  run(io, graph, false);
  // The run's peak above what was resident before it, plus the dataset itself.
  const double peak = static_cast<double>(peak_resident_bytes() - at_start) + one_dataset;
  bench::report_limit("dataset along a chain", peak / one_dataset, "x one dataset", 2.0);
  std::printf("  (one dataset: %.1f MB resident; %zu x %zu values)\n", one_dataset / 1e6, kRows,
              kParams + 1);
}

}  // namespace

int main() {
  asio::io_context io;
  chain_execution(io);
  concurrent_speed_up(io);
  dataset_along_a_chain(io);
}
