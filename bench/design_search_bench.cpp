// Design search through the node types as the service loads them: a Latin
// hypercube of 10 designs, then rounds of the surrogate node (Kriging) and
// the surrogate optimiser, the true function evaluated between rounds. Each
// figure is the median over 10 seeds of the evaluations (the first 10
// included) until the best design found is within 1% of the known optimum,
// censored at 200 evaluations.
//   "design search branin": expected improvement, one design a round
//   "design search hartmann6": the same in six dimensions
//   "design search constrained": minimise x1 + x2 under two modelled
//     constraints (optimum about 0.5998), a feasible design within 1%
//   "design search batch": Branin with 4 designs a round (kriging
//     believer); the figure counts rounds
//   "sensitivity ishigami": the largest error of the six first-order and
//     total Sobol indices of Ishigami (a = 7, b = 0.1) from a Kriging model
//     of 200 LHS samples, and the seconds the indices take from the trained
//     model (the fit timed apart)
// Beside the search figures stands the anchor measured with another tool on
// this machine class, quoted as a constant.
// VZ_BENCH_QUICK=1 runs 3 seeds instead of 10.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "nodes/registry.hpp"

namespace {

using Point = std::vector<double>;
using Clock = std::chrono::steady_clock;
// The limit counts single evaluations, the first 10 included, even where the figure counts rounds.
// A run that fails is recorded as kBudget + 1 = 201, which sorts after every real count, so the
// median needs no special case.
constexpr std::size_t kBudget = 200;
constexpr const char* kAnchor =
    "Optuna TPE median >200 (Branin: 62 to over 200, Hartmann-6: median >200), censored at 200";

// Drives one coroutine to its end on the calling thread. run() returns once the context has no
// work left, so the future is ready by then, and get() rethrows whatever the coroutine threw.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  // A context whose run() has finished stays stopped. Without restart() the next run() would
  // return at once and get() would wait for ever. Work already spawned stays queued across the
  // call.
  io.restart();
  io.run();
  return future.get();
}

struct Problem {
  std::vector<std::pair<double, double>> box;
  // Objective first, then the constraints (feasible at most 0).
  std::function<std::vector<double>(const Point&)> evaluate;
  // Must equal the size of evaluate's result minus one: dataset() derives its column count from
  // this field but appends the whole result to each row.
  std::size_t n_constraints = 0;
  double optimum = 0;
};

// The first entry is the objective and is skipped. Without constraints the range is empty and
// all_of gives true, so each design of an unconstrained problem is feasible. The vector must hold
// at least the objective.
bool feasible(const std::vector<double>& v) {
  return std::all_of(v.begin() + 1, v.end(), [](double c) { return c <= 0; });
}

// Cuts each axis into n equal strata and puts exactly one point in each, in a shuffled order per
// axis. With n = 10 on [-5, 10], stratum 3 and a draw of 0.5 give -5 + 3.5 / 10 * 15 = 0.25. The
// same seed gives the same points.
std::vector<Point> lhs(std::size_t n, const std::vector<std::pair<double, double>>& box,
                       unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Point> pts(n, Point(box.size()));
  for (std::size_t k = 0; k < box.size(); ++k) {
    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    for (std::size_t i = 0; i < n; ++i)
      pts[i][k] = box[k].first + (perm[i] + unit(rng)) / n * (box[k].second - box[k].first);
  }
  return pts;
}

// The designs so far with their values, as a dataset whose registry holds
// the box.
std::shared_ptr<const vz::DataSet> dataset(const Problem& p, const std::vector<Point>& x,
                                           const std::vector<std::vector<double>>& y) {
  auto registry = std::make_shared<vz::ParameterRegistry>();
  // Id 0 heads the column of design numbers and is not registered here. The parameters follow in
  // the order inputs, objective, constraints; evaluation_ids() and the fixed id in sensitivity()
  // count on that order.
  std::vector<vz::ParameterId> ids{0};
  for (std::size_t k = 0; k < p.box.size(); ++k)
    ids.push_back(
        registry->add_parameter("x" + std::to_string(k + 1), vz::ParameterType::DESIGN_VARIABLE,
                                {.lower_bound = p.box[k].first, .upper_bound = p.box[k].second}));
  ids.push_back(registry->add_parameter("f", vz::ParameterType::EVALUATION));
  for (std::size_t c = 0; c < p.n_constraints; ++c)
    ids.push_back(
        registry->add_parameter("c" + std::to_string(c + 1), vz::ParameterType::EVALUATION));
  std::vector<double> values;
  // Values are laid out row by row in the order of ids: number, inputs, objective, constraints. x
  // and y must therefore be of equal length and in the same order.
  for (std::size_t i = 0; i < x.size(); ++i) {
    values.push_back(double(i + 1));
    values.insert(values.end(), x[i].begin(), x[i].end());
    values.insert(values.end(), y[i].begin(), y[i].end());
  }
  return std::make_shared<const vz::DataSet>(
      vz::DataSetInit{.name = "bench",
                      .data = vz::DataArray::matrix(x.size(), ids.size(), std::move(values)),
                      .column_ids = ids,
                      .registry = registry});
}

