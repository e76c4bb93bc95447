// Node updates through the service with the workflow store written through
// to SQLite, beside the same updates with the in-memory store. Each update
// is one PATCH of a node's configuration over a keep-alive connection; the
// handler validates it and stores the workflow again, which with SQLite
// writes the workflow's document (ten nodes, two connections) in one
// committed upsert (WAL, synchronous NORMAL). The stores are chosen once per
// process, so each side runs in a child process of its own, forked before
// any thread exists.

#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.hpp"
#include "bench_service.hpp"

namespace {

constexpr int kNodes = 10;
constexpr int kUpdates = 2000;
constexpr int kRepeats = 3;

// Node updates per second against a service with the given workflow store.
double updates_per_second(const char* argv0, const std::string& storage_type,
                          const std::string& db_path) {
  namespace http = boost::beast::http;
  vz::api::ServiceSettings settings;
  settings.storage.workflow_storage_type = storage_type;
  settings.storage.db_path = db_path;
  vz::bench::BenchService service(argv0, settings);
  vz::bench::Client client(service.port());

  const auto created = client.call(http::verb::post, "/workflows/", R"({"name":"updates"})");
  const std::string wf(boost::json::parse(created).at("workflow_id").as_string());
  std::vector<std::string> nodes;
  for (int i = 0; i < kNodes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto added =
        client.call(http::verb::post, "/workflows/" + wf + "/nodes",
                    i % 5 == 4 ? R"({"node_type":"flow_sum","config":{}})"
                               : R"({"node_type":"flow_number_source","config":{"value":1}})");
    nodes.emplace_back(boost::json::parse(added).at("node_id").as_string());
  }
  for (int i : {0, 1})
    client.call(http::verb::post, "/workflows/" + wf + "/connections",
                R"({"source_node_id":")" + nodes[static_cast<std::size_t>(i)] +
                    R"(","target_node_id":")" + nodes[4] + R"(","target_input_key":"values"})");

  int counter = 0;
  const double seconds = vz::bench::best_seconds(kRepeats, [&] {
    for (int u = 0; u < kUpdates; ++u, ++counter) {
      const std::string& node = nodes[static_cast<std::size_t>(counter % 4)];
      client.call(http::verb::patch, "/workflows/" + wf + "/nodes/" + node,
                  R"({"config":{"value":)" + std::to_string(counter) + "}}");
    }
  });
  return kUpdates / seconds;
}

// Runs the measurement in a child process and returns its figure.
double in_child(const char* argv0, const std::string& storage_type, const std::string& db_path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    double rate = 0;
    try {
      rate = updates_per_second(argv0, storage_type, db_path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sqlite write-through (%s): %s\n", storage_type.c_str(), e.what());
    }
    if (::write(pipe_fds[1], &rate, sizeof rate) != sizeof rate) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  double rate = 0;
  if (::read(pipe_fds[0], &rate, sizeof rate) != sizeof rate) rate = 0;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return rate;
}

}  // namespace

int main(int, char** argv) {
  const auto db =
      std::filesystem::temp_directory_path() / ("vz_bench_" + std::to_string(::getpid()) + ".db");
  const double memory = in_child(argv[0], "memory", db.string());
  const double sqlite = in_child(argv[0], "sqlite", db.string());
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  // Goal 0.2: a committed write per update may cost a few times the rest of
  // the request (routing, validation, answering) but not more.
  vz::bench::report("sqlite write-through, node updates", sqlite, "updates/s", memory, 0.2);
  return 0;
}
