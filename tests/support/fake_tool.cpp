/*
 * Plays an HTTP server on the loopback address that answers requests from scripts the test queued
 * beforehand. A Script collects steps such as sending, dripping or pausing; one thread accepts
 * connections and gives each a worker, which reads a request, records it, takes the next script
 * from the shared queue and performs it. One mutex guards the queue, the records and the open
 * sockets, and one condition variable reports changes to waiting tests and sleeping steps. Scripts
 * go to requests in order of arrival, whatever the connection, so they must be queued before the
 * request is sent.
 */
#include "support/fake_tool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vz::testing {

Script& Script::send(std::string bytes) {
  steps_.push_back(Step{Step::Kind::Send, std::move(bytes)});
  return *this;
}

// Raises `piece` to at least 1, since perform advances by it and would never finish with 0. Ten
// bytes in pieces of 4 go out as 4, 4 and 2.
Script& Script::drip(std::string bytes, std::chrono::milliseconds every, std::size_t piece) {
  steps_.push_back(
      Step{Step::Kind::Drip, std::move(bytes), every, std::max<std::size_t>(piece, 1)});
  return *this;
}

Script& Script::pause(std::chrono::milliseconds duration) {
  steps_.push_back(Step{Step::Kind::Pause, {}, duration});
  return *this;
}

// This step ends only when sending fails or the fake stops, so steps added after it are not
// reached. The chunk must not be empty: in chunked encoding a size of 0 marks the end of the body.
Script& Script::endless_chunked(std::string chunk) {
  steps_.push_back(Step{Step::Kind::Endless, std::move(chunk)});
  return *this;
}

Script& Script::echo_request(int status) {
  Step step{Step::Kind::Echo};
  step.status = status;
  steps_.push_back(std::move(step));
  return *this;
}

// A flag and not a step: the connection closes after all steps, wherever in the chain this was
// called.
Script& Script::close() {
  close_ = true;
  return *this;
}

Script Script::answer(int status, std::string body, std::string content_type) {
  Script s;
  s.send(answer_bytes(status, body, content_type));
  return s;
}

// The blank line that ends the head follows `extra_headers` directly, so each header in it has to
// bring its own "\r\n".
std::string answer_bytes(int status, const std::string& body, const std::string& content_type,
                         const std::string& extra_headers, const std::string& reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
         body;
}

// Held by shared pointer, by the FakeTool and by each of its threads, so the state lives as long
// as any thread uses it.
struct FakeTool::Impl : std::enable_shared_from_this<FakeTool::Impl> {
  int listen_fd = -1;
  unsigned short port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;  // guards everything below
  // Notified when a script ends, when a connection closes and when the fake stops.
  mutable std::condition_variable changed;
  bool stopping = false;
  std::deque<Script> queue;
  std::size_t outstanding = 0;  // scripts queued or running
  std::vector<SeenRequest> seen;
  std::size_t accepted = 0;
  std::set<int> open_fds;
  std::vector<std::thread> workers;

  // Waits `d` unless the fake stops meanwhile (false then).
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so a notification about something else does not cut
    // the sleep short.
    return !changed.wait_for(lock, d, [&] { return stopping; });
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return, where SIGPIPE would end the test process.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one request's head and body; false when the peer closed first.
  static bool read_request(int fd, std::string& buffer, std::string& head, std::string& body) {
    // `buffer` belongs to the caller and lasts as long as the connection: bytes received beyond
    // this request stay in it for the next call.
    std::size_t end;
    char chunk[16384];
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t length = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading line break makes the name match only at the start of a header line; 17 is the
    // length of the text searched for. Without the header the body is empty.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 17));
    while (buffer.size() < length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    body = buffer.substr(0, length);
    buffer.erase(0, length);
    return true;
  }

  static SeenRequest parse_head(const std::string& head, std::size_t connection) {
    SeenRequest r;
    r.connection = connection;
    std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    // The target lies between the first and the last space: "GET /a HTTP/1.1" gives GET and /a.
    const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      // The head comes without its closing blank line, so the last header finds no further break:
      // line_end becomes npos, substr takes the rest, and the loop ends.
      line_end = head.find("\r\n", start);
      const std::string field = head.substr(start, line_end - start);
      const std::size_t colon = field.find(':');
      if (colon == std::string::npos) continue;
      std::string name = field.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string value = field.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Names are stored in lower case, so tests must look them up that way; of a repeated header
      // the last value stays.
      r.headers[name] = value;
    }
    return r;
  }

