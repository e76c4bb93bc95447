#pragma once

// What the HTTP benchmarks share: the real application and server on a
// loopback port, run on a thread of its own, and a blocking keep-alive client.

#include <pthread.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/application.hpp"
#include "api/settings.hpp"
#include "http/server.hpp"

namespace vz::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One keep-alive HTTP/1.1 connection to the service, blocking.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  std::string call(beast::http::verb verb, const std::string& target,
                   const std::string& body = {}) {
    beast::http::request<beast::http::string_body> request{verb, target, 11};
    request.set(beast::http::field::host, "127.0.0.1");
    if (!body.empty()) {
      request.set(beast::http::field::content_type, "application/json");
      request.body() = body;
    }
    request.prepare_payload();
    beast::http::write(socket_, request);
    // Answers of any size: a large dataset output is hundreds of megabytes.
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(boost::none);
    beast::http::read(socket_, buffer_, parser);
    beast::http::response<beast::http::string_body> response = parser.release();
    if (response.result_int() >= 300)
      throw std::runtime_error(target + " answered " + std::to_string(response.result_int()) +
                               ": " + response.body());
    return std::move(response.body());
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// The service with the workflow test node types (found by discovery in the
// build's plug-in root, next to the bench folder) on a port of its own.
class BenchService {
 public:
  // `settings` may choose other stores; its plug-in directory is always the
  // test node types'.
  explicit BenchService(const char* argv0, api::ServiceSettings settings = {}) {
    const auto build_dir = std::filesystem::canonical(argv0).parent_path().parent_path();
    settings.nodes_dir = (build_dir / "tests/plugin_roots/flow").string();
    app_ = api::build_app(settings);
    http::ServerOptions options;
    options.port = 0;
    options.access_log = false;
    server_ = std::make_unique<http::Server>(io_, *app_, options);
    server_->start();
    loop_ = std::thread([this] {
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }
  ~BenchService() {
    io_.stop();
    loop_.join();
  }
  unsigned short port() const { return server_->port(); }

  // CPU seconds the event loop's thread has used so far.
  double loop_cpu_seconds() {
    clockid_t clock;
    pthread_getcpuclockid(loop_.native_handle(), &clock);
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

 private:
  std::unique_ptr<http::App> app_;
  asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::thread loop_;
};

}  // namespace vz::bench
