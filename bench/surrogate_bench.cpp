// The surrogate node type's Kriging, through the plug-in as the service
// loads it: accuracy on held-out points and fit time for two test functions,
// fit time and peak memory as the samples grow, and the service's /health
// latency while a model trains on the worker pool.
//   "surrogate kriging branin": 100 LHS samples, 1,000 held-out points
//   "surrogate kriging rosenbrock 5d": 200 samples
//   "surrogate kriging 2000 samples": 8 inputs (500 to 2,000 samples)
//   "surrogate 70000 samples": 8-input borehole model, Kriging gone local;
//     fit time (goal under 30 s), peak resident memory (goal under 2 GB) and
//     NRMSE on 1,000 held-out points against full Kriging fitted on 2,000 of
//     the same designs (goal under 1.5 times the baseline)
//   "health latency during training": p99 of GET /health, goal under 5 ms
// The peer figures (a common Gaussian-process library, anisotropic
// squared-exponential kernel, 5 restarts, same sample sizes, this machine
// class) are quoted for comparison.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "api/process_services.hpp"
#include "bench_report.hpp"
#include "bench_service.hpp"
#include "nodes/registry.hpp"
#include "resident_memory.hpp"
#include "workflow/graph.hpp"

namespace {

using Points = std::vector<std::vector<double>>;
using Fn = std::function<double(const std::vector<double>&)>;
using Clock = std::chrono::steady_clock;

Points lhs(std::size_t n, const std::vector<std::pair<double, double>>& box, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  Points pts(n, std::vector<double>(box.size()));
  for (std::size_t k = 0; k < box.size(); ++k) {
    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    // A fresh shuffle per input pairs the slices at random. Without it, point i would sit in slice
    // i of every input and the design would hug the box's diagonal.
    std::shuffle(perm.begin(), perm.end(), rng);
    for (std::size_t i = 0; i < n; ++i)
      pts[i][k] = box[k].first + (perm[i] + unit(rng)) / n * (box[k].second - box[k].first);
  }
  return pts;
}

// Tabulates f over the points, one row each: a row number from 1, the inputs, then f's value.
// There must be at least one point, because pts[0] sets the number of inputs.
std::shared_ptr<const vz::DataSet> dataset(const Points& pts, const Fn& f) {
  auto registry = std::make_shared<vz::ParameterRegistry>();
  // Id 0 stands for the row-number column. The callers name f's column as the number of inputs
  // plus one, so they count on the registry handing out 1, 2, 3 and so on in the order of the
  // calls below.
  std::vector<vz::ParameterId> ids{0};
  for (std::size_t k = 0; k < pts[0].size(); ++k)
    ids.push_back(
        registry->add_parameter("x" + std::to_string(k + 1), vz::ParameterType::DESIGN_VARIABLE));
  ids.push_back(registry->add_parameter("f", vz::ParameterType::EVALUATION));
  std::vector<double> values;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    // Values go in row by row, in the same order as ids. For 100 points with two inputs that makes
    // 100 rows of 4 columns, 400 values.
    values.push_back(double(i + 1));
    values.insert(values.end(), pts[i].begin(), pts[i].end());
    values.push_back(f(pts[i]));
  }
  return std::make_shared<const vz::DataSet>(
      vz::DataSetInit{.name = "bench",
                      .data = vz::DataArray::matrix(pts.size(), ids.size(), std::move(values)),
                      .column_ids = ids,
                      .registry = registry});
}

// Drives one coroutine to its end on the calling thread and returns its result. An exception
// thrown inside the coroutine comes out of get().
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  // A context whose run() has finished stays stopped, and another run() would return at once. The
  // restart lets fit_and_test use one context for both the fit and the prediction.
  io.restart();
  io.run();
  return future.get();
}

// An nrmse of 0 also stands for "not measured", which is what a fit without test points returns.
struct Fit {
  double seconds = 0;
  double nrmse = 0;
};

