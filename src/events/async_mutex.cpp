#include "events/async_mutex.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vz {

struct AsyncMutex::Waiter {
  boost::asio::any_io_executor executor;  // where the waiting coroutine runs
  boost::asio::any_completion_handler<void()> handler;
};

AsyncMutex::AsyncMutex() = default;
// Waiters still queued at destruction are dropped with their coroutines; that
// only happens when the loop itself is being torn down.
AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<void> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      [&](boost::asio::any_completion_handler<void()> handler) {
        waiters_.push_back(std::make_unique<Waiter>(Waiter{executor, std::move(handler)}));
      },
      boost::asio::use_awaitable);
  // unlock() left locked_ set: the mutex is ours now.
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  const std::unique_ptr<Waiter> next = std::move(waiters_.front());
  waiters_.pop_front();
  boost::asio::post(next->executor,
                    [handler = std::move(next->handler)]() mutable { std::move(handler)(); });
}

}  // namespace vz
