#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
  std::size_t header_limit = 16 * 1024;       // larger headers answer 431
  std::size_t body_limit = 16 * 1024 * 1024;  // larger bodies answer 413
  // A keep-alive connection without the first byte of a request is closed.
  std::chrono::milliseconds idle_timeout{5000};
  // From the first byte of a request to its last (else 408). Handling the
  // request and sending the answer do not count.
  std::chrono::milliseconds request_timeout{30000};
  // A client that takes no part of an answer for this long is dropped.
  std::chrono::milliseconds write_timeout{30000};
};

// The HTTP/1.1 server: one coroutine per connection on the caller's
// io_context, keep-alive, chunked streaming responses that end when the
// client goes away, files sent piece by piece. A failure inside one
// connection never stops the server. All members are called on the
// io_context's thread (or before it runs).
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
  // Graceful end: stops accepting and lets open connections finish. A
  // connection waiting for a request is closed at once; one whose request
  // has begun gets its answer (marked Connection: close) and is then closed;
  // a chunked stream ends at its next piece with a proper last chunk.
  // Connections still open after `grace` are closed. `done` runs once on
  // the io_context, with the number of connections that had to be closed,
  // when none is left or the grace period is over; handlers still running
  // then are the caller's to stop (by stopping the io_context).
  void shutdown(std::chrono::milliseconds grace, std::function<void(std::size_t forced)> done);
  // The port actually bound (useful with port 0).
  unsigned short port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vz::http