// Comma-separated ids of the objective and the constraints, for a JSON array. They come after id 0
// and the inputs: two inputs and two constraints give "3,4,5".
std::string evaluation_ids(const Problem& p) {
  std::string ids;
  for (std::size_t e = 0; e <= p.n_constraints; ++e)
    ids += (e ? "," : "") + std::to_string(p.box.size() + 1 + e);
  return ids;
}

// Evaluations (or rounds, with `count_rounds`) until a feasible design is
// within 1% of the optimum; kBudget + 1 when the budget runs out first.
std::size_t search(const vz::NodeRegistry& registry, const Problem& p, unsigned seed,
                   std::size_t batch, bool count_rounds) {
  // x and y grow in step from here on: y[i] holds the true values at x[i].
  std::vector<Point> x = lhs(10, p.box, seed);
  std::vector<std::vector<double>> y;
  for (const Point& pt : x) y.push_back(p.evaluate(pt));
  // The margin is taken from the absolute value so that it loosens the target for a negative
  // optimum too: Branin gives about 0.4019, Hartmann-6 about -3.2891.
  const double target = p.optimum + 0.01 * std::abs(p.optimum);
  // Looks at the first 10 designs as well, so a lucky start ends the search with 10 evaluations,
  // or 0 rounds.
  auto reached = [&] {
    for (const auto& v : y)
      if (feasible(v) && v[0] <= target) return true;
    return false;
  };
  // The names must match the columns made by dataset(), and the upper limit 0 is the same rule
  // that feasible() applies.
  std::string constraints;
  for (std::size_t c = 0; c < p.n_constraints; ++c)
    constraints += std::string(c ? "," : "") + R"({"parameter":"c)" + std::to_string(c + 1) +
                   R"(","upper":0})";
  boost::asio::io_context io;
  std::size_t rounds = 0;
  while (!reached()) {
    // Checked before the round, so that no batch crosses the limit. With 4 designs a round the
    // count goes 10, 14, up to 198, and the next round would make 202. With one a round, the 200th
    // design is still tested by reached().
    if (x.size() + batch > kBudget) return kBudget + 1;
    // A new node is trained each round on the whole history, since the designs of the last round
    // have changed the dataset.
    auto model = registry.create_node(
        "smt_surrogate", "s",
        boost::json::parse(R"({"name":"s","n_starts":3,"evaluation_param_ids":[)" +
                           evaluation_ids(p) + "]}"));
    const auto trained = run_on(io, model->execute({{"dataset", vz::NodeValue(dataset(p, x, y))}}));
    // The seed changes with the round but stays reproducible: run 3, round 7 uses 3007. Rounds
    // stay far below 1000, so two runs never share a seed.
    auto optimizer = registry.create_node(
        "surrogate_optimizer", "o",
        boost::json::parse(R"({"name":"o","objective":"f","n_proposals":)" + std::to_string(batch) +
                           R"(,"min_distance":0.001,"seed":)" +
                           std::to_string(seed * 1000 + rounds) + R"(,"constraints":[)" +
                           constraints + "]}"));
    const auto proposed =
        run_on(io, optimizer->execute({{"surrogate", trained->at("output").data}}));
    // This reference points into the result held by proposed, which must stay in scope while the
    // rows are read.
    const vz::DataSet& designs = *proposed->at("output").data.as_dataset();
    for (std::size_t r = 0; r < designs.n_designs(); ++r) {
      Point pt;
      // Column 0 is passed over as the design number, as in the layout of dataset().
      for (std::size_t k = 0; k < p.box.size(); ++k) pt.push_back(designs.value(r, k + 1));
      x.push_back(pt);
      // The value stored is that of the true function, not the model's prediction, so both the
      // stopping test and the next fit rest on real data.
      y.push_back(p.evaluate(pt));
    }
    ++rounds;
  }
  // The evaluation count includes the whole last batch, even if an earlier design in it reached
  // the target.
  return count_rounds ? rounds : x.size();
}

