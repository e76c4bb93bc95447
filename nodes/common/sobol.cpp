#include "common/sobol.hpp"

#include <array>

namespace vz::doe {
namespace {

// Primitive polynomials and initial direction numbers of dimensions 2 to 21
// from Joe and Kuo's table new-joe-kuo-6.21201 (S. Joe and F. Y. Kuo,
// "Constructing Sobol sequences with better two-dimensional projections",
// SIAM J. Sci. Comput. 30, 2635-2654, 2008): degree s, coefficients a, and
// m_1..m_s. Dimension 1 is the van der Corput sequence (all m_k = 1).
struct Direction {
  unsigned s;
  unsigned a;
  std::array<unsigned, 7> m;
};
constexpr std::array<Direction, kSobolDimensions - 1> kTable{{
    {1, 0, {1}},
    {2, 1, {1, 3}},
    {3, 1, {1, 3, 1}},
    {3, 2, {1, 1, 1}},
    {4, 1, {1, 1, 3, 3}},
    {4, 4, {1, 3, 5, 13}},
    {5, 2, {1, 1, 5, 5, 17}},
    {5, 4, {1, 1, 5, 5, 5}},
    {5, 7, {1, 1, 7, 11, 19}},
    {5, 11, {1, 1, 5, 1, 1}},
    {5, 13, {1, 1, 1, 3, 11}},
    {5, 14, {1, 3, 5, 5, 31}},
    {6, 1, {1, 3, 3, 9, 7, 49}},
    {6, 13, {1, 1, 1, 15, 21, 21}},
    {6, 16, {1, 3, 1, 13, 27, 49}},
    {6, 19, {1, 1, 1, 15, 7, 5}},
    {6, 22, {1, 3, 1, 15, 13, 25}},
    {6, 25, {1, 1, 5, 5, 19, 61}},
    {7, 1, {1, 3, 7, 11, 23, 15, 103}},
    {7, 4, {1, 3, 7, 13, 13, 15, 69}},
}};

using Directions = std::array<std::array<std::uint32_t, 32>, kSobolDimensions>;

// V_k = m_k / 2^k as 32-bit fractions, by the recurrence of each dimension's
// primitive polynomial.
Directions make_directions() {
  Directions v{};
  for (unsigned k = 0; k < 32; ++k) v[0][k] = 1u << (31 - k);
  for (std::size_t d = 1; d < kSobolDimensions; ++d) {
    const Direction& dir = kTable[d - 1];
    for (unsigned k = 0; k < 32; ++k) {
      if (k < dir.s) {
        v[d][k] = dir.m[k] << (31 - k);
        continue;
      }
      std::uint32_t x = v[d][k - dir.s] ^ (v[d][k - dir.s] >> dir.s);
      for (unsigned j = 1; j < dir.s; ++j)
        if ((dir.a >> (dir.s - 1 - j)) & 1u) x ^= v[d][k - j];
      v[d][k] = x;
    }
  }
  return v;
}

std::uint32_t reverse_bits(std::uint32_t x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
  return (x >> 16) | (x << 16);
}

}  // namespace

std::uint32_t sobol_coordinate(std::uint64_t index, std::size_t dim) {
  static const Directions directions = make_directions();
  std::uint32_t x = 0;
  for (unsigned k = 0; index != 0 && k < 32; ++k, index >>= 1)
    if (index & 1u) x ^= directions[dim][k];
  return x;
}

std::uint32_t owen_scramble(std::uint32_t value, std::uint32_t seed) {
  // With the digits reversed, each step changes a bit only from the bits
  // below it (an addition's carries, products with even constants): in the
  // fraction's own order, each digit from the digits before it.
  std::uint32_t x = reverse_bits(value);
  x += seed;
  x ^= x * 0x6c50b47cu;
  x ^= x * 0xb82f1e52u;
  x ^= x * 0xc7afe638u;
  x ^= x * 0x8d22f6e6u;
  return reverse_bits(x);
}

}  // namespace vz::doe
