/*
 * Finds the exact nearest rows to a query with a k-d tree. The points stay where they are;
 * building permutes only the row numbers in order_, and each node covers a contiguous range of
 * them. A search walks the nodes with its own stack and heap and changes no member, so searches
 * can run concurrently on one tree.
 */
#include "nearest_neighbours.hpp"

#include <algorithm>
#include <limits>
#include <queue>
#include <utility>

namespace vz::surrogate {
namespace {

constexpr std::int32_t kLeafSize = 12;

}  // namespace

NearestNeighbours::NearestNeighbours(Points points) : points_(std::move(points)) {
  const auto n = static_cast<std::int32_t>(points_.rows());
  order_.resize(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) order_[static_cast<std::size_t>(i)] = i;
  nodes_.reserve(static_cast<std::size_t>(2 * n / kLeafSize + 2));
  if (n > 0) build(0, n);
}

// Builds the subtree over order_[begin, end) and returns its index in nodes_. A leaf leaves dim
// unset, and the search takes a negative dim as the sign of a leaf.
std::int32_t NearestNeighbours::build(std::int32_t begin, std::int32_t end) {
  const auto at = static_cast<std::int32_t>(nodes_.size());
  nodes_.push_back(Node{.begin = begin, .end = end});
  if (end - begin <= kLeafSize) return at;
  // Split at the median of the widest coordinate.
  const Eigen::Index d = points_.cols();
  Eigen::Index widest = 0;
  // Starts below zero so that coordinate 0 is chosen even when all points coincide.
  double width = -1;
  for (Eigen::Index k = 0; k < d; ++k) {
    double lo = points_(order_[begin], k), hi = lo;
    for (std::int32_t i = begin + 1; i < end; ++i) {
      const double v = points_(order_[i], k);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (hi - lo > width) width = hi - lo, widest = k;
  }
  // Halving by count, not by value, keeps both sides non-empty and ends the recursion even for
  // duplicates: 13 points split into 6 and 7.
  const std::int32_t mid = begin + (end - begin) / 2;
  std::nth_element(
      order_.begin() + begin, order_.begin() + mid, order_.begin() + end,
      [&](std::int32_t a, std::int32_t b) { return points_(a, widest) < points_(b, widest); });
  // Read before the recursion, which reorders the right half. Values equal to the split may lie on
  // both sides, which the search's distance bound allows.
  const double split = points_(order_[mid], widest);
  const std::int32_t left = build(begin, mid);
  const std::int32_t right = build(mid, end);
  // Looked up only now, because the recursive calls append to nodes_ and may move it.
  Node& node = nodes_[static_cast<std::size_t>(at)];
  node.dim = static_cast<std::int32_t>(widest);
  node.split = split;
  node.left = left;
  node.right = right;
  return at;
}

// Fills `out` with row numbers, nearest first, and fewer than k when there are not enough points.
// The query needs the same scaling as the points. A skip of -1 excludes nothing, as rows count
// from 0.
void NearestNeighbours::nearest(const double* query, std::size_t k, std::vector<Eigen::Index>& out,
                                Eigen::Index skip) const {
  out.clear();
  if (nodes_.empty() || k == 0) return;
  const Eigen::Index d = points_.cols();
  // The k best so far, the farthest on top.
  std::priority_queue<std::pair<double, std::int32_t>> best;
  auto worst = [&] {
    // Infinite until k points are held, so that nothing is pruned too early.
    return best.size() < k ? std::numeric_limits<double>::infinity() : best.top().first;
  };
  // Depth first, the near side first; a far side is visited only when the
  // splitting plane is nearer than the k-th best.
  struct Pending {
    std::int32_t node;
    double plane2;  // squared distance to the plane that bounds it
  };
  std::vector<Pending> stack{{0, 0.0}};
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    // Tested on leaving the stack, not on entering it: the near side searched in between has
    // usually tightened the limit.
    if (p.plane2 >= worst()) continue;
    const Node& node = nodes_[static_cast<std::size_t>(p.node)];
    if (node.dim < 0) {
      for (std::int32_t i = node.begin; i < node.end; ++i) {
        const std::int32_t row = order_[static_cast<std::size_t>(i)];
        if (row == skip) continue;
        // Relies on row-major storage, where a point's d coordinates are adjacent.
        const double* pt = points_.data() + static_cast<Eigen::Index>(row) * d;
        double dist = 0;
        for (Eigen::Index c = 0; c < d; ++c) dist += (pt[c] - query[c]) * (pt[c] - query[c]);
        if (best.size() < k)
          best.emplace(dist, row);
        else if (dist < best.top().first) {
          best.pop();
          best.emplace(dist, row);
        }
      }
      continue;
    }
    // For a query at 0.3 and a split at 0.5, delta is -0.2: left is near, and the right side is at
    // least 0.04 away in squared distance.
    const double delta = query[node.dim] - node.split;
    const std::int32_t near = delta < 0 ? node.left : node.right;
    const std::int32_t far = delta < 0 ? node.right : node.left;
    // The larger bound, not the sum: both planes may cut the same coordinate, and adding them
    // could prune a true neighbour. Pushed first so that the near side is popped first.
    stack.push_back({far, std::max(p.plane2, delta * delta)});
    stack.push_back({near, p.plane2});
  }
  out.resize(best.size());
  // The heap gives up its farthest entry first, so the result is filled from the back.
  for (std::size_t i = best.size(); i-- > 0; best.pop()) out[i] = best.top().second;
}

std::size_t NearestNeighbours::byte_size() const {
  return static_cast<std::size_t>(points_.size()) * sizeof(double) +
         order_.size() * sizeof(std::int32_t) + nodes_.capacity() * sizeof(Node);
}

// An estimate available before any tree exists, using the node count the constructor reserves:
// 1200 points give 202 nodes. Working in double avoids integer overflow for huge pools.
double NearestNeighbours::bytes_for(std::size_t n, std::size_t d) {
  const double nodes = 2.0 * static_cast<double>(n) / kLeafSize + 2;
  return static_cast<double>(n) * (static_cast<double>(d) * sizeof(double) + sizeof(std::int32_t)) +
         nodes * sizeof(Node);
}

}  // namespace vz::surrogate