// Takes a copy because it sorts; the caller's list keeps its seed order. Ten runs give the mean of
// the 5th and 6th values, three runs the 2nd. The list must not be empty.
double median(std::vector<std::size_t> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? double(v[m]) : 0.5 * double(v[m - 1] + v[m]);
}

void report(const std::string& name, const std::vector<std::size_t>& counts, double goal,
            const std::string& unit, double seconds) {
  // A median of 201 is printed as ">200.0", while the goal test uses the uncapped value.
  const double value = median(counts);
  std::string runs;
  for (std::size_t c : counts)
    runs += (runs.empty() ? "" : " ") + (c > kBudget ? std::string(">200") : std::to_string(c));
  std::printf("bench: %s: %s%.1f %s (baseline %s, goal <= %.0f %s: %s; seeds: %s; %.0f s)\n",
              name.c_str(), value > kBudget ? ">" : "", std::min(value, double(kBudget)),
              unit.c_str(), kAnchor, goal, unit.c_str(), value <= goal ? "met" : "missed",
              runs.c_str(), seconds);
  std::fflush(stdout);
}

// The fields are box, function, constraint count and optimum. At x = (pi, 2.275) u is 0 and the
// cosine is -1, which leaves 10 * t = 0.39789, the optimum given last.
const Problem kBranin{{{-5, 10}, {0, 15}},
                      [](const Point& x) {
                        constexpr double pi = std::numbers::pi;
                        const double b = 5.1 / (4 * pi * pi), c = 5 / pi, t = 1 / (8 * pi);
                        const double u = x[1] - b * x[0] * x[0] + c * x[0] - 6;
                        return std::vector<double>{u * u + 10 * (1 - t) * std::cos(x[0]) + 10};
                      },
                      0,
                      0.397887357729738};

// Four bell-shaped wells: row i of p is the centre of a well, row i of a its steepness along each
// axis, alpha[i] its depth. The sum is subtracted, so that the deepest point is a minimum.
const Problem kHartmann6{std::vector<std::pair<double, double>>(6, {0.0, 1.0}),
                         [](const Point& x) {
                           static const double alpha[4] = {1.0, 1.2, 3.0, 3.2};
                           static const double a[4][6] = {{10, 3, 17, 3.5, 1.7, 8},
                                                          {0.05, 10, 17, 0.1, 8, 14},
                                                          {3, 3.5, 1.7, 10, 17, 8},
                                                          {17, 8, 0.05, 10, 0.1, 14}};
                           static const double p[4][6] = {
                               {0.1312, 0.1696, 0.5569, 0.0124, 0.8283, 0.5886},
                               {0.2329, 0.4135, 0.8307, 0.3736, 0.1004, 0.9991},
                               {0.2348, 0.1451, 0.3522, 0.2883, 0.3047, 0.6650},
                               {0.4047, 0.8828, 0.8732, 0.5743, 0.1091, 0.0381}};
                           double s = 0;
                           for (int i = 0; i < 4; ++i) {
                             double e = 0;
                             for (int j = 0; j < 6; ++j)
                               e += a[i][j] * (x[j] - p[i][j]) * (x[j] - p[i][j]);
                             s -= alpha[i] * std::exp(-e);
                           }
                           return std::vector<double>{s};
                         },
                         0, -3.32236801141551};

// The origin has the lowest sum, but there c1 = 1.5 rules it out. At (0.5, 0.5) c1 = -0.5 and c2 =
// -1, so that design is feasible with objective 1.
const Problem kConstrained{{{0, 1}, {0, 1}},
                           [](const Point& x) {
                             const double c1 =
                                 1.5 - x[0] - 2 * x[1] -
                                 0.5 * std::sin(2 * std::numbers::pi * (x[0] * x[0] - 2 * x[1]));
                             const double c2 = x[0] * x[0] + x[1] * x[1] - 1.5;
                             return std::vector<double>{x[0] + x[1], c1, c2};
                           },
                           2,
                           0.5998};

// Ishigami (a = 7, b = 0.1) on [-pi, pi]^3 and its analytic indices.
double ishigami(const Point& x) {
  return std::sin(x[0]) + 7 * std::sin(x[1]) * std::sin(x[1]) +
         0.1 * std::pow(x[2], 4) * std::sin(x[0]);
}