// Trains a node by executing it on the training points, then asks the same node for predictions at
// the test points. The text in extra is pasted into the configuration's JSON just before the
// closing brace, so unless empty it has to begin with a comma.
Fit fit_and_test(const vz::NodeRegistry& registry, const Points& train, const Points& test,
                 const Fn& f, const std::string& extra = "") {
  const std::size_t d = train[0].size();
  auto node =
      registry.create_node("smt_surrogate", "n1",
                           boost::json::parse(R"({"name":"bench","evaluation_param_ids":[)" +
                                              std::to_string(d + 1) + "]" + extra + "}"));
  boost::asio::io_context io;
  // The clock covers building the dataset as well as executing the node; creating the node and
  // predicting stay outside.
  const auto start = Clock::now();
  run_on(io, node->execute({{"dataset", vz::NodeValue(dataset(train, f))}}));
  Fit fit{std::chrono::duration<double>(Clock::now() - start).count(), 0};
  if (test.empty()) return fit;

  boost::json::array points;
  for (const auto& p : test) {
    boost::json::object point;
    // These keys have to match the column names that dataset() registers: x1, x2 and so on.
    for (std::size_t k = 0; k < d; ++k) point["x" + std::to_string(k + 1)] = p[k];
    points.push_back(point);
  }
  const boost::json::value body = boost::json::object{{"points", points}};
  vz::WorkflowGraph graph("w", vz::WorkflowMetadata{.name = "w"});
  // The operation gets a pointer to body, which stays valid because run_on returns only once the
  // coroutine has finished.
  const auto answer =
      boost::json::parse(run_on(io, node->find_operation("predict")->call(*node, &body, graph)));
  // The bounds start far outside the functions' values, so the first true value replaces both.
  double sse = 0, lo = 1e300, hi = -1e300;
  const auto& predictions = answer.at("predictions").as_array();
  for (std::size_t i = 0; i < test.size(); ++i) {
    const double truth = f(test[i]);
    // Predictions are matched to test points by position. to_number also accepts a mean written as
    // a JSON integer, where as_double would throw.
    const double e = predictions[i].at("evaluations").at(0).at("mean").to_number<double>() - truth;
    sse += e * e;
    lo = std::min(lo, truth);
    hi = std::max(hi, truth);
  }
  // The root mean square error is divided by the spread of the true values: an error of 2 on
  // values from 0 to 200 gives 0.01. This makes functions of very different scale comparable.
  fit.nrmse = std::sqrt(sse / test.size()) / (hi - lo);
  return fit;
}

// Check value: at (pi, 2.275), u = 2.275 - 1.275 + 5 - 6 = 0 and the cosine is -1, which leaves 10
// * t, about 0.398.
const Fn kBranin = [](const std::vector<double>& x) {
  const double pi = std::acos(-1.0);
  const double b = 5.1 / (4 * pi * pi), c = 5 / pi, t = 1 / (8 * pi);
  const double u = x[1] - b * x[0] * x[0] + c * x[0] - 6;
  return u * u + 10 * (1 - t) * std::cos(x[0]) + 10;
};
// One term per neighbouring pair, so five inputs give four terms. The sum is 0 where all inputs
// are 1, and 4 at the origin.
const Fn kRosenbrock = [](const std::vector<double>& x) {
  double s = 0;
  for (std::size_t i = 0; i + 1 < x.size(); ++i)
    s += 100 * std::pow(x[i + 1] - x[i] * x[i], 2) + std::pow(1 - x[i], 2);
  return s;
};
// Each input adds a shifted sine and a product with its neighbour. The modulo wraps the last input
// round to the first: of eight, index 7 pairs with index 0.
const Fn kSmooth8 = [](const std::vector<double>& x) {
  double s = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    s += std::sin(1.5 * x[i] + 0.3 * i) + 0.1 * x[i] * x[(i + 1) % x.size()];
  return s;
};

// A borehole-like flow model over 8 inputs (a classic smooth test function
// of computer experiments), in its usual box.
const Fn kBorehole = [](const std::vector<double>& x) {
  // The order here has to match the ranges in kBoreholeBox, since lhs fills the columns in the
  // box's order.
  const double rw = x[0], r = x[1], tu = x[2], hu = x[3], tl = x[4], hl = x[5], l = x[6], kw = x[7];
  // Positive throughout the box, where r is at least 100 and rw at most 0.15, so the divisions
  // below never meet a zero.
  const double log_ratio = std::log(r / rw);
  return 2 * std::acos(-1.0) * tu * (hu - hl) /
         (log_ratio * (1 + 2 * l * tu / (log_ratio * rw * rw * kw) + tu / tl));
};
const std::vector<std::pair<double, double>> kBoreholeBox{
    {0.05, 0.15}, {100, 50000}, {63070, 115600}, {990, 1110},
    {63.1, 116},  {700, 820},   {1120, 1680},    {9855, 12045}};

// A node that gives the dataset the benchmark hands it, upstream of the
// surrogate in the latency workflow.
std::shared_ptr<const vz::DataSet> g_source;
struct SourceConfig : vz::NodeConfigOf<SourceConfig> {
  static constexpr std::string_view record_name = "BenchSourceConfig";
  static auto record_fields() { return NodeConfig::record_fields(); }
};
// Takes no inputs and reads g_source when it executes, so g_source has to be set before the
// workflow runs. Each run hands out the same shared, read-only dataset.
class Source : public vz::Node<Source, SourceConfig> {
 public:
  static constexpr std::string_view class_name = "BenchDatasetSource";
  using Node::Node;
  vz::PortSchema get_input_schema() const override { return {}; }
  vz::PortSchema get_output_schema() const override {
    return {{"output", vz::PortType::dataset()}};
  }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap&) override {
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{.data = vz::NodeValue(g_source)}}};
  }
};