  // Carries out one script; false when the connection is of no further use.
  bool perform(int fd, const Script& script, const std::string& head) {
    for (const auto& step : script.steps_) {
      using Kind = Script::Step::Kind;
      switch (step.kind) {
        case Kind::Send:
          if (!send_all(fd, step.bytes)) return false;
          break;
        case Kind::Drip:
          for (std::size_t at = 0; at < step.bytes.size(); at += step.piece) {
            // Waits before each piece, the first included.
            if (!sleep(step.every)) return false;
            if (!send_all(fd, std::string_view(step.bytes).substr(at, step.piece))) return false;
          }
          break;
        case Kind::Pause:
          if (!sleep(step.every)) return false;
          break;
        case Kind::Endless: {
          if (!send_all(fd,
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n"))
            return false;
          char size[32];
          // Chunk sizes are hexadecimal: 26 bytes give "1a".
          std::snprintf(size, sizeof size, "%zx\r\n", step.bytes.size());
          const std::string frame = size + step.bytes + "\r\n";
          for (;;) {
            {
              // Held only for the check, so that a send that blocks on a slow reader does not keep
              // others from the mutex.
              std::lock_guard lock(mutex);
              if (stopping) return false;
            }
            if (!send_all(fd, frame)) return false;
          }
        }
        case Kind::Echo:
          if (!send_all(fd, answer_bytes(step.status, head, "text/plain"))) return false;
          break;
      }
    }
    return !script.close_;
  }

  void serve(int fd, std::size_t number) {
    std::string buffer, head, body;
    while (read_request(fd, buffer, head, body)) {
      Script script;
      bool scripted = false;
      {
        // Recording the request and taking its script happen under one lock, so the n-th request
        // recorded gets the n-th script even with several connections.
        std::lock_guard lock(mutex);
        seen.push_back(parse_head(head, number));
        if (!queue.empty()) {
          script = std::move(queue.front());
          queue.pop_front();
          scripted = true;
        }
      }
      if (!scripted) script = Script::answer(500, R"({"detail":"unscripted request"})");
      const bool go_on = perform(fd, script, head);
      {
        std::lock_guard lock(mutex);
        // Counts down even when the script broke off, so wait_scripts_done does not wait for a
        // peer that left.
        if (scripted) --outstanding;
      }
      changed.notify_all();
      if (!go_on) break;
    }
    {
      std::lock_guard lock(mutex);
      // Erased and closed under one lock: the destructor shuts down what is in the set, and a
      // closed descriptor's number may already belong to another socket.
      open_fds.erase(fd);
      ::close(fd);
    }
    changed.notify_all();
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      std::lock_guard lock(mutex);
      // Checked under the lock, so a connection accepted just as the fake stops is closed and gets
      // no worker.
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      open_fds.insert(fd);
      const std::size_t number = ++accepted;
      workers.emplace_back([self = shared_from_this(), fd, number] { self->serve(fd, number); });
    }
  }
};

FakeTool::FakeTool() : impl_(std::make_shared<Impl>()) {
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system pick a free one, which getsockname reads back below.
  addr.sin_port = 0;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0)
    throw std::runtime_error("fake tool: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  // Started last, once the socket listens and the port is known.
  impl_->acceptor = std::thread([impl = impl_] { impl->accept_loop(); });
}

FakeTool::~FakeTool() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes the blocked accept and every blocked read or write.
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the scripts that are sleeping in a pause or drip; the shutdowns do not reach those.
  impl_->changed.notify_all();
  // Joined before the workers are collected, because the acceptor is what adds to them.
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // Moved out so that the joins run without the mutex, which each worker still needs in order to
    // finish.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

unsigned short FakeTool::port() const { return impl_->port; }

std::string FakeTool::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeTool::script(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(script));
  ++impl_->outstanding;
}

std::vector<FakeTool::SeenRequest> FakeTool::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::size_t FakeTool::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen.size();
}

std::size_t FakeTool::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t FakeTool::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_fds.size();
}

// True at once when no script is queued or running, false when the limit passes first.
bool FakeTool::wait_scripts_done(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->outstanding == 0; });
}

bool FakeTool::wait_all_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->open_fds.empty(); });
}

}  // namespace vz::testing
