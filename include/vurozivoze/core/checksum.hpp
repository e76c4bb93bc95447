#pragma once

#include <cstddef>
#include <cstdint>

namespace vz {

// CRC-32C (Castagnoli), the checksum of the portable value form. It runs on
// the processor's CRC instruction where there is one (several GB/s, so that
// checking a large matrix costs little beside reading it) and on a table
// otherwise; both give the same value.
class Crc32c {
 public:
  void update(const void* data, std::size_t size) noexcept;
  std::uint32_t value() const noexcept { return ~state_; }

 private:
  std::uint32_t state_ = 0xFFFFFFFFu;
};

}  // namespace vz