void sensitivity(const vz::NodeRegistry& registry) {
  constexpr double pi = std::numbers::pi, a = 7, b = 0.1;
  // Variance shares in closed form: v1 is about 4.346, v2 6.125 and v13 3.374, in total 13.845.
  // The third input acts only through its product with sin(x1), so its first-order index is 0
  // while its total index is about 0.244.
  const double v1 = 0.5 * std::pow(1 + b * std::pow(pi, 4) / 5, 2);
  const double v2 = a * a / 8;
  const double v13 = std::pow(b, 2) * std::pow(pi, 8) * (1.0 / 18 - 1.0 / 50);
  const double v = v1 + v2 + v13;
  const double first[3] = {v1 / v, v2 / v, 0}, total[3] = {(v1 + v13) / v, v2 / v, v13 / v};

  // Only the box and the function matter here; the problem is built so that dataset() can be
  // reused, and its optimum is not read.
  Problem p{{{-pi, pi}, {-pi, pi}, {-pi, pi}},
            [](const Point& x) { return std::vector<double>{ishigami(x)}; },
            0,
            0};
  const std::vector<Point> x = lhs(200, p.box, 17);
  std::vector<std::vector<double>> y;
  for (const Point& pt : x) y.push_back(p.evaluate(pt));
  boost::asio::io_context io;
  auto model = registry.create_node(
      "smt_surrogate", "s", boost::json::parse(R"({"name":"s","evaluation_param_ids":[4]})"));
  auto start = Clock::now();
  // The dataset is built inside the timed expression, so the fit time includes it; the true
  // function was evaluated before the clock started.
  const auto trained = run_on(io, model->execute({{"dataset", vz::NodeValue(dataset(p, x, y))}}));
  const double fit = std::chrono::duration<double>(Clock::now() - start).count();
  auto node = registry.create_node(
      "sensitivity_analysis", "a",
      boost::json::parse(R"({"name":"a","n_samples":16384,"n_bootstrap":100,"seed":1})"));
  start = Clock::now();
  const auto out = run_on(io, node->execute({{"surrogate", trained->at("output").data}}));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const vz::DataSet& indices = *out->at("output").data.as_dataset();
  double worst = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    // Row k belongs to input k; column 3 is compared with the first-order index and column 6 with
    // the total. One maximum over all six keeps a single bad index from being averaged away.
    worst = std::max(worst, std::abs(indices.value(k, 3) - first[k]));
    worst = std::max(worst, std::abs(indices.value(k, 6) - total[k]));
  }
  std::printf(
      "bench: sensitivity ishigami: %.4f largest index error (goal <= 0.02: %s; indices in %.2f s "
      "from the trained model, goal < 1 s: %s; Kriging fit on 200 samples %.2f s apart)\n",
      worst, worst <= 0.02 ? "met" : "missed", seconds, seconds < 1 ? "met" : "missed", fit);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The program sits one directory below the build root, so two steps up from its resolved path
  // reach the root that holds the nodes directory.
  const auto build_dir = std::filesystem::canonical(argv[0]).parent_path().parent_path();
  vz::NodeRegistry registry;
  vz::discover_nodes(registry, build_dir / "nodes", "");
  const char* quick = std::getenv("VZ_BENCH_QUICK");
  // Only the first character is compared; an unset or empty variable gives the full 10 seeds.
  const unsigned seeds = quick && *quick == '1' ? 3 : 10;
  // One figure by name: `bench_design_search branin`.
  const std::string only = argc > 1 ? argv[1] : "";

  struct Figure {
    std::string name;
    // Points to one of the constants above, so two figures can share a problem.
    const Problem* problem;
    std::size_t batch;
    double goal;
  };
  // Goals are in the unit of each figure: the 10 for batch means rounds, which is 10 + 10 * 4 = 50
  // evaluations.
  const Figure figures[] = {{"branin", &kBranin, 1, 30},
                            {"hartmann6", &kHartmann6, 1, 100},
                            {"constrained", &kConstrained, 1, 40},
                            {"batch", &kBranin, 4, 10}};
  for (const Figure& f : figures) {
    if (!only.empty() && only != f.name) continue;
    const auto start = Clock::now();
    std::vector<std::size_t> counts;
    for (unsigned s = 1; s <= seeds; ++s) {
      try {
        counts.push_back(search(registry, *f.problem, s, f.batch, f.batch > 1));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "design search %s, seed %u: %s\n", f.name.c_str(), s, e.what());
        // A seed that throws counts as a run out of budget, so the median still covers every seed
        // and a failure cannot improve the figure.
        counts.push_back(kBudget + 1);
      }
    }
    report("design search " + f.name, counts, f.goal, f.batch > 1 ? "rounds" : "evaluations",
           std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (only.empty() || only == "ishigami") sensitivity(registry);
}
