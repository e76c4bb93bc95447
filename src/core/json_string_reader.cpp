#include "core/json_string_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "core/cpu_features.hpp"
#include "core/utf8.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vz {
namespace {

// Bytes a string continues with, unseen: printable ASCII other than the
// quote and the backslash.
constexpr auto kStringContinues = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool continues_string(char c) { return kStringContinues[static_cast<unsigned char>(c)]; }

}  // namespace

const char* skip_plain_string_bytes(const char* p, const char* end) {
#if defined(__x86_64__)
  // SSE2 is part of x86-64: no check needed. A signed comparison with 0x20
  // finds control characters and non-ASCII bytes at once.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                space = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int stops = _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space)));
    if (stops != 0) return p + std::countr_zero(static_cast<unsigned>(stops));
  }
#endif
  while (p != end && continues_string(*p)) ++p;
  return p;
}

namespace {

// The unescaped text, growing by doubling: `scratch` keeps its size from
// string to string, so a reused scratch is never filled again.
struct Output {
  std::string& buffer;
  std::size_t size = 0;

  char* room(std::size_t bytes) {
    if (buffer.size() < size + bytes) buffer.resize(std::max(size + bytes, 2 * buffer.size()));
    return buffer.data() + size;
  }
  void append(const char* from, std::size_t n) {
    std::copy_n(from, n, room(n));
    size += n;
  }
  void push(char c) {
    *room(1) = c;
    ++size;
  }
  void push_code_point(char32_t code) {
    char* out = room(4);
    if (code < 0x80) {
      out[0] = static_cast<char>(code);
      size += 1;
    } else if (code < 0x800) {
      out[0] = static_cast<char>(0xC0 | (code >> 6));
      out[1] = static_cast<char>(0x80 | (code & 0x3F));
      size += 2;
    } else if (code < 0x10000) {
      out[0] = static_cast<char>(0xE0 | (code >> 12));
      out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (code & 0x3F));
      size += 3;
    } else {
      out[0] = static_cast<char>(0xF0 | (code >> 18));
      out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out[3] = static_cast<char>(0x80 | (code & 0x3F));
      size += 4;
    }
  }
};

// The four hex digits at `p` as a number, or -1.
int hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return -1;
    value = value * 16 + digit;
  }
  return value;
}

// What the character after a backslash stands for; 0 for none (\u is read
// apart).
constexpr auto kEscaped = [] {
  std::array<char, 256> escaped{};
  escaped['"'] = '"';
  escaped['\\'] = '\\';
  escaped['/'] = '/';
  escaped['b'] = '\b';
  escaped['f'] = '\f';
  escaped['n'] = '\n';
  escaped['r'] = '\r';
  escaped['t'] = '\t';
  return escaped;
}();

// The escape at `p` (a backslash): appended unescaped; the position after
// it, or nullptr when it is not a valid escape.
const char* unescape_one(const char* p, const char* end, Output& out) {
  if (end - p < 2) return nullptr;
  if (p[1] != 'u') {
    const char c = kEscaped[static_cast<unsigned char>(p[1])];
    if (c == 0) return nullptr;
    out.push(c);
    return p + 2;
  }
  if (end - p < 6) return nullptr;
  const int unit = hex4(p + 2);
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
  if (unit < 0xD800 || unit > 0xDBFF) {
    out.push_code_point(static_cast<char32_t>(unit));
    return p + 6;
  }
  // A high surrogate: its low partner must follow at once.
  if (end - p < 12 || p[6] != '\\' || p[7] != 'u') return nullptr;
  const int low = hex4(p + 8);
  if (low < 0xDC00 || low > 0xDFFF) return nullptr;
  out.push_code_point(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                      (static_cast<char32_t>(low) - 0xDC00));
  return p + 12;
}

#if defined(__x86_64__)

// Byte j of kPack[mask] is the place of the j-th byte kept by the eight-bit
// `mask`: one byte shuffle moves the kept bytes of eight together.
constexpr auto kPack = [] {
  std::array<std::uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned at = 0;
    for (unsigned j = 0; j < 8; ++j)
      if (mask & (1u << j)) table[mask] |= std::uint64_t{j} << (8 * at++);
  }
  return table;
}();
// How many bytes an eight-bit mask keeps (POPCNT is not part of x86-64).
constexpr auto kKept = [] {
  std::array<unsigned char, 256> kept{};
  for (unsigned mask = 0; mask < 256; ++mask)
    kept[mask] = static_cast<unsigned char>(std::popcount(mask));
  return kept;
}();

