// The surrogate's nearest-neighbour search gives exactly the nearest points,
// as a scan of every point does: uniform and gridded points (ties), any
// dimension, more neighbours than points, a point left out.
#include "machine_learning/smt_surrogate/nearest_neighbours.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vz::testing {
namespace {

using surrogate::NearestNeighbours;

TEST(NearestNeighbours, FindsWhatAScanOfEveryPointFinds) {
  struct Case {
    Eigen::Index n, d;
    std::size_t k;
    bool grid;  // coordinates on a coarse grid: many equal distances
  };
  const Case cases[] = {{1, 2, 3, false},    {5, 1, 5, false},    {7, 3, 10, false},
                        {3000, 2, 1, false}, {3000, 2, 20, true}, {5000, 8, 100, false},
                        {2000, 4, 50, true}, {500, 12, 30, false}};
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> unit(0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " points, d " << c.d << ", k " << c.k);
    NearestNeighbours::Points pts(c.n, c.d);
    for (Eigen::Index i = 0; i < pts.size(); ++i)
      pts.data()[i] = c.grid ? std::floor(unit(rng) * 6) : unit(rng);
    const NearestNeighbours search(pts);
    std::vector<Eigen::Index> found;
    for (int q = 0; q < 40; ++q) {
      Eigen::RowVectorXd query(c.d);
      for (Eigen::Index k = 0; k < c.d; ++k)
        query(k) = c.grid ? std::floor(unit(rng) * 6) : unit(rng);
      // Every other query leaves out a point, as the held-out predictions do.
      const Eigen::Index skip = q % 2 ? static_cast<Eigen::Index>(rng() % c.n) : -1;
      search.nearest(query.data(), c.k, found, skip);

      std::vector<double> all;
      for (Eigen::Index i = 0; i < c.n; ++i)
        if (i != skip) all.push_back((pts.row(i) - query).squaredNorm());
      std::sort(all.begin(), all.end());
      all.resize(std::min(all.size(), c.k));
      ASSERT_EQ(found.size(), all.size());
      for (std::size_t j = 0; j < found.size(); ++j) {
        EXPECT_NE(found[j], skip);
        // Nearest first; ties may come in any order, so distances are compared.
        EXPECT_EQ((pts.row(found[j]) - query).squaredNorm(), all[j]) << j;
      }
      std::vector<Eigen::Index> unique = found;
      std::sort(unique.begin(), unique.end());
      EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end());
    }
  }
}

}  // namespace
}  // namespace vz::testing
