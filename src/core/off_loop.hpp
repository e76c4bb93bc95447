#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace vz {

// The worker pool for CPU-heavy work (one thread per core). Node state is
// never touched there: only the values handed to the callable.
boost::asio::thread_pool& worker_pool();

// Runs `fn` on the worker pool and resumes the calling coroutine on its own
// executor (the event loop) with the result, or with the exception `fn` threw.
// Use it for anything that would hold the loop for more than about a
// millisecond: the server, the event streams and other workflows keep going.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_off_loop(Fn fn) {
  using Result = std::invoke_result_t<Fn>;
  co_return co_await boost::asio::co_spawn(
      worker_pool(),
      [fn = std::move(fn)]() mutable -> boost::asio::awaitable<Result> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace vz
