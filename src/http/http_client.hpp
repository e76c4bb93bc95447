#pragma once

// A small asynchronous HTTP/1.1 client for the service's outgoing requests
// (the external CAD tool's API). It keeps idle keep-alive connections per
// host and port for reuse, limits how many connections a host gets at once,
// and applies time limits: to each phase (connecting with name resolution,
// each write, each read, waiting for a pooled connection) and, when set, to
// the whole request. Redirections are returned, never followed; interim
// (1xx) answers are skipped.
//
// A connection goes back to the pool only after a complete, well-framed
// answer was read to its last byte with nothing after it; any failure, a
// body left unread or bytes the peer sent beyond the answer close it. An idle
// connection that received anything (or was closed by the peer) while it
// waited is dropped when it is next taken. So no request can ever read an
// answer meant for another.
//
// A body can be read piece by piece as it arrives (BodyReader), so a large
// answer need never be held whole.
//
// Only plain http:// addresses are supported. Addresses in error messages
// never show a password of their user-information part.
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
#include <cstdint>
#include <functional>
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
  // The whole request, from waiting for a connection to the last byte of the
  // answer: a peer that drips its answer cannot hold a request (and its
  // connection) longer. Absent: only the phases' own limits apply.
  std::optional<std::chrono::nanoseconds> request_timeout;
  // Connections open at once per host and port (busy and idle together).
  std::size_t max_connections_per_host = 10;
  // Sent with every request, before the request's own headers.
  HeaderList default_headers;
  // Largest response body accepted, announced or received; a longer one
  // fails the request (HttpClientError::Kind::TooLarge) as soon as it shows.
  std::uint64_t body_limit = std::uint64_t{2} << 30;
};

struct HttpResponse;

// Takes the body of the final answer piece by piece as it arrives, in place
// of HttpResponse::body. Both functions run on the request's own coroutine.
struct BodyReader {
  // The final answer's head has been read (`head` holds its status and
  // headers, no body), with the body's announced length when it has one.
  // False: the body is collected in HttpResponse::body as usual.
  std::function<bool(const HttpResponse& head, std::optional<std::uint64_t> length)> begin;
  // The next piece of the body. False when no more is wanted: reading stops
  // and the connection is closed, its unread rest going nowhere. A throw
  // abandons the answer the same way and leaves request() with it.
  std::function<bool(std::string_view piece)> write;
};

struct HttpRequestOptions {
  HeaderList headers;
  // Query parameters appended to the address (percent-encoded here).
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> body;
  std::string content_type = "application/json";
  // Empty: the body is collected in HttpResponse::body.
  BodyReader body_reader;
};

struct HttpResponse {
  unsigned status = 0;  // always a final status, 100 to 599 (1xx answers are skipped)
  HeaderList headers;
  std::string body;

  // First header of that name (case-insensitive), or absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A request that could not be carried out. `kind` tells why:
//  - Timeout: a time limit expired (the request's own, or a phase's:
//    connect, read, write, pool wait);
//  - Transport: connection refused or reset, name not resolved, broken
//    protocol (a status outside 100-599, a switch of protocols nobody asked
//    for), an answer that cannot be decoded;
//  - TooLarge: the answer's body is longer than body_limit (asking again
//    would not help);
//  - InvalidRequest: the request itself is unusable (malformed address,
//    unsupported scheme, unknown method); nothing was sent.
// The message describes the failure without the request's headers.
// A request whose coroutine is cancelled ends with boost::system::system_error
// (operation_aborted), not with this error.
class HttpClientError : public std::runtime_error {
 public:
  enum class Kind { Timeout, Transport, TooLarge, InvalidRequest };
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
  // answer. Throws HttpClientError; every final answer, whatever its status,
  // is returned.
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

// `url` for messages and logs: the password of its user information, if
// any, replaced by "***" (also in text that is not a well-formed address).
std::string redact_url(std::string_view url);

}  // namespace vz::http