// The bits of the bytes that a backslash escapes, given the bits of the
// backslashes of a block that no escape enters from before: in a run of
// backslashes every second one is escaped, and so is the byte after a run
// of odd length.
std::uint64_t escaped_bytes(std::uint64_t backslash) {
  constexpr std::uint64_t even = 0x5555555555555555;
  const std::uint64_t follows_backslash = backslash << 1;
  const std::uint64_t odd_run_starts = backslash & ~even & ~follows_backslash;
  const std::uint64_t runs_from_even = odd_run_starts + backslash;
  return (even ^ (runs_from_even << 1)) & follows_backslash;
}

// Unescapes whole blocks of 64 bytes whose escapes stand for their own
// character (\" \\ \/), dropping each escaping backslash with one byte
// shuffle per eight bytes. Stops, and returns where, at the first byte it
// leaves to the caller: the closing quote, a control or non-ASCII byte,
// another escape, an escape whose character lies past the block, or fewer
// than 64 bytes before `end`.
__attribute__((target("ssse3"))) const char* unescape_blocks(const char* p, const char* end,
                                                             Output& out) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                slash = _mm_set1_epi8('/'), space = _mm_set1_epi8(0x20);
  while (end - p >= 64) {
    __m128i v[4];
    std::uint64_t quotes = 0, backslashes = 0, slashes = 0, control_or_high = 0;
    for (int i = 0; i < 4; ++i) {
      v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const auto bits = [&](__m128i m) {
        return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(m))} << (16 * i);
      };
      quotes |= bits(_mm_cmpeq_epi8(v[i], quote));
      backslashes |= bits(_mm_cmpeq_epi8(v[i], backslash));
      slashes |= bits(_mm_cmpeq_epi8(v[i], slash));
      control_or_high |= bits(_mm_cmplt_epi8(v[i], space));
    }
    const std::uint64_t escaped = escaped_bytes(backslashes);
    const std::uint64_t escapes = backslashes & ~escaped;
    const std::uint64_t other_escapes = escaped & ~(quotes | backslashes | slashes);
    const std::uint64_t stops =
        ((quotes | control_or_high) & ~escaped) | (other_escapes >> 1) | (escapes & (1ull << 63));
    const unsigned length = stops ? static_cast<unsigned>(std::countr_zero(stops)) : 64;
    const std::uint64_t keep = ~escapes & (length == 64 ? ~0ull : (1ull << length) - 1);
    char* o = out.room(64 + 8);
    for (int i = 0; i < 4; ++i) {
      const unsigned low = (keep >> (16 * i)) & 0xFF, high = (keep >> (16 * i + 8)) & 0xFF;
      const __m128i order = _mm_set_epi64x(static_cast<long long>(kPack[high] + 0x0808080808080808),
                                           static_cast<long long>(kPack[low]));
      const __m128i packed = _mm_shuffle_epi8(v[i], order);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
      o += kKept[low];
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_srli_si128(packed, 8));
      o += kKept[high];
    }
    out.size = static_cast<std::size_t>(o - out.buffer.data());
    p += length;
    if (length < 64) break;
  }
  return p;
}

#endif

}  // namespace

const char* read_json_string(const char* p, const char* end, std::string& scratch,
                             std::string_view& content) {
  const char* const start = p;
  // Up to the first escape the content is the source itself.
  while (true) {
    p = skip_plain_string_bytes(p, end);
    if (p == end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      content = std::string_view(start, static_cast<std::size_t>(p - start));
      return p + 1;
    }
    if (c == '\\') break;
    if (c < 0x80) return nullptr;  // a control character
    const Utf8Step step =
        utf8_step(reinterpret_cast<const unsigned char*>(p), static_cast<std::size_t>(end - p));
    if (!step.valid) return nullptr;
    p += step.length;
  }

  Output out{scratch};
  out.append(start, static_cast<std::size_t>(p - start));
#if defined(__x86_64__)
  const bool blocks = has_ssse3();
#endif
  while (true) {
#if defined(__x86_64__)
    if (blocks) p = unescape_blocks(p, end, out);
#endif
    if (p == end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      content = std::string_view(scratch.data(), out.size);
      return p + 1;
    }
    if (c == '\\') {
      p = unescape_one(p, end, out);
      if (!p) return nullptr;
    } else if (c >= 0x80) {
      const Utf8Step step =
          utf8_step(reinterpret_cast<const unsigned char*>(p), static_cast<std::size_t>(end - p));
      if (!step.valid) return nullptr;
      out.append(p, step.length);
      p += step.length;
    } else if (c < 0x20) {
      return nullptr;
    } else {
      const char* const run = p;
      p = skip_plain_string_bytes(p, end);
      out.append(run, static_cast<std::size_t>(p - run));
    }
  }
}

}  // namespace vz
