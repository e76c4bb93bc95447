// The service's latency while a node computes: the real application and
// server on loopback, GET /health asked back to back on one keep-alive
// connection, first with the service idle (the baseline), then while a
// workflow of one CPU-bound node (about 2 s of work on the worker pool) runs.
// Reports the 99th percentile of each:
//   "health latency during CPU work": p99 under load, goal under 5 ms.
// The node type comes from the workflow test plug-ins, found by discovery in
// the build's plug-in root, as the service finds any plug-in.

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/application.hpp"
#include "api/settings.hpp"
#include "bench_report.hpp"
#include "http/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One keep-alive HTTP/1.1 connection to the service, blocking.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  std::string call(beast::http::verb verb, const std::string& target,
                   const std::string& body = {}) {
    beast::http::request<beast::http::string_body> request{verb, target, 11};
    request.set(beast::http::field::host, "127.0.0.1");
    if (!body.empty()) {
      request.set(beast::http::field::content_type, "application/json");
      request.body() = body;
    }
    request.prepare_payload();
    beast::http::write(socket_, request);
    beast::http::response<beast::http::string_body> response;
    beast::http::read(socket_, buffer_, response);
    if (response.result_int() >= 300)
      throw std::runtime_error(target + " answered " + std::to_string(response.result_int()) +
                               ": " + response.body());
    return std::move(response.body());
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

std::string field_of(const std::string& json, const char* key) {
  return std::string(boost::json::parse(json).at(key).as_string());
}

double p99_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Health latencies (ms) asked until `keep_going` says stop.
template <class Pred>
std::vector<double> health_latencies(Client& client, Pred keep_going) {
  std::vector<double> samples;
  while (keep_going(samples.size())) {
    const auto start = Clock::now();
    client.call(beast::http::verb::get, "/health");
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return samples;
}

}  // namespace

int main(int, char** argv) {
  // This program sits in <build>/bench; the test plug-ins in <build>/tests.
  const auto build_dir = std::filesystem::canonical(argv[0]).parent_path().parent_path();
  vz::api::ServiceSettings settings;
  settings.nodes_dir = (build_dir / "tests/plugin_roots/flow").string();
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

  Client client(server.port());
  const auto workflow =
      field_of(client.call(beast::http::verb::post, "/workflows/", R"({"name":"latency"})"),
               "workflow_id");
  client.call(beast::http::verb::post, "/workflows/" + workflow + "/nodes",
              R"({"node_type":"flow_busy","config":{"seconds":2.0}})");

  health_latencies(client, [](std::size_t n) { return n < 500; });  // warm-up
  const auto idle = health_latencies(client, [](std::size_t n) { return n < 5'000; });

  // The run answers when the node is done; health is asked until then.
  auto run = std::async(std::launch::async, [&] {
    Client runner(server.port());
    runner.call(beast::http::verb::post, "/workflows/" + workflow + "/execute");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the node has started
  const auto busy = health_latencies(client, [&](std::size_t) {
    return run.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  });
  run.get();

  vz::bench::report_limit("health latency during CPU work", p99_ms(busy), "ms p99", 5.0,
                          p99_ms(idle));
  std::printf("  (%zu requests during the run, %zu idle)\n", busy.size(), idle.size());

  io.stop();
  loop.join();
}
