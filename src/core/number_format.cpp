/*
 * Writes a double as text, spelling NaN and the infinities itself; the buffer form adds no
 * terminating zero and returns the end of the text, which the string form relies on.
 */
#include "vurozivoze/core/number_format.hpp"

#include <cmath>
#include <cstring>

#include "core/double_text.hpp"

namespace vz {

char* format_double(double value, char* out) noexcept {
  if (std::isnan(value)) {
    std::memcpy(out, "nan", 3);
    return out + 3;
  }
  if (std::isinf(value)) {
    std::memcpy(out, value < 0 ? "-inf" : "inf", value < 0 ? 4 : 3);
    return out + (value < 0 ? 4 : 3);
  }
  return format_finite_double(value, out);
}

std::string format_double(double value) {
  char buf[kMaxDoubleChars];
  return std::string(buf, format_double(value, buf));
}

}  // namespace vz
