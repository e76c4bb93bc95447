#pragma once

// A deliberately plain blocking HTTP/1.1 client over POSIX sockets, for
// talking to the real server in tests (sending malformed or partial requests
// included). It shares no code with the server it tests.

#include <map>
#include <string>

namespace vz::testing {

struct TestResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawConnection {
 public:
  RawConnection(const std::string& host, unsigned short port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes);
  // Reads one response (Content-Length or chunked body). Throws on close.
  TestResponse read_response();
  // Reads whatever arrives within `timeout_ms` (for streams).
  std::string read_some(int timeout_ms);
  // True when the peer closed the connection within `timeout_ms`.
  bool closed_by_peer(int timeout_ms);
  void close();

 private:
  bool fill(int timeout_ms);
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection.
TestResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body = {},
                          const std::map<std::string, std::string>& headers = {});

}  // namespace vz::testing
