#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vz {

// An incremental MD5 or SHA-256 digest (OpenSSL EVP) with a lower-case hex
// result. Feed it large contiguous buffers: it hashes them in one pass.
class Digest {
 public:
  enum class Algorithm { MD5, SHA256 };

  explicit Digest(Algorithm algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  // Ends the digest; the object cannot be fed afterwards.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace vz
