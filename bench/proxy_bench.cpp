// Proxying a large design pool: the real application and server in this
// process, and a loopback server of the external tool's API that serves a
// pool of about 70 MB of JSON in the tool's format. Reports:
//  - "proxy memory": the peak resident memory of the process while
//    GET /viruviproxy/designpool/1 runs, above what was resident before it,
//    as a multiple of the pool's JSON text; goal under 2 (the text is never
//    held whole: memory follows the records, the dataset and the answer);
//  - "health latency during a large proxy call": the 99th percentile of
//    GET /health asked back to back on a keep-alive connection while the
//    pool is proxied, against the same with the service idle; goal under
//    10 ms (reading, converting and writing the pool must not hold the
//    event loop).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/application.hpp"
#include "api/process_services.hpp"
#include "api/settings.hpp"
#include "bench_report.hpp"
#include "http/server.hpp"
#include "integrations/viruvi_client.hpp"
#include "resident_memory.hpp"
#include "vurozivoze/core/json_writer.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using vz::bench::peak_resident_bytes;
using vz::bench::reset_peak;
using vz::bench::resident_bytes;

constexpr std::size_t kPoolBytes = 70'000'000;
constexpr int kVariables = 12;
constexpr int kEvaluations = 28;  // the last two are the constraints' own
constexpr int kConstraints = 2;

// A pool of random designs, written as the tool writes it (numbers in their
// shortest round-trip form), of at least kPoolBytes.
std::string make_pool_text() {
  std::mt19937_64 rng(70);
  std::uniform_real_distribution<double> value(-100.0, 100.0);
  std::string out;
  out.reserve(kPoolBytes + (1 << 20));
  vz::JsonWriter w(out);
  w.begin_object();
  w.key("constraints");
  w.begin_array();
  for (int c = 0; c < kConstraints; ++c) {
    w.begin_object();
    w.key("comperator");
    w.string("<=");
    w.key("considered");
    w.boolean(true);
    w.key("dbid");
    w.integer(300 + c);
    w.key("name");
    w.string("c" + std::to_string(c));
    w.end_object();
  }
  w.end_array();
  w.key("design_variables");
  w.begin_array();
  for (int v = 0; v < kVariables; ++v) {
    w.begin_object();
    w.key("active");
    w.boolean(true);
    w.key("dbid");
    w.integer(100 + v);
    w.key("lower_bound");
    w.number(-100.0);
    w.key("name");
    w.string("x" + std::to_string(v));
    w.key("upper_bound");
    w.number(100.0);
    w.end_object();
  }
  w.end_array();
  w.key("evaluations");
  w.begin_array();
  for (int e = 0; e < kEvaluations; ++e) {
    const bool own = e >= kEvaluations - kConstraints;
    w.begin_object();
    w.key("dbid");
    w.integer(200 + e);
    w.key("name");
    w.string(own ? "c" + std::to_string(e - (kEvaluations - kConstraints))
                 : "f" + std::to_string(e));
    w.key("objective");
    w.integer(e == 0 ? 1 : 0);
    w.end_object();
  }
  w.end_array();
  w.key("designs");
  w.begin_array();
  for (std::int64_t d = 0; out.size() < kPoolBytes; ++d) {
    double monitors[kConstraints];
    for (auto& m : monitors) m = value(rng);
    w.begin_object();
    w.key("constraints");
    w.begin_array();
    for (double m : monitors) {
      w.begin_object();
      w.key("limit");
      w.integer(0);
      w.key("monitor");
      w.number(m);
      w.key("state");
      w.string(m <= 0 ? "satisfied" : "violated");
      w.end_object();
    }
    w.end_array();
    w.key("dbid");
    w.integer(d);
    w.key("design_variables");
    w.begin_array();
    for (int v = 0; v < kVariables; ++v) w.number(value(rng));
    w.end_array();
    w.key("evaluations");
    w.begin_array();
    for (int e = 0; e < kEvaluations; ++e)
      w.number(e >= kEvaluations - kConstraints ? monitors[e - (kEvaluations - kConstraints)]
                                                : value(rng));
    w.end_array();
    w.key("name");
    w.string("Design_" + std::to_string(d));
    w.key("runid");
    w.integer(1);
    w.key("state");
    w.string("completed");
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// The external tool on loopback: the run list and run 1's pool, from texts
// made once; one thread per connection, keep-alive.
class ToolServer {
 public:
  ToolServer(const std::string& pool) : pool_(pool) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16))
      throw std::runtime_error("tool: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        std::thread([this, conn] { serve(conn); }).detach();
      }
    });
  }
  ~ToolServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      const bool list = buffer.compare(0, 31, "GET /experimental/designpool/ H") == 0;
      buffer.erase(0, end + 4);
      const std::string_view body = list ? std::string_view(runs_) : std::string_view(pool_);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n";
      if (!send_all(fd, head) || !send_all(fd, body)) {
        ::close(fd);
        return;
      }
    }
  }

  const std::string& pool_;
  const std::string runs_ = R"({"runs":[{"name":"Large pool","runid":1}]})";
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread acceptor_;
};

