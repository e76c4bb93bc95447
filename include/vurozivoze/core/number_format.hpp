#pragma once

#include <cstddef>
#include <string>

namespace vz {

// Longest text `format_double` writes ("-2.2250738585072014e-308" is 24).
inline constexpr std::size_t kMaxDoubleChars = 32;

// Writes `value` as the shortest decimal text that reads back to the same
// double, always with a point or an exponent: 0.5, 1.0, 0.0001, 1e-05, 1e+16.
// The exponent form is used exactly when the decimal exponent is below -4 or at
// least 16. NaN and infinities are written as nan, inf and -inf. Returns the
// end of the written text; `out` needs kMaxDoubleChars bytes.
char* format_double(double value, char* out) noexcept;

std::string format_double(double value);

}  // namespace vz
