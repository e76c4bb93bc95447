#include "vurozivoze/core/number_format.hpp"

#include <dragonbox/dragonbox.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vz {
namespace {

// "00" "01" ... "99": two digits per division.
constexpr char kTwoDigits[] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Number of decimal digits of v (v > 0).
int decimal_length(std::uint64_t v) noexcept {
  static constexpr std::uint64_t kPow10[] = {1ull,
                                             10ull,
                                             100ull,
                                             1000ull,
                                             10000ull,
                                             100000ull,
                                             1000000ull,
                                             10000000ull,
                                             100000000ull,
                                             1000000000ull,
                                             10000000000ull,
                                             100000000000ull,
                                             1000000000000ull,
                                             10000000000000ull,
                                             100000000000000ull,
                                             1000000000000000ull,
                                             10000000000000000ull,
                                             100000000000000000ull,
                                             1000000000000000000ull,
                                             10000000000000000000ull};
  // log10 from the bit length (1233/4096 ~ log10(2)), corrected by one table look-up.
  const int bits = 64 - __builtin_clzll(v | 1);
  const int guess = (bits * 1233) >> 12;
  return guess + (v >= kPow10[guess] ? 1 : 0);
}

// The eight decimal digits of v < 10^8, most significant first in memory,
// computed together in one 64-bit word: the halves, quarters and single
// digits are split with multiply-and-shift divisions that are exact in range.
void write_eight_digits(std::uint32_t v, char* out) noexcept {
  std::uint64_t x = v;
  const std::uint64_t high4 = (x * 109951163) >> 40;  // v / 10^4
  std::uint64_t lanes = high4 | ((x - high4 * 10000) << 32);
  const std::uint64_t high2 = ((lanes * 10486) >> 20) & 0x0000007F0000007Full;  // lane / 100
  lanes = high2 | ((lanes - high2 * 100) << 16);
  const std::uint64_t high1 = ((lanes * 103) >> 10) & 0x000F000F000F000Full;  // lane / 10
  lanes = high1 | ((lanes - high1 * 10) << 8);
  lanes += 0x3030303030303030ull;
  std::memcpy(out, &lanes, 8);
}

// The digits of v right-aligned in a 24-byte block; returns where they start.
const char* digits_of(std::uint64_t v, int n, char (&block)[24]) noexcept {
  write_eight_digits(static_cast<std::uint32_t>(v % 100000000), block + 16);
  if (n > 8) {
    v /= 100000000;
    write_eight_digits(static_cast<std::uint32_t>(v % 100000000), block + 8);
    if (n > 16) write_eight_digits(static_cast<std::uint32_t>(v / 100000000), block);
  }
  return block + 24 - n;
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
  const int n = decimal_length(decimal.significand);
  char block[24];
  const char* digits = digits_of(decimal.significand, n, block);
  // Value is 0.d1d2...dn x 10^(point): `point` digits stand before the point.
  const int point = n + decimal.exponent;
  const int exponent = point - 1;

  if (exponent < -4 || exponent >= 16) {
    // d.ddde+XX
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
    std::memcpy(out, kTwoDigits + 2 * e, 2);
    return out + 2;
  }
  if (point <= 0) {
    // 0.000ddd
    out[0] = '0';
    out[1] = '.';
    out += 2;
    for (int z = 0; z < -point; ++z) *out++ = '0';
    std::memcpy(out, digits, n);
    return out + n;
  }
  if (point >= n) {
    // ddd000.0
    std::memcpy(out, digits, n);
    out += n;
    for (int z = 0; z < point - n; ++z) *out++ = '0';
    out[0] = '.';
    out[1] = '0';
    return out + 2;
  }
  // dd.ddd
  std::memcpy(out, digits, point);
  out[point] = '.';
  std::memcpy(out + point + 1, digits + point, n - point);
  return out + n + 1;
}

std::string format_double(double value) {
  char buf[kMaxDoubleChars];
  return std::string(buf, format_double(value, buf));
}

}  // namespace vz