// One keep-alive connection to the service for /health, blocking.
class HealthClient {
 public:
  explicit HealthClient(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void call() {
    beast::http::request<beast::http::string_body> request{beast::http::verb::get, "/health", 11};
    request.set(beast::http::field::host, "127.0.0.1");
    beast::http::write(socket_, request);
    beast::http::response<beast::http::string_body> response;
    beast::http::read(socket_, buffer_, response);
    if (response.result_int() != 200) throw std::runtime_error("/health failed");
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// GET `target` on a fresh connection; the answer's body is read and dropped
// as it arrives (this process's memory is what is measured). Returns the
// body's length.
std::size_t fetch_and_drop(unsigned short port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to the service");
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  bool in_body = false;
  std::vector<char> chunk(1 << 16);
  std::size_t body = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      body += static_cast<std::size_t>(n);
      continue;
    }
    head.append(chunk.data(), static_cast<std::size_t>(n));
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      body += head.size() - end - 4;
      head.resize(end);
      in_body = true;
    }
  }
  ::close(fd);
  if (head.compare(0, 12, "HTTP/1.1 200") != 0)
    throw std::runtime_error(target + " answered: " + head.substr(0, 200));
  return body;
}

double p99_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

template <class Pred>
std::vector<double> health_latencies(HealthClient& client, Pred keep_going) {
  std::vector<double> samples;
  while (keep_going(samples.size())) {
    const auto start = Clock::now();
    client.call();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return samples;
}

}  // namespace

int main() {
  const std::string pool = make_pool_text();
  const double pool_mb = static_cast<double>(pool.size()) / 1e6;
  ToolServer tool(pool);

  vz::api::ServiceSettings settings;
  settings.viruvi =
      vz::ViruviConfig{.base_url = tool.base_url(), .timeout = 300.0, .max_retries = 1};
  auto app = vz::api::build_app(settings);
  asio::io_context io;
  vz::http::ServerOptions options;
  options.port = 0;
  options.access_log = false;
  vz::http::Server server(io, *app, options);
  server.start();
  std::thread loop([&io] {
    auto work = asio::make_work_guard(io);
    io.run();
  });
  const unsigned short port = server.port();

  // Memory first, in a process that has not proxied anything yet.
  reset_peak();
  const std::int64_t before = resident_bytes();
  const auto started = Clock::now();
  const std::size_t answer_bytes = fetch_and_drop(port, "/viruviproxy/designpool/1");
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  const double growth = static_cast<double>(peak_resident_bytes() - before);
  vz::bench::report_limit("proxy memory", growth / static_cast<double>(pool.size()),
                          "x the JSON text", 2.0);
  std::printf(
      "  (pool %.1f MB of JSON, answer %.1f MB; peak %.1f MB above the %.1f MB resident "
      "before; %.2f s)\n",
      pool_mb, static_cast<double>(answer_bytes) / 1e6, growth / 1e6,
      static_cast<double>(before) / 1e6, took);

  HealthClient health(port);
  health_latencies(health, [](std::size_t n) { return n < 500; });  // warm-up
  const auto idle = health_latencies(health, [](std::size_t n) { return n < 5'000; });
  auto proxied = std::async(std::launch::async,
                            [port] { return fetch_and_drop(port, "/viruviproxy/designpool/1"); });
  const auto busy = health_latencies(health, [&](std::size_t) {
    return proxied.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  });
  proxied.get();
  vz::bench::report_limit("health latency during a large proxy call", p99_ms(busy), "ms p99", 10.0,
                          p99_ms(idle));
  std::printf("  (%zu requests during the call, %zu idle; slowest %.1f ms)\n", busy.size(),
              idle.size(), *std::max_element(busy.begin(), busy.end()));

  asio::post(io, asio::use_future([] { vz::close_viruvi_client(); })).get();
  io.stop();
  loop.join();
}
