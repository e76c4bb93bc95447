#include "core/number_format.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <dragonbox/dragonbox.h>

namespace vz {
namespace {

// Writes the decimal digits of `v` and returns how many there were.
int write_digits(std::uint64_t v, char* out) noexcept {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

}  // namespace

char* format_double(double value, char* out) noexcept {
  if (std::isnan(value)) {
    std::memcpy(out, "nan", 3);
    return out + 3;
  }
  if (std::signbit(value)) *out++ = '-';
  if (std::isinf(value)) {
    std::memcpy(out, "inf", 3);
    return out + 3;
  }
  if (value == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }

  auto decimal = jkj::dragonbox::to_decimal(value, jkj::dragonbox::policy::sign::ignore,
                                            jkj::dragonbox::policy::trailing_zero::remove);
  char digits[20];
  const int n = write_digits(decimal.significand, digits);
  // Value is 0.d1d2...dn x 10^(point): `point` digits stand before the point.
  const int point = n + decimal.exponent;
  const int exponent = point - 1;

  if (exponent < -4 || exponent >= 16) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, n - 1);
      out += n - 1;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    int e = exponent < 0 ? -exponent : exponent;
    if (e >= 100) {
      *out++ = static_cast<char>('0' + e / 100);
      e %= 100;
    }
    *out++ = static_cast<char>('0' + e / 10);
    *out++ = static_cast<char>('0' + e % 10);
    return out;
  }

  if (point <= 0) {
    // 0.000ddd
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', -point);
    out += -point;
    std::memcpy(out, digits, n);
    return out + n;
  }
  if (point >= n) {
    // ddd000.0
    std::memcpy(out, digits, n);
    out += n;
    std::memset(out, '0', point - n);
    out += point - n;
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  // dd.ddd
  std::memcpy(out, digits, point);
  out += point;
  *out++ = '.';
  std::memcpy(out, digits + point, n - point);
  return out + (n - point);
}

std::string format_double(double value) {
  char buf[kMaxDoubleChars];
  return std::string(buf, format_double(value, buf));
}

}  // namespace vz
