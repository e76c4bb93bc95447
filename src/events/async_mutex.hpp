#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>

namespace vz {

// A cooperative, non-re-entrant mutex for coroutines on one event loop.
//
// Everything runs on the loop's thread, so the mutex needs no atomics: it only
// keeps two coroutines apart when the holder suspends between lock() and
// unlock(). Waiters are served first come, first served; unlock() hands the
// mutex straight to the oldest waiter and resumes it through its own executor,
// never inside the caller of unlock(). A waiting lock() is not cancellable:
// callers keep the mutex only across code that does not suspend, so waits are
// short or (in practice) never happen.
//
// Not thread-safe: lock() and unlock() must be called on the loop's thread.
class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes at once when the mutex is free, otherwise once it is handed over.
  boost::asio::awaitable<void> lock();
  // Takes the mutex when it is free, without suspending; false otherwise.
  // The uncontended path of a hot caller: `if (!m.try_lock()) co_await m.lock();`
  bool try_lock() noexcept {
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  // Releases the mutex, or passes it to the oldest waiter.
  void unlock();
  bool locked() const noexcept { return locked_; }

  // Unlocks on scope exit, also when the guarded code throws:
  //   co_await mutex.lock();
  //   AsyncMutex::Unlock unlock(mutex);
  class Unlock {
   public:
    explicit Unlock(AsyncMutex& mutex) noexcept : mutex_(mutex) {}
    ~Unlock() { mutex_.unlock(); }
    Unlock(const Unlock&) = delete;
    Unlock& operator=(const Unlock&) = delete;

   private:
    AsyncMutex& mutex_;
  };

 private:
  struct Waiter;  // holds a type-erased completion handler (kept out of this header)

  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace vz
