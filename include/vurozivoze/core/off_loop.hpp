#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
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
  // The loop must not run out of work (and return) while the pool computes:
  // hold a tracked copy of its executor until the result is back.
  const auto loop = co_await boost::asio::this_coro::executor;
  const auto loop_work =
      boost::asio::prefer(loop, boost::asio::execution::outstanding_work.tracked);
  // Each awaitable is made in its own statement: g++ 12 destroys temporaries
  // of a co_await expression twice.
  auto task = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<Result> { co_return fn(); };
  auto on_pool = boost::asio::co_spawn(worker_pool(), std::move(task), boost::asio::use_awaitable);
  co_return co_await std::move(on_pool);
}

}  // namespace vz
