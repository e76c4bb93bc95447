// The run list and pools the stand-in serves: designs sampled from two
// standard optimisation test functions, so that pools look like a real
// study (bounded variables, an objective, constraints that hold for some
// designs and not for others) and are the same on every start.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "standin_server.hpp"
#include "vurozivoze/core/json_writer.hpp"

namespace vz::standin {
namespace {

// splitmix64: a tiny generator whose sequence is the same on every platform.
struct Random {
  std::uint64_t state;
  double uniform(double low, double high) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return low + (high - low) * static_cast<double>(z >> 11) * 0x1.0p-53;
  }
};

struct Variable {
  const char* name;
  long long dbid;
  double lower, upper;
};

struct Output {
  const char* name;
  long long dbid;
  int objective;
};

void write_variables(JsonWriter& w, const std::vector<Variable>& vars) {
  w.key("design_variables");
  w.begin_array();
  for (const auto& v : vars) {
    w.begin_object();
    w.key("active");
    w.boolean(true);
    w.key("dbid");
    w.integer(v.dbid);
    w.key("lower_bound");
    w.number(v.lower);
    w.key("name");
    w.string(v.name);
    w.key("upper_bound");
    w.number(v.upper);
    w.end_object();
  }
  w.end_array();
}

void write_evaluations(JsonWriter& w, const std::vector<Output>& outputs) {
  w.key("evaluations");
  w.begin_array();
  for (const auto& o : outputs) {
    w.begin_object();
    w.key("dbid");
    w.integer(o.dbid);
    w.key("name");
    w.string(o.name);
    w.key("objective");
    w.integer(o.objective);
    w.end_object();
  }
  w.end_array();
}

void write_constraints(JsonWriter& w, const std::vector<Output>& constraints) {
  w.key("constraints");
  w.begin_array();
  for (const auto& c : constraints) {
    w.begin_object();
    w.key("comperator");
    w.string("<=");
    w.key("considered");
    w.boolean(true);
    w.key("dbid");
    w.integer(c.dbid + 100);
    w.key("name");
    w.string(c.name);
    w.end_object();
  }
  w.end_array();
}

// One design: the values of the variables, of every evaluation (constraint
// evaluations included), and of each constraint against its limit 0.
void write_design(JsonWriter& w, long long runid, long long dbid, const std::vector<double>& x,
                  const std::vector<double>& evaluations, const std::vector<double>& monitors) {
  w.begin_object();
  w.key("constraints");
  w.begin_array();
  for (double m : monitors) {
    w.begin_object();
    w.key("limit");
    w.integer(0);
    w.key("monitor");
    w.number(m);
    w.key("state");
    w.string(m <= 0 ? "satisfied" : "violated");
    w.end_object();
  }
  w.end_array();
  w.key("dbid");
  w.integer(dbid);
  w.key("design_variables");
  w.begin_array();
  for (double v : x) w.number(v);
  w.end_array();
  w.key("evaluations");
  w.begin_array();
  for (double v : evaluations) w.number(v);
  w.end_array();
  w.key("name");
  w.string("Design_" + std::to_string(dbid));
  w.key("runid");
  w.integer(runid);
  w.key("state");
  w.string("completed");
  w.end_object();
}

std::string branin_pool() {
  const std::vector<Variable> vars{{"x1", 101, -5.0, 10.0}, {"x2", 102, 0.0, 15.0}};
  const std::vector<Output> outputs{{"branin", 201, 1}};
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  write_constraints(w, {});
  write_variables(w, vars);
  w.key("designs");
  w.begin_array();
  Random rng{1};
  const double pi = std::numbers::pi;
  const double b = 5.1 / (4 * pi * pi), c = 5 / pi, t = 1 / (8 * pi);
  for (long long i = 0; i < 200; ++i) {
    const double x1 = rng.uniform(-5, 10), x2 = rng.uniform(0, 15);
    const double f = std::pow(x2 - b * x1 * x1 + c * x1 - 6, 2) + 10 * (1 - t) * std::cos(x1) + 10;
    write_design(w, 1, 1000 + i, {x1, x2}, {f}, {});
  }
  w.end_array();
  write_evaluations(w, outputs);
  w.end_object();
  return out;
}

// Rosenbrock's function under the cubic and the line constraint:
// c1 = (x-1)^3 - y + 1 <= 0 and c2 = x + y - 2 <= 0.
std::string rosenbrock_pool() {
  const std::vector<Variable> vars{{"x", 111, -1.5, 1.5}, {"y", 112, -0.5, 2.5}};
  const std::vector<Output> outputs{{"f", 211, 1}, {"c1", 212, 0}, {"c2", 213, 0}};
  const std::vector<Output> constraints{{"c1", 212, 0}, {"c2", 213, 0}};
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  write_constraints(w, constraints);
  write_variables(w, vars);
  w.key("designs");
  w.begin_array();
  Random rng{2};
  for (long long i = 0; i < 300; ++i) {
    const double x = rng.uniform(-1.5, 1.5), y = rng.uniform(-0.5, 2.5);
    const double f = std::pow(1 - x, 2) + 100 * std::pow(y - x * x, 2);
    const double c1 = std::pow(x - 1, 3) - y + 1, c2 = x + y - 2;
    write_design(w, 2, 2000 + i, {x, y}, {f, c1, c2}, {c1, c2});
  }
  w.end_array();
  write_evaluations(w, outputs);
  w.end_object();
  return out;
}

}  // namespace

std::string run_list_json() {
  // Run 2's id comes as 2.0, as some exports write it: clients must take the
  // integral part.
  return R"({"runs":[{"name":"Branin","runid":1,"created":"2024-05-01T14:03:22"},)"
         R"({"name":"Constrained Rosenbrock","runid":2.0,"created":"2024-05-02T09:00:00"}]})";
}

std::optional<std::string> pool_json(long long runid) {
  static const std::string branin = branin_pool();
  static const std::string rosenbrock = rosenbrock_pool();
  if (runid == 1) return branin;
  if (runid == 2) return rosenbrock;
  return std::nullopt;
}

}  // namespace vz::standin
