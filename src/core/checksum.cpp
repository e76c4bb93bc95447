/*
 * Advances a CRC-32C state over a block of bytes. On x86-64 the processor is asked once whether it
 * has the SSE4.2 instruction; otherwise a table built at compile time is used. Both ways compute
 * the same function, so the choice affects speed and not the result.
 */
#include "vurozivoze/core/checksum.hpp"

#include <array>
#include <cstring>

namespace vz {
namespace {

constexpr std::uint32_t kCastagnoli = 0x82F63B78u;  // reflected polynomial

// Entry i is the effect of shifting byte i through eight bit steps. For 128, seven shifts leave 1
// and the eighth yields the polynomial itself.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCastagnoli : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

std::uint32_t crc_by_table(std::uint32_t crc, const unsigned char* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc_by_instruction(std::uint32_t crc,
                                                                   const unsigned char* p,
                                                                   std::size_t n) noexcept {
  std::uint64_t c = crc;
  // One stream, eight bytes per instruction: bounded by its latency (about
  // 8 bytes in 3 cycles), well above what a disk or a pipe delivers.
  while (n >= 8) {
    std::uint64_t word;
    // The copy allows an input pointer of any alignment.
    std::memcpy(&word, p, 8);
    c = __builtin_ia32_crc32di(c, word);
    p += 8;
    n -= 8;
  }
  // The 64-bit instruction leaves the upper half zero, so narrowing loses nothing. The remaining
  // zero to seven bytes follow singly.
  auto c32 = static_cast<std::uint32_t>(c);
  while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}

bool has_crc_instruction() noexcept {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

// The state carries over between calls, so data may be split at any point.
void Crc32c::update(const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (has_crc_instruction()) {
    state_ = crc_by_instruction(state_, p, size);
    return;
  }
#endif
  state_ = crc_by_table(state_, p, size);
}

}  // namespace vz
