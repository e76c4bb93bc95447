#pragma once

// Prints one benchmark figure in the line form every benchmark shares:
//   bench: <name>: <value> <unit> (baseline <value> <unit>, ratio <r>, goal <goal>)
// `report` and `report_goal` take rates (more is better; ratio is ours over the
// baseline's); `report_limit` takes a cost with an upper bound (less is better).

#include <chrono>
#include <cstdio>
#include <string>

namespace vz::bench {

inline void report(const std::string& name, double value, const std::string& unit,
                   double baseline, double goal_ratio) {
  std::printf("bench: %s: %.1f %s (baseline %.1f %s, ratio %.2f, goal ratio >= %.2f)\n",
              name.c_str(), value, unit.c_str(), baseline, unit.c_str(),
              baseline > 0 ? value / baseline : 0.0, goal_ratio);
  std::fflush(stdout);
}

// A rate whose goal is an absolute figure rather than a ratio to the baseline.
inline void report_goal(const std::string& name, double value, const std::string& unit,
                        double baseline, double goal, const std::string& goal_unit) {
  std::printf("bench: %s: %.1f %s (baseline %.1f %s, ratio %.2f, goal >= %.0f %s: %s)\n",
              name.c_str(), value, unit.c_str(), baseline, unit.c_str(),
              baseline > 0 ? value / baseline : 0.0, goal, goal_unit.c_str(),
              value >= goal ? "met" : "missed");
  std::fflush(stdout);
}

// A cost (less is better) against its upper bound, with the baseline it is
// measured against when there is one (negative: none).
inline void report_limit(const std::string& name, double value, const std::string& unit,
                         double limit, double baseline = -1) {
  if (baseline >= 0)
    std::printf("bench: %s: %.2f %s (baseline %.2f %s, goal < %.2f %s: %s)\n", name.c_str(), value,
                unit.c_str(), baseline, unit.c_str(), limit, unit.c_str(),
                value < limit ? "met" : "missed");
  else
    std::printf("bench: %s: %.2f %s (goal < %.2f %s: %s)\n", name.c_str(), value, unit.c_str(),
                limit, unit.c_str(), value < limit ? "met" : "missed");
  std::fflush(stdout);
}

// A figure shown for comparison, with no goal of its own.
inline void report_figure(const std::string& name, double value, const std::string& unit,
                          double baseline) {
  std::printf("bench: %s: %.2f %s (baseline %.2f %s, no goal)\n", name.c_str(), value,
              unit.c_str(), baseline, unit.c_str());
  std::fflush(stdout);
}

// Seconds taken by the best of `repeats` runs of `fn` (the least disturbed one).
template <class Fn>
double best_seconds(int repeats, Fn&& fn) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

}  // namespace vz::bench
