#pragma once

// The HTTP request and response as handlers see them: plain values with no
// networking types, so that routes are testable without sockets.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vurozivoze/core/json_writer.hpp"
#include "vurozivoze/core/record.hpp"

namespace vz::http {

// Header names compare without regard to case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept;
  using is_transparent = void;
};
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

struct Request {
  std::string method;  // upper case
  std::string path;    // percent-decoded
  std::string raw_path;
  std::string query_string;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string body;
  std::string client;  // "address:port" of the peer

  // Filled by routing: the text of each path template parameter.
  std::map<std::string, std::string> path_params;

  std::optional<std::string_view> header(std::string_view name) const;
  std::optional<std::string_view> query_value(std::string_view name) const;
};

// A body produced piece by piece (an event stream, a file). `next` waits for
// the next piece; an empty optional ends the body. The server cancels the
// pending `next` when the client disconnects or the server shuts down, and
// then destroys the stream.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  Headers headers;
  std::string body;
  std::shared_ptr<ResponseStream> stream;  // set for streaming responses
  // The length of a stream known in advance (a file): it is then sent with
  // Content-Length on a connection that may stay open, rather than in chunks
  // until the connection ends. A stream that ends short of it, or runs past
  // it, ends the connection.
  std::optional<std::uint64_t> content_length;

  static Response json(std::string body, int status = 200);
  static Response empty(int status);
  static Response text(std::string body, std::string content_type, int status = 200);
  static Response redirect(std::string location, int status = 307);
  static Response error(int status, std::string_view detail);
  static Response streaming(std::shared_ptr<ResponseStream> stream, std::string content_type,
                            std::optional<std::uint64_t> content_length = std::nullopt);
};

// An answer with a given status and {"detail": "..."}, raised where the
// status belongs to the HTTP exchange itself rather than to a kind of
// failure.
class HTTPError : public std::runtime_error {
 public:
  HTTPError(int status, std::string detail)
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
  int status() const noexcept { return status_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  int status_;
  std::string detail_;
};

// The reason phrase of a status code ("Not Found").
std::string_view reason_phrase(int status);

// Percent-decoding of a path or query component; `plus_is_space` for queries.
// Returns false on a malformed escape.
bool percent_decode(std::string_view in, std::string& out, bool plus_is_space);

// The 422 body: {"detail": [{"type": ..., "loc": [...], "msg": ..., "input": ...}]}.
std::string validation_error_body(const FieldErrors& errors);

}  // namespace vz::http
