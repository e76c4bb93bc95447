#pragma once

// The Sobol sequence in up to kSobolDimensions dimensions, with Owen's
// nested uniform scrambling.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vz::doe {

inline constexpr std::size_t kSobolDimensions = 21;

// Coordinate `dim` (0-based, below kSobolDimensions) of point `index` of the
// sequence, as a 32-bit binary fraction (the point is value / 2^32).
std::uint32_t sobol_coordinate(std::uint64_t index, std::size_t dim);

// Owen's nested uniform scrambling of a 32-bit binary fraction: each binary
// digit is flipped or not by a hash of `seed` and the digits before it, so
// points that share their leading digits keep sharing them and the
// sequence's balance in base-2 intervals is kept.
std::uint32_t owen_scramble(std::uint32_t value, std::uint32_t seed);

}  // namespace vz::doe
