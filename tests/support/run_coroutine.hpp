#pragma once

// Runs a coroutine to its end, for tests of asynchronous code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

namespace vz::testing {

// Runs `op` on `io` until it ends and returns its result, or rethrows its
// failure. Other work on the loop may stay pending (a stream's reader, a
// timer far ahead); it runs when the loop runs again. Throws logic_error
// when the loop runs out of work before `op` ended (it never will).
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0 && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      throw std::logic_error("coroutine did not finish");
  }
  return future.get();
}

// The same on a loop of its own, which runs until it has nothing left to do:
// what the operation left behind (work still on the worker pool, a release
// posted to the loop) is done before the loop goes.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace vz::testing
