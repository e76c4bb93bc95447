#pragma once

// Exact k-nearest-neighbour search over a fixed set of points (Euclidean
// distance), by a k-d tree: median splits on the widest coordinate, small
// leaves. It holds its own row-major copy of the points and an index per
// point, nothing quadratic. Immutable once built: queries may run from
// several threads at once.

#include <Eigen/Core>
#include <cstdint>
#include <vector>

namespace vz::surrogate {

class NearestNeighbours {
 public:
  using Points = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

  explicit NearestNeighbours(Points points);

  // The `k` points nearest `query` (d values), nearest first, leaving out the
  // point `skip` (-1: none). Fewer when the set holds fewer.
  void nearest(const double* query, std::size_t k, std::vector<Eigen::Index>& out,
               Eigen::Index skip = -1) const;

  const Points& points() const { return points_; }
  std::size_t byte_size() const;

  // Bytes a search over `n` points of `d` coordinates holds.
  static double bytes_for(std::size_t n, std::size_t d);

 private:
  struct Node {
    std::int32_t dim = -1;  // -1: a leaf holding order_[begin, end)
    double split = 0;
    std::int32_t left = -1, right = -1;
    std::int32_t begin = 0, end = 0;
  };
  std::int32_t build(std::int32_t begin, std::int32_t end);

  Points points_;
  std::vector<std::int32_t> order_;
  std::vector<Node> nodes_;
};

}  // namespace vz::surrogate
