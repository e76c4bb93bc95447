#pragma once

// UTF-8 validation, shared by everything that writes text for others to read
// (JSON bodies, the log).

#include <cstddef>

namespace vz {

// One step through UTF-8 text: a well-formed sequence (`valid`, with its code
// point), or an ill-formed start to be replaced by one U+FFFD. For the latter
// `length` is its maximal subpart: the lead byte and the continuation bytes
// that still fitted, never less than one byte, so that decoding resumes at
// the first byte that did not fit.
struct Utf8Step {
  unsigned length;
  bool valid;
  char32_t code;
};

// Decodes the sequence that starts at `p` (`n` > 0 bytes available). Only
// shortest forms of scalar values are well formed: overlong forms, surrogates
// and code points above U+10FFFF are not.
inline Utf8Step utf8_step(const unsigned char* p, std::size_t n) noexcept {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {1, true, b0};
  unsigned length;
  char32_t code;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    code = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // overlong below U+0800
    else if (b0 == 0xED)
      hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    code = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;  // overlong below U+10000
    else if (b0 == 0xF4)
      hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false, 0xFFFD};
  }
  for (unsigned k = 1; k < length; ++k) {
    if (k >= n) return {k, false, 0xFFFD};
    const unsigned b = p[k];
    if (b < lo || b > hi) return {k, false, 0xFFFD};
    code = (code << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {length, true, code};
}

// True when the whole of `text` is well-formed UTF-8.
inline bool is_valid_utf8(const char* text, std::size_t size) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < size;) {
    const Utf8Step step = utf8_step(p + i, size - i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

}  // namespace vz
