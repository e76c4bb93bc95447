#pragma once

// A misbehaving stand-in of the external CAD tool: a loopback TCP server whose
// answer to each request a test writes byte by byte. It can send raw bytes
// (any status line, interim 1xx answers, broken framing, extra bytes after an
// answer), drip an answer slowly, send a chunked body that never ends, echo
// the request's own head back, and close the connection early.
//
// Plain POSIX sockets and one thread per connection: it shares no code with
// the HTTP client it tests. Every public member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vz::testing {

// What the fake does in answer to one request, step by step.
class Script {
 public:
  // Writes `bytes` at once.
  Script& send(std::string bytes);
  // Writes `bytes` `piece` bytes at a time, waiting `every` before each piece.
  Script& drip(std::string bytes, std::chrono::milliseconds every, std::size_t piece = 1);
  // Waits before the next step.
  Script& pause(std::chrono::milliseconds duration);
  // A 200 answer with a chunked body that never ends: `chunk` again and again,
  // until the peer goes away or the fake stops.
  Script& endless_chunked(std::string chunk);
  // An answer of `status` whose body is the request's head as it came
  // (request line and header fields), as some servers quote a request back.
  Script& echo_request(int status);
  // Closes the connection after the steps; otherwise the connection serves
  // the next request.
  Script& close();

  // A well-framed answer (Content-Length, kept alive).
  static Script answer(int status, std::string body, std::string content_type = "application/json");

 private:
  friend class FakeTool;
  struct Step {
    enum class Kind { Send, Drip, Pause, Endless, Echo } kind;
    std::string bytes;
    std::chrono::milliseconds every{0};
    std::size_t piece = 1;
    int status = 0;
  };
  std::vector<Step> steps_;
  bool close_ = false;
};

// The bytes of a well-framed answer: status line (any number, with
// `reason`), Content-Type, Content-Length, any `extra_headers` (each ending
// in "\r\n") and the body.
std::string answer_bytes(int status, const std::string& body,
                         const std::string& content_type = "application/json",
                         const std::string& extra_headers = {}, const std::string& reason = "X");

class FakeTool {
 public:
  // Binds a free loopback port and serves at once, on threads of its own.
  FakeTool();
  // Closes every connection and joins the threads.
  ~FakeTool();
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;

  unsigned short port() const;
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  // The answer to the next request not yet answered, in order. A request
  // beyond the scripted ones is answered 500 "unscripted request".
  void script(Script script);

  struct SeenRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::size_t connection = 0;                  // 1 for the first accepted, ...
  };
  std::vector<SeenRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connections_accepted() const;
  std::size_t open_connections() const;

  // Waits until every scripted answer has been carried out to its last step
  // (true), or `limit` passes (false).
  bool wait_scripts_done(std::chrono::milliseconds limit) const;
  // Waits until no connection is open (true), or `limit` passes (false).
  bool wait_all_closed(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vz::testing
