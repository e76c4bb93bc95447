#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace vz::http {

class App;

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8000;  // 0 picks a free port
  bool access_log = true;
  std::size_t header_limit = 16 * 1024;        // larger headers answer 431
  std::size_t body_limit = 16 * 1024 * 1024;   // larger bodies answer 413
  std::chrono::seconds idle_timeout{5};        // keep-alive connection without a request
  std::chrono::seconds request_timeout{30};    // to receive a whole request (else 408)
};

// The HTTP/1.1 server: one coroutine per connection on the caller's
// io_context, keep-alive, chunked streaming responses that end when the
// client goes away. A failure inside one connection never stops the server.
class Server {
 public:
  // Binds and listens at once, so that a bad address fails here.
  Server(boost::asio::io_context& io, const App& app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on the io_context; returns immediately.
  void start();
  // Stops accepting; open connections end on their own.
  void stop();
  // The port actually bound (useful with port 0).
  unsigned short port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vz::http
