#pragma once

// A small asynchronous HTTP/1.1 client for the service's outgoing requests
// (the external CAD tool's API). It keeps idle keep-alive connections per
// host and port for reuse, limits how many connections a host gets at once,
// and applies a time limit to each phase separately: connecting (name
// resolution included), each write, each read and waiting for a pooled
// connection. Redirections are returned, never followed.
//
// Only plain http:// addresses are supported.
//
// Threading: every operation runs on the service's event loop (the executor of
// the calling coroutine). Idle connections belong to the executor that opened
// them; call close() before that executor's io_context is destroyed.
//
// Beast and Asio's networking stay in http_client.cpp: callers see only this
// facade and boost::asio::awaitable.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vz::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds pool_timeout = std::chrono::seconds(30);
  // Connections open at once per host and port (busy and idle together).
  std::size_t max_connections_per_host = 10;
  // Sent with every request, before the request's own headers.
  HeaderList default_headers;
  // Largest response body accepted; a longer one is a transport failure.
  std::size_t body_limit = std::size_t{2} << 30;
};

struct HttpRequestOptions {
  HeaderList headers;
  // Query parameters appended to the address (percent-encoded here).
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> body;
  std::string content_type = "application/json";
};

struct HttpResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string body;

  // First header of that name (case-insensitive), or absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A request that could not be carried out. `kind` tells why:
//  - Timeout: a phase's time limit expired (connect, read, write, pool wait);
//  - Transport: connection refused or reset, name not resolved, broken
//    protocol, an answer that cannot be decoded or is too large;
//  - InvalidRequest: the request itself is unusable (malformed address,
//    unsupported scheme, unknown method); nothing was sent.
// The message describes the failure without the request's headers.
class HttpClientError : public std::runtime_error {
 public:
  enum class Kind { Timeout, Transport, InvalidRequest };
  HttpClientError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  // Closes the idle connections; requests still running finish on their own
  // connection, which is then dropped.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request to the absolute http:// `url` and reads the whole
  // answer. Throws HttpClientError; every answer, whatever its status, is
  // returned.
  boost::asio::awaitable<HttpResponse> request(std::string method, std::string url,
                                               HttpRequestOptions options = {});
  boost::asio::awaitable<HttpResponse> get(std::string url, HttpRequestOptions options = {}) {
    return request("GET", std::move(url), std::move(options));
  }

  // Closes the idle connections and stops pooling: connections of requests
  // still running are closed when they finish.
  void close();

  const HttpClientOptions& options() const noexcept;

  // Connections open now, busy and idle (for tests and diagnostics).
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Waits `duration` on the calling coroutine's executor without holding up the
// loop (a timer, never a sleep).
boost::asio::awaitable<void> async_pause(std::chrono::nanoseconds duration);

}  // namespace vz::http
