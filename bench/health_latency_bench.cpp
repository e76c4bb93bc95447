// The service's latency while a node computes: the real application and
// server on loopback, GET /health asked back to back on one keep-alive
// connection, first with the service idle (the baseline), then while a
// workflow of one CPU-bound node (about 2 s of work on the worker pool) runs.
// Then while another client reads a 1,000,000-row dataset output (about
// 200 MB of JSON), three times over. Reports the 99th percentile of each:
//   "health latency during CPU work": p99 under load, goal under 5 ms;
//   "health latency during a 1,000,000-row output": goal under 10 ms;
//   "health latency during a process-executor run": the CPU-bound node again,
//   its work in a worker process; goal under 5 ms.
// The node type comes from the workflow test plug-ins, found by discovery in
// the build's plug-in root, as the service finds any plug-in.

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.hpp"
#include "bench_service.hpp"

namespace {

namespace beast = boost::beast;
using vz::bench::Client;
using Clock = std::chrono::steady_clock;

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
  // Outputs kept from an earlier run would answer the worker's run at once.
  vz::api::ServiceSettings settings;
  settings.executors.stored_outputs_mb = 0;
  vz::bench::BenchService service(argv[0], settings);
  Client client(service.port());
  const auto workflow = field_of(
      client.call(beast::http::verb::post, "/workflows/", R"({"name":"latency"})"), "workflow_id");
  client.call(beast::http::verb::post, "/workflows/" + workflow + "/nodes",
              R"({"node_type":"flow_busy","config":{"seconds":2.0}})");

  health_latencies(client, [](std::size_t n) { return n < 500; });  // warm-up
  const auto idle = health_latencies(client, [](std::size_t n) { return n < 5'000; });

  // The run answers when the node is done; health is asked until then.
  auto run = std::async(std::launch::async, [&] {
    Client runner(service.port());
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

  // The same work in a worker process: the service only waits for it.
  const auto in_worker = field_of(
      client.call(beast::http::verb::post, "/workflows/", R"({"name":"worker"})"), "workflow_id");
  const auto worker_node =
      field_of(client.call(beast::http::verb::post, "/workflows/" + in_worker + "/nodes",
                           R"({"node_type":"flow_busy","config":{"seconds":2.0}})"),
               "node_id");
  client.call(beast::http::verb::put,
              "/workflows/" + in_worker + "/nodes/" + worker_node + "/executor",
              R"({"executor":"process"})");
  auto worker_run = std::async(std::launch::async, [&] {
    Client runner(service.port());
    runner.call(beast::http::verb::post, "/workflows/" + in_worker + "/execute");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto waiting = health_latencies(client, [&](std::size_t) {
    return worker_run.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  });
  worker_run.get();
  vz::bench::report_limit("health latency during a process-executor run", p99_ms(waiting), "ms p99",
                          5.0, p99_ms(idle));
  std::printf("  (%zu requests during the run)\n", waiting.size());

  const auto table =
      field_of(client.call(beast::http::verb::post, "/workflows/" + workflow + "/nodes",
                           R"({"node_type":"flow_table","config":{"rows":1000000,"columns":10}})"),
               "node_id");
  const std::string node_path = "/workflows/" + workflow + "/nodes/" + table;
  client.call(beast::http::verb::post, node_path + "/execute");
  std::size_t answer_bytes = 0;
  auto reading = std::async(std::launch::async, [&] {
    Client reader(service.port());
    for (int i = 0; i < 3; ++i)
      answer_bytes = reader.call(beast::http::verb::get, node_path + "/outputs").size();
  });
  const auto answering = health_latencies(client, [&](std::size_t) {
    return reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  });
  reading.get();
  vz::bench::report_limit("health latency during a 1,000,000-row output", p99_ms(answering),
                          "ms p99", 10.0, p99_ms(idle));
  std::printf("  (%zu requests while %.0f MB were answered three times)\n", answering.size(),
              static_cast<double>(answer_bytes) / 1e6);
}
