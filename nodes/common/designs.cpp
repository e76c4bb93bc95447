/*
 * Builds sampling plans as row-major arrays, with coordinate j of point i at i * d + j. The random
 * plans advance a Random passed in by the caller, so the order of draws is part of the result:
 * swapping loops changes the design a seed gives. The Sobol plan seeds its own generator, and the
 * factorial plan draws nothing.
 */
#include "common/designs.hpp"

#include <cmath>
#include <limits>
#include <numeric>

#include "common/sobol.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz::doe {

std::uint64_t Random::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53, never 1.
double Random::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::uint64_t Random::below(std::uint64_t n) {
  // Rejection of the top remainder keeps every value equally likely.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  // The limit is a multiple of n: for n = 10 it ends in ...610, and draws from ...610 to ...615
  // are repeated. Zero for n would divide by zero.
  std::uint64_t x;
  do x = next();
  while (x >= limit);
  return x % n;
}

std::vector<double> latin_hypercube(std::size_t n, std::size_t d, Random& random) {
  std::vector<double> points(n * d);
  std::vector<std::size_t> strata(n);
  for (std::size_t j = 0; j < d; ++j) {
    std::iota(strata.begin(), strata.end(), std::size_t{0});
    // Fisher-Yates shuffle, done afresh per coordinate so that the strata pair up at random.
    for (std::size_t i = n; i > 1; --i) std::swap(strata[i - 1], strata[random.below(i)]);
    for (std::size_t i = 0; i < n; ++i)
      points[i * d + j] = (static_cast<double>(strata[i]) + random.unit()) / static_cast<double>(n);
  }
  return points;
}

double min_distance(const std::vector<double>& points, std::size_t n, std::size_t d) {
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b) {
      double sum = 0;
      // Squared terms only add up, so a pair is dropped once it reaches the best sum.
      for (std::size_t j = 0; j < d && sum < best; ++j) {
        const double diff = points[a * d + j] - points[b * d + j];
        sum += diff * diff;
      }
      if (sum < best) best = sum;
    }
  return std::sqrt(best);
}

std::vector<double> maximin_latin_hypercube(std::size_t n, std::size_t d, std::size_t candidates,
                                            Random& random, const std::stop_token& stop) {
  std::vector<double> best;
  // Below any distance, so the first candidate is kept even when two of its points coincide.
  double best_distance = -1;
  for (std::size_t c = 0; c < candidates; ++c) {
    if (stop.stop_requested()) throw OperationCancelled("Workflow execution cancelled");
    std::vector<double> points = latin_hypercube(n, d, random);
    const double distance = min_distance(points, n, d);
    if (distance > best_distance) {
      best_distance = distance;
      best = std::move(points);
    }
  }
  return best;
}

std::vector<double> sobol(std::uint64_t first, std::size_t n, std::size_t d, bool scramble,
                          std::uint64_t seed) {
  Random random(seed);
  std::vector<std::uint32_t> seeds(d);
  // One seed per coordinate, shared by all points, so consecutive ranges with the same seed and d
  // continue one scrambled sequence.
  for (auto& s : seeds) s = static_cast<std::uint32_t>(random.next() >> 32);
  std::vector<double> points(n * d);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j) {
      std::uint32_t x = sobol_coordinate(first + i, j);
      if (scramble) x = owen_scramble(x, seeds[j]);
      points[i * d + j] = static_cast<double>(x) * 0x1.0p-32;
    }
  return points;
}

std::vector<double> uniform_random(std::size_t n, std::size_t d, Random& random) {
  std::vector<double> points(n * d);
  for (double& p : points) p = random.unit();
  return points;
}

std::vector<double> full_factorial(const std::vector<std::size_t>& levels) {
  const std::size_t d = levels.size();
  // No coordinates means no points, not one empty point.
  std::size_t n = d == 0 ? 0 : 1;
  for (std::size_t l : levels) n *= l;
  std::vector<double> points(n * d);
  std::vector<std::size_t> at(d, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < d; ++j)
      points[i * d + j] =
          levels[j] == 1 ? 0.5 : static_cast<double>(at[j]) / static_cast<double>(levels[j] - 1);
    // Counts like an odometer: levels {2, 3} give (0, 0), (0, 0.5), (0, 1), then the carry gives
    // (1, 0).
    for (std::size_t j = d; j-- > 0;) {
      if (++at[j] < levels[j]) break;
      at[j] = 0;
    }
  }
  return points;
}

}  // namespace vz::doe
