#pragma once

// The real application and server on a loopback port, run on a thread of
// its own, with the workflow test node types discovered from their plug-in
// root. One per test program: discovery runs once per process.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/application.hpp"
#include "api/settings.hpp"
#include "http/server.hpp"
#include "support/http_test_client.hpp"
#include "vurozivoze/core/off_loop.hpp"

namespace vz::testing {

// Settings naming the workflow test plug-in root.
inline api::ServiceSettings test_settings() {
  api::ServiceSettings settings;
  const char* build = std::getenv("VZ_BUILD_DIR");
  settings.nodes_dir = std::string(build ? build : ".") + "/tests/plugin_roots/flow";
  return settings;
}

class TestService {
 public:
  TestService() : TestService(test_settings()) {}
  explicit TestService(api::ServiceSettings settings) : app_(api::build_app(std::move(settings))) {
    http::ServerOptions options;
    options.port = 0;
    options.access_log = false;
    server_ = std::make_unique<http::Server>(io_, *app_, options);
    server_->start();
    thread_ = std::thread([this] {
      auto work = boost::asio::make_work_guard(io_);
      io_.run();
    });
  }
  ~TestService() {
    io_.stop();
    thread_.join();
    drain_worker_pool();
  }

  unsigned short port() const { return server_->port(); }

  // One request on a fresh connection; a body is sent as JSON.
  TestResponse call(const std::string& method, const std::string& target,
                    const std::string& body = {}) const {
    return http_request(
        port(), method, target, body,
        body.empty() ? std::map<std::string, std::string>{}
                     : std::map<std::string, std::string>{{"Content-Type", "application/json"}});
  }
  const http::App& app() const { return *app_; }

  // Runs `fn` on the server's loop and waits for its result.
  template <class Fn>
  auto on_loop(Fn fn) {
    return boost::asio::post(io_, boost::asio::use_future(std::move(fn))).get();
  }

 private:
  // Work done on the worker pool may still be letting go of this loop's
  // executor after it handed its result over; the loop must outlive that.
  // One more task for every worker, each waiting for the others, means each
  // worker finished what it had before.
  static void drain_worker_pool() {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto arrived = std::make_shared<unsigned>(0);
    for (unsigned i = 0; i < workers; ++i)
      boost::asio::post(worker_pool(), [state, arrived, workers] {
        std::unique_lock lock(state->first);
        ++*arrived;
        state->second.notify_all();
        state->second.wait_for(lock, std::chrono::seconds(5), [&] { return *arrived >= workers; });
      });
    std::unique_lock lock(state->first);
    state->second.wait_for(lock, std::chrono::seconds(5), [&] { return *arrived >= workers; });
  }

  std::unique_ptr<http::App> app_;
  boost::asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace vz::testing
