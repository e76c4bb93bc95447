// Replay of a workflow's event journal to a reconnecting client: a resumable
// event stream opened with Last-Event-ID 0 on a workflow whose journal holds
// 1,000 events, timed from the connection to the last event's bytes.
// Ours is the real service on loopback (routing, subscription, the journal
// replay written as one piece). The baseline is the physical part of the
// same exchange: a bare loopback server that answers the same request with
// the very bytes our service sent, prepared in advance, in one write. Both
// are read by the same client; the figure is events per second.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_report.hpp"
#include "bench_service.hpp"

namespace {

constexpr int kEvents = 1000;
constexpr int kNodes = 249;  // one run publishes 2 * 249 + 2 = 500 events
constexpr int kRepeats = 30;

int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends the request and reads until `kEvents` events arrived; returns every
// byte received.
std::string replay(unsigned short port, const std::string& request) {
  const int fd = connect_to(port);
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("send failed");
  std::string received;
  int events = 0;
  std::size_t scanned = 0;
  char buffer[1 << 16];
  while (events < kEvents) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("stream ended early");
    received.append(buffer, static_cast<std::size_t>(n));
    std::size_t at;
    while ((at = received.find("\nevent: ", scanned)) != std::string::npos) {
      ++events;
      scanned = at + 1;
    }
  }
  ::close(fd);
  return received;
}

// A loopback server that answers each connection's request with `answer`.
class BareServer {
 public:
  explicit BareServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        std::size_t sent = 0;
        while (sent < answer_.size()) {
          const ssize_t n = ::send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
      }
    });
  }
  ~BareServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  std::string answer_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <class Fn>
double events_per_second(Fn&& fn) {
  return kEvents / vz::bench::best_seconds(kRepeats, fn);
}

}  // namespace

int main(int, char** argv) {
  namespace http = boost::beast::http;
  vz::bench::BenchService service(argv[0]);
  vz::bench::Client client(service.port());

  // A workflow whose journal holds exactly 1,000 events: two runs of 249
  // independent nodes.
  const std::string created = client.call(http::verb::post, "/workflows/", R"({"name":"replay"})");
  const std::string wf(boost::json::parse(created).at("workflow_id").as_string());
  for (int i = 0; i < kNodes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client.call(http::verb::post, "/workflows/" + wf + "/nodes",
                R"({"node_type":"flow_number_source","config":{"cache_enabled":false}})");
  }
  for (int run = 0; run < 2; ++run) client.call(http::verb::post, "/workflows/" + wf + "/execute");

  const std::string request = "GET /workflows/" + wf +
                              "/events?resumable=true HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Last-Event-ID: 0\r\n\r\n";
  const std::string sent = replay(service.port(), request);
  const double ours = events_per_second([&] { replay(service.port(), request); });

  BareServer bare(sent);
  const double baseline = events_per_second([&] { replay(bare.port(), request); });

  // Goal 0.5: besides moving the bytes, the service parses and routes the
  // request, subscribes, and writes each event's canonical JSON (about a
  // microsecond each) while the bare server only sends prepared bytes; the
  // replay leaves as one piece, so the transfer itself costs the same.
  vz::bench::report("event replay, 1,000-event journal", ours, "events/s", baseline, 0.5);
  return 0;
}
