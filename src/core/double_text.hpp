#pragma once

// The shortest round-trip text of a finite double, inline for the loops that
// write many of them (a dataset's rows); `format_double` (number_format.hpp)
// is the one entry point for everything else and calls this. Needs Dragonbox,
// a private dependency of the framework library: include it from the
// library's own sources only.

#include <dragonbox/dragonbox.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "vurozivoze/core/number_format.hpp"

namespace vz {
namespace double_text {

inline constexpr char kTwoDigits[] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Number of decimal digits of v (v > 0).
inline int decimal_length(std::uint64_t v) noexcept {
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

// The eight decimal digits of v < 10^8, leading zeros included. v / 10^6 is
// taken as a 32.32 fixed-point number (2^48 / 10^6 rounded up, the error
// stays below one unit of the fraction in range); each multiplication of the
// fraction by 100 brings the next two digits into the integer part.
inline void write_eight_digits(std::uint32_t v, char* out) noexcept {
  std::uint64_t fixed = ((std::uint64_t{v} * 281474978u) >> 16) + 1;
  std::memcpy(out, kTwoDigits + 2 * (fixed >> 32), 2);
  fixed = (fixed & 0xFFFFFFFFu) * 100;
  std::memcpy(out + 2, kTwoDigits + 2 * (fixed >> 32), 2);
  fixed = (fixed & 0xFFFFFFFFu) * 100;
  std::memcpy(out + 4, kTwoDigits + 2 * (fixed >> 32), 2);
  fixed = (fixed & 0xFFFFFFFFu) * 100;
  std::memcpy(out + 6, kTwoDigits + 2 * (fixed >> 32), 2);
}

}  // namespace double_text

// Writes finite `value` as format_double does and returns the end of the
// text; `out` needs kMaxDoubleChars bytes.
//
// The layouts below copy digits in fixed 16-byte moves rather than by their
// exact count (a move of variable length is a library call, and this is the
// inner loop of every large dataset answer). Every move stays inside the
// kMaxDoubleChars bytes the caller provides.
inline char* format_finite_double(double value, char* out) noexcept {
  using double_text::decimal_length;
  using double_text::kTwoDigits;
  using double_text::write_eight_digits;
  if (std::signbit(value)) *out++ = '-';
  if (value == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }

  auto decimal = jkj::dragonbox::to_decimal(value, jkj::dragonbox::policy::sign::ignore,
                                            jkj::dragonbox::policy::trailing_zero::remove);
  // A double's shortest significand has at most 17 digits: one, then two
  // blocks of eight. They are written right-aligned in block[0..24), followed
  // by zeros that a fixed-size move past the last digit reads.
  const std::uint64_t significand = decimal.significand;
  const int n = decimal_length(significand);
  char block[48];
  std::memcpy(block + 24, "0000000000000000", 16);
  const std::uint64_t upper = significand / 100000000;
  write_eight_digits(static_cast<std::uint32_t>(significand - upper * 100000000), block + 16);
  const auto first = static_cast<std::uint32_t>(upper / 100000000);
  write_eight_digits(static_cast<std::uint32_t>(upper - std::uint64_t{first} * 100000000),
                     block + 8);
  block[7] = static_cast<char>('0' + first);
  const char* digits = block + 24 - n;
  // Value is 0.d1d2...dn x 10^(point): `point` digits stand before the point.
  const int point = n + decimal.exponent;
  const int exponent = point - 1;

  if (exponent < -4 || exponent >= 16) {
    // d.ddde+XX (the point is dropped again when there is one digit)
    out[0] = digits[0];
    out[1] = '.';
    std::memcpy(out + 2, digits + 1, 16);
    out += n > 1 ? n + 1 : 1;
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
    // 0.000ddd (at most three zeros after the point)
    std::memcpy(out, "0.000", 5);
    out += 2 - point;
    std::memcpy(out, digits, 16);
    if (n > 16) out[16] = digits[16];
    return out + n;
  }
  if (point >= n) {
    // ddd000.0 (point <= 16; the zeros come from the block)
    std::memcpy(out, digits, 16);
    out[point] = '.';
    out[point + 1] = '0';
    return out + point + 2;
  }
  // dd.ddd (the fraction has at most two digits when point > 14)
  std::memcpy(out, digits, 16);
  out[point] = '.';
  if (point <= 14)
    std::memcpy(out + point + 1, digits + point, 16);
  else
    std::memcpy(out + point + 1, digits + point, 2);
  return out + n + 1;
}

}  // namespace vz
