/*
 * Talks HTTP/1.1 over one blocking TCP socket, with the parsing done by hand. Received bytes are
 * appended to buffer_ by fill(), and the readers take what they need from its front, so bytes
 * beyond one answer stay there for the next read. fill() tells a time-out (false) from a closed
 * connection (exception), and each reader gives these two outcomes its own meaning. http_request()
 * wraps the cycle of connecting, sending and reading one answer.
 */
#include "support/http_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace vz::testing {

RawConnection::RawConnection(const std::string& host, unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect failed");
}

RawConnection::~RawConnection() { close(); }

// Resetting fd_ makes a second call do nothing, so a test may close early and the destructor still
// runs without closing a descriptor twice.
void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  // The kernel may take only part of the bytes, so the loop goes on from where it stopped.
  // MSG_NOSIGNAL turns a write to a closed peer into an error here, where SIGPIPE would end the
  // whole test process.
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

bool RawConnection::fill(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) throw std::runtime_error("connection closed");
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Makes a single fill() and hands over the whole buffer, including bytes left by an earlier read.
// A time-out or a close is not reported: the result is then what was buffered, possibly empty.
std::string RawConnection::read_some(int timeout_ms) {
  try {
    fill(timeout_ms);
  } catch (const std::exception&) {
  }
  std::string out;
  out.swap(buffer_);
  return out;
}

// Bytes that arrive before the close are kept in buffer_, and the wait starts anew after them.
bool RawConnection::closed_by_peer(int timeout_ms) {
  try {
    while (fill(timeout_ms)) {
    }
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

TestResponse RawConnection::read_response() {
  // A guard against a hang, not a speed goal: a request that runs a whole
  // workflow takes its time under the sanitizers on a busy machine.
  constexpr int kTimeout = 60000;
  std::size_t header_end;
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(kTimeout)) throw std::runtime_error("timed out waiting for headers");
  TestResponse r;
  const std::string head = buffer_.substr(0, header_end);
  buffer_.erase(0, header_end + 4);
  std::size_t line_end = head.find("\r\n");
  // In "HTTP/1.1 200 OK" the code starts at offset 9.
  r.status = std::stoi(head.substr(9, 3));
  while (line_end != std::string::npos) {
    // line_end is the break before the current line: 15 after "HTTP/1.1 200 OK", so the first
    // field starts at 17.
    const std::size_t next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated field keeps its last value.
      r.headers[name] = value;
    }
    line_end = next;
  }
  if (r.header("transfer-encoding") == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos)
        if (!fill(kTimeout)) throw std::runtime_error("timed out in chunk");
      const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
      // A chunk is size line, break, data, break: "5\r\nhello\r\n" has eol 1 and needs 1 + 2 + 5 +
      // 2 = 10 bytes.
      while (buffer_.size() < eol + 2 + size + 2)
        if (!fill(kTimeout)) throw std::runtime_error("timed out in chunk");
      r.body += buffer_.substr(eol + 2, size);
      buffer_.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    const std::string length = r.header("content-length");
    // Without a Content-Length the body counts as empty; it is not read up to the close.
    const std::size_t n = length.empty() ? 0 : std::stoul(length);
    while (buffer_.size() < n)
      if (!fill(kTimeout)) throw std::runtime_error("timed out in body");
    r.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
  }
  return r;
}

TestResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body, const std::map<std::string, std::string>& headers) {
  RawConnection c("127.0.0.1", port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  return c.read_response();
}

}  // namespace vz::testing
