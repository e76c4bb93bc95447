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

boost::asio::awaitable<void> run_on_worker_pool(std::function<void()> work) {
  // The loop must not run out of work (and return) while the pool computes:
  // hold a tracked copy of its executor until the work is done.
  const auto loop = co_await boost::asio::this_coro::executor;
  const auto loop_work =
      boost::asio::prefer(loop, boost::asio::execution::outstanding_work.tracked);
  auto task = [work = std::move(work)]() -> boost::asio::awaitable<void> {
    work();
    co_return;
  };
  auto on_pool = boost::asio::co_spawn(worker_pool(), std::move(task), boost::asio::use_awaitable);
  co_await std::move(on_pool);
}

}  // namespace vz