// NRMSE is too small for the shared line's fixed two decimals.
void report_nrmse(const char* name, double value, double limit, double baseline) {
  std::printf("bench: %s: %.2e NRMSE (baseline %.2e NRMSE, goal < %.0e NRMSE: %s)\n", name, value,
              baseline, limit, value < limit ? "met" : "missed");
  std::fflush(stdout);
}

// Takes a copy so that sorting leaves the caller's samples in order. 3,000 samples give index
// 2970; with 100 or fewer the result is simply the largest sample.
double p99_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

}  // namespace

int main(int, char** argv) {
  // Two levels up from the executable: build/bench/program gives build, whose nodes directory
  // holds the plug-ins. canonical throws if argv[0] does not lead to an existing file.
  const auto build_dir = std::filesystem::canonical(argv[0]).parent_path().parent_path();
  vz::NodeRegistry registry;
  // Has to come before the first fit, which looks up smt_surrogate in this registry. The service
  // part further down registers its extra node in the one from get_node_registry() instead.
  vz::discover_nodes(registry, build_dir / "nodes", "");

  const std::vector<std::pair<double, double>> branin_box{{-5, 10}, {0, 15}};
  // Different seeds for training and testing keep the held-out points apart from the fitted ones.
  const Fit branin =
      fit_and_test(registry, lhs(100, branin_box, 1), lhs(1000, branin_box, 2), kBranin);
  report_nrmse("surrogate kriging branin", branin.nrmse, 1e-4, 4e-5);
  vz::bench::report_limit("surrogate kriging branin fit", branin.seconds, "s", 0.3, 0.7);

  const std::vector<std::pair<double, double>> ros_box(5, {-2.0, 2.0});
  const Fit ros = fit_and_test(registry, lhs(200, ros_box, 3), lhs(1000, ros_box, 4), kRosenbrock);
  report_nrmse("surrogate kriging rosenbrock 5d", ros.nrmse, 0.03, 0.034);
  vz::bench::report_limit("surrogate kriging rosenbrock 5d fit", ros.seconds, "s", 1.0, 1.75);

  const std::vector<std::pair<double, double>> box8(8, {0.0, 1.0});
  for (const std::size_t n : {500, 1000, 2000}) {
    // Resetting the peak for each size keeps an earlier fit's memory out of the next figure; the
    // resident size taken next is the base for the printed growth.
    vz::bench::reset_peak();
    const double before = vz::bench::resident_bytes() / 1048576.0;
    // No test points, so this measures the fit alone and skips prediction.
    const Fit fit = fit_and_test(registry, lhs(n, box8, 5), {}, kSmooth8);
    const double peak = vz::bench::peak_resident_bytes() / 1048576.0;
    if (n == 2000)
      std::printf("bench: surrogate kriging 2000 samples: %.2f s fit, peak %.0f MB (+%.0f MB)\n",
                  fit.seconds, peak, peak - before);
    else
      std::printf("  (%zu samples: %.2f s fit, peak %.0f MB, +%.0f MB)\n", n, fit.seconds, peak,
                  peak - before);
    std::fflush(stdout);
  }

  // A whole design pool: 70,000 designs of the borehole model. Kriging goes
  // local above its threshold; the baseline is full Kriging on an even
  // 2,000-design subset of the same designs.
  {
    const Points pool = lhs(70000, kBoreholeBox, 21);
    const Points held_out = lhs(1000, kBoreholeBox, 22);
    Points subset;
    // The step is 70000 / 2000 = 35, which picks designs 0, 35, 70 and so on, exactly 2,000. For a
    // pool size that does not divide evenly the step rounds down and picks too many, and the
    // resize trims the surplus.
    for (std::size_t i = 0; i < pool.size(); i += pool.size() / 2000) subset.push_back(pool[i]);
    subset.resize(2000);
    const Fit full = fit_and_test(registry, subset, held_out, kBorehole);
    std::printf("  (full Kriging on 2000 of the designs: %.2f s fit, %.2e NRMSE)\n", full.seconds,
                full.nrmse);
    // Other configurations to compare, separated by ';' (VZ_BENCH_LOCAL_VARIANTS).
    std::vector<std::string> configs;
    const char* variants = std::getenv("VZ_BENCH_LOCAL_VARIANTS");
    // Splits at each ';' until nothing is left, so "a;b" yields "a" and then "b", and an unset
    // variable yields no variants. Each piece becomes fit_and_test's extra and needs its leading
    // comma.
    for (std::string rest = variants ? variants : ""; !rest.empty();) {
      const auto cut = rest.find(';');
      configs.push_back(rest.substr(0, cut));
      rest = cut == std::string::npos ? "" : rest.substr(cut + 1);
    }
    // The default configuration runs last, after any variants.
    configs.emplace_back("");
    for (const std::string& extra : configs) {
      vz::bench::reset_peak();
      const double before = vz::bench::resident_bytes() / 1048576.0;
      const Fit local = fit_and_test(registry, pool, held_out, kBorehole, extra);
      const double peak = vz::bench::peak_resident_bytes() / 1048576.0;
      std::printf("  (%s: %.2f s fit, peak %.0f MB (+%.0f MB), %.2e NRMSE)\n",
                  extra.empty() ? "default configuration" : extra.c_str(), local.seconds, peak,
                  peak - before, local.nrmse);
      // Variants are only printed for comparison; the goals apply to the default configuration.
      if (!extra.empty()) continue;
      vz::bench::report_limit("surrogate 70000 samples fit", local.seconds, "s", 30.0);
      vz::bench::report_limit("surrogate 70000 samples peak memory", peak, "MB", 2048.0);
      std::printf(
          "bench: surrogate 70000 samples: %.2e NRMSE (baseline %.2e NRMSE, full Kriging on 2000 "
          "of the samples, ratio %.2f, goal ratio < 1.50: %s)\n",
          local.nrmse, full.nrmse, local.nrmse / full.nrmse,
          local.nrmse < 1.5 * full.nrmse ? "met" : "missed");
      std::fflush(stdout);
    }
  }

  // /health while the Rosenbrock model trains in a workflow.
  vz::bench::BenchService service(argv[0]);
  // The same design and seed as the five-input fit above, so the training load here is one already
  // timed.
  g_source = dataset(lhs(200, ros_box, 3), kRosenbrock);
  // The type has to be registered before the request that adds such a node to the workflow.
  vz::get_node_registry().register_node(
      "bench_dataset_source", vz::node_class_of<Source>(), vz::config_class_of<SourceConfig>(),
      vz::NodeMetadata{.node_type = "bench_dataset_source", .name = "source", .description = "-"});
  namespace beast = boost::beast;
  vz::bench::Client client(service.port());
  auto field = [](const std::string& json, const char* key) {
    return std::string(boost::json::parse(json).at(key).as_string());
  };
  const auto wf =
      field(client.call(beast::http::verb::post, "/workflows/", R"({"name":"t"})"), "workflow_id");
  const auto src =
      field(client.call(beast::http::verb::post, "/workflows/" + wf + "/nodes",
                        R"({"node_type":"bench_dataset_source","config":{"name":"s"}})"),
            "node_id");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Parameter 6 is f's column: five inputs take ids 1 to 5.
  const auto sur = field(
      client.call(
          beast::http::verb::post, "/workflows/" + wf + "/nodes",
          R"({"node_type":"smt_surrogate","config":{"name":"k","evaluation_param_ids":[6]}})"),
      "node_id");
  client.call(beast::http::verb::post, "/workflows/" + wf + "/connections",
              R"({"source_node_id":")" + src + R"(","target_node_id":")" + sur +
                  R"(","target_input_key":"dataset"})");
  // Sends requests one after another and returns each one's time in milliseconds. The predicate
  // sees the count so far, so the same loop serves a fixed number of requests or an open-ended
  // run.
  auto health = [&](auto keep_going) {
    std::vector<double> samples;
    while (keep_going(samples.size())) {
      const auto start = Clock::now();
      client.call(beast::http::verb::get, "/health");
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return samples;
  };
  // Warm-up whose times are dropped, so that the idle figure does not include the first requests.
  health([](std::size_t n) { return n < 500; });
  const auto idle = health([](std::size_t n) { return n < 3000; });
  // Needs a thread and a client of its own, because the call waits for its answer while this
  // thread keeps measuring. Without launch::async the task could be deferred; wait_for would then
  // never report ready and the loop below would not end.
  auto run = std::async(std::launch::async, [&] {
    vz::bench::Client runner(service.port());
    runner.call(beast::http::verb::post, "/workflows/" + wf + "/execute");
  });
  // Gives the execute request a head start, so that the samples do not begin before it is under
  // way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A wait of zero seconds only polls, so sampling goes on until the execute request has returned.
  const auto busy = health([&](std::size_t) {
    return run.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  });
  // Rethrows an exception from the execute request, so a failed call does not end in a reported
  // latency.
  run.get();
  // The goal is 5 ms, with the idle p99 from the same connection as the baseline.
  vz::bench::report_limit("health latency during training", p99_ms(busy), "ms p99", 5.0,
                          p99_ms(idle));
  // The counts show how many samples each p99 rests on.
  std::printf("  (%zu requests during training, %zu idle)\n", busy.size(), idle.size());
}
