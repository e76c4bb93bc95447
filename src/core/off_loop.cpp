#include "vurozivoze/core/off_loop.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

namespace vz {

boost::asio::thread_pool& worker_pool() {
  // Workers hash with OpenSSL, which keeps per-thread state that a thread
  // gives back when it ends, but only while OpenSSL itself is still set up.
  // Setting OpenSSL up before the pool makes its clean-up at exit run after
  // the pool's (statics and exit handlers end in the reverse order of their
  // start), so the workers end first and nothing of theirs is left behind.
  static const bool crypto_ready [[maybe_unused]] =
      OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  static boost::asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace vz
