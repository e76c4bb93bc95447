#include "core/off_loop.hpp"

#include <thread>

namespace vz {

boost::asio::thread_pool& worker_pool() {
  static boost::asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace vz
