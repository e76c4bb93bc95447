#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <type_traits>

namespace vz {

// The worker pool for CPU-heavy work (one thread per core). Node state is
// never touched there: only the values handed to the callable.
boost::asio::thread_pool& worker_pool();

// Runs `work` on the worker pool and resumes the calling coroutine on its own
// executor (the event loop) when it is done, or with the exception it threw.
// The pool hop is compiled once, here in the library; run_off_loop gives it
// any callable and result type.
boost::asio::awaitable<void> run_on_worker_pool(std::function<void()> work);

// Runs `fn` on the worker pool and resumes the calling coroutine on its own
// executor (the event loop) with the result, or with the exception `fn` threw.
// Use it for anything that would hold the loop for more than about a
// millisecond: the server, the event streams and other workflows keep going.
// `fn` is destroyed on the pool once it has run, so what it alone holds is
// freed there too.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_off_loop(Fn fn) {
  using Result = std::invoke_result_t<Fn>;
  // Both live in this frame until the hop is back; the pool thread reaches
  // them by reference.
  std::optional<Fn> held(std::move(fn));
  if constexpr (std::is_void_v<Result>) {
    // Each awaitable is made in its own statement: g++ 12 destroys
    // temporaries of a co_await expression twice.
    auto hop = run_on_worker_pool([&held] {
      (*held)();
      held.reset();
    });
    co_await std::move(hop);
  } else {
    std::optional<Result> result;
    auto hop = run_on_worker_pool([&held, &result] {
      result.emplace((*held)());
      held.reset();
    });
    co_await std::move(hop);
    co_return std::move(*result);
  }
}

}  // namespace vz
