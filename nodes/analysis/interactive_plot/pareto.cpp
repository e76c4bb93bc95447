#include "analysis/interactive_plot/pareto.hpp"

#include <algorithm>
#include <cmath>

namespace vz::nodes {

std::vector<bool> feasible_rows(const DataSet& data, const std::vector<ConstraintLimit>& limits) {
  std::vector<bool> feasible(data.n_designs(), true);
  for (std::size_t r = 0; r < data.n_designs(); ++r) {
    for (const ConstraintLimit& limit : limits) {
      const double v = data.value(r, limit.column);
      const bool bounded = limit.lower || limit.upper;
      const bool met = !std::isnan(v) && (bounded ? (!limit.lower || v >= *limit.lower) &&
                                                        (!limit.upper || v <= *limit.upper)
                                                  : v <= 0);
      if (!met) {
        feasible[r] = false;
        break;
      }
    }
  }
  return feasible;
}

std::vector<std::size_t> pareto_front(const DataSet& data,
                                      const std::vector<std::size_t>& candidates,
                                      std::size_t x_column, bool minimize_x, std::size_t y_column,
                                      bool minimize_y) {
  // Both objectives turned into minimisation; sorted by the first, a point
  // is on the front when its second beats every point before it.
  struct Point {
    double x, y;
    std::size_t row;
  };
  std::vector<Point> points;
  points.reserve(candidates.size());
  for (std::size_t row : candidates) {
    const double x = data.value(row, x_column), y = data.value(row, y_column);
    if (std::isnan(x) || std::isnan(y)) continue;
    points.push_back({minimize_x ? x : -x, minimize_y ? y : -y, row});
  }
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    return a.x < b.x || (a.x == b.x && (a.y < b.y || (a.y == b.y && a.row < b.row)));
  });
  std::vector<std::size_t> front;
  const Point* last = nullptr;
  for (const Point& p : points) {
    // Equal points do not dominate each other: a copy of the last front
    // point is on the front too.
    const bool same_as_last = last != nullptr && p.x == last->x && p.y == last->y;
    if (last == nullptr || p.y < last->y || same_as_last) {
      front.push_back(p.row);
      last = &p;
    }
  }
  return front;
}

}  // namespace vz::nodes
