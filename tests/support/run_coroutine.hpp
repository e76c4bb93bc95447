#pragma once

// Runs a coroutine to its end, for tests of asynchronous code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <utility>

namespace vz::testing {

// Runs `op` on `io` until it ends and returns its result, or rethrows its
// failure. Other work on the loop may stay pending (a stream's reader, a
// timer far ahead); it runs when the loop runs again. While the loop has
// nothing to do, the operation goes on elsewhere (a worker thread, which
// ends it there or hands it back to the loop): this waits for that.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) {
      future.wait_for(std::chrono::milliseconds(1));
      io.restart();
    }
  }
  return future.get();
}

// The same on a loop of its own; what the operation left on that loop runs
// to its end before the loop goes.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace vz::testing
