#include "common/pareto.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vz::nodes {
namespace {

// Whether point a dominates point b (m minimised objectives each).
bool dominates(const double* a, const double* b, std::size_t m) {
  bool better = false;
  for (std::size_t j = 0; j < m; ++j) {
    if (a[j] > b[j]) return false;
    better = better || a[j] < b[j];
  }
  return better;
}

}  // namespace

std::vector<ConstraintLimit> registry_constraint_limits(const DataSet& data) {
  std::vector<ConstraintLimit> limits;
  for (std::size_t col : data.get_constraint_columns()) {
    const Parameter* p = data.registry()->get_parameter(data.column_ids()[col]);
    limits.push_back({col, p->lower_bound, p->upper_bound});
  }
  return limits;
}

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

std::vector<std::uint32_t> nondominated_ranks(std::span<const double> values, std::size_t m,
                                              std::uint32_t max_rank) {
  const std::size_t n = m == 0 ? 0 : values.size() / m;
  std::vector<std::uint32_t> ranks(n, 0);
  if (n == 0 || max_rank == 0) return ranks;
  const double* v = values.data();
  // Lexicographic order: no point dominates one before it.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [v, m](std::uint32_t a, std::uint32_t b) {
    const double* pa = v + std::size_t(a) * m;
    const double* pb = v + std::size_t(b) * m;
    for (std::size_t j = 0; j < m; ++j)
      if (pa[j] != pb[j]) return pa[j] < pb[j];
    return a < b;
  });
  if (m == 2) {
    // A front's last member has its smallest second value, so it dominates
    // the point whenever any member does; and a point dominated by front i
    // is dominated by every front before it, so the fronts that dominate it
    // are a prefix, found by binary search.
    std::vector<std::uint32_t> last;
    for (std::uint32_t p : order) {
      const double* pv = v + std::size_t(p) * 2;
      std::size_t lo = 0, hi = last.size();
      while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (dominates(v + std::size_t(last[mid]) * 2, pv, 2))
          lo = mid + 1;
        else
          hi = mid;
      }
      if (lo >= max_rank) continue;
      if (lo == last.size())
        last.push_back(p);
      else
        last[lo] = p;
      ranks[p] = static_cast<std::uint32_t>(lo + 1);
    }
    return ranks;
  }
  std::vector<std::vector<std::uint32_t>> fronts;
  for (std::uint32_t p : order) {
    const double* pv = v + std::size_t(p) * m;
    std::size_t place = fronts.size();
    for (std::size_t f = 0; f < fronts.size(); ++f) {
      // The latest members are the likeliest to dominate: checked first.
      const auto& front = fronts[f];
      const bool dominated = std::any_of(front.rbegin(), front.rend(), [&](std::uint32_t q) {
        return dominates(v + std::size_t(q) * m, pv, m);
      });
      if (!dominated) {
        place = f;
        break;
      }
    }
    if (place >= max_rank) continue;
    if (place == fronts.size()) fronts.emplace_back();
    fronts[place].push_back(p);
    ranks[p] = static_cast<std::uint32_t>(place + 1);
  }
  return ranks;
}

}  // namespace vz::nodes
