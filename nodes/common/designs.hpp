#pragma once

// The sampling plans of the design-of-experiments node, in the unit cube:
// each returns n points of d coordinates in [0, 1], row-major. Every plan is
// a pure function of its arguments and the seed, the same on every machine
// (its own generator and draws, no library distributions).

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <vector>

namespace vz::doe {

// A 64-bit generator (SplitMix64) with the draws the plans use.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  double unit();                         // uniform in [0, 1)
  std::uint64_t below(std::uint64_t n);  // uniform in [0, n), n > 0

 private:
  std::uint64_t state_;
};

// A Latin hypercube: in each coordinate, each of the n strata [k/n, (k+1)/n)
// holds exactly one point, placed uniformly within it.
std::vector<double> latin_hypercube(std::size_t n, std::size_t d, Random& random);

// The smallest distance between two of the n points (infinity for fewer
// than two).
double min_distance(const std::vector<double>& points, std::size_t n, std::size_t d);

// The best of `candidates` Latin hypercubes by their smallest distance
// between two points (maximin). Checks `stop` between candidates.
std::vector<double> maximin_latin_hypercube(std::size_t n, std::size_t d, std::size_t candidates,
                                            Random& random, const std::stop_token& stop);

// Points `first` to first+n-1 of the Sobol sequence, each coordinate
// scrambled (Owen) with its own seed drawn from `random` when `scramble`.
// d at most kSobolDimensions.
std::vector<double> sobol(std::uint64_t first, std::size_t n, std::size_t d, bool scramble,
                          std::uint64_t seed);

// Uniform random points.
std::vector<double> uniform_random(std::size_t n, std::size_t d, Random& random);

// Every combination of levels[j] evenly spaced values of each coordinate
// (0 and 1 included; one level is 0.5), the last coordinate varying
// fastest.
std::vector<double> full_factorial(const std::vector<std::size_t>& levels);

}  // namespace vz::doe
