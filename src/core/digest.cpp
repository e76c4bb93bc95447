/*
 * Wraps OpenSSL's digest context behind a private Impl. The constructor starts the hash, update
 * feeds it, and hex finishes it; the two free functions run that sequence on one text.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace vz {

struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

// If initialisation throws, impl_ already exists and its destructor frees the context.
Digest::Digest(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = algorithm == Algorithm::MD5 ? EVP_md5() : EVP_sha256();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1)
    throw std::runtime_error("digest initialisation failed");
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
  if (size != 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

// Each byte gives two digits, high half first: 0xAF becomes "af". MD5 yields 32 characters,
// SHA-256 64.
std::string Digest::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

std::string md5_hex(std::string_view data) {
  Digest d(Digest::Algorithm::MD5);
  d.update(data);
  return d.hex();
}

std::string sha256_hex(std::string_view data) {
  Digest d(Digest::Algorithm::SHA256);
  d.update(data);
  return d.hex();
}

}  // namespace vz
