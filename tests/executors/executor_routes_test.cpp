// Executors through the real application and server: a node's own executor
// choice, a crashing plug-in in a worker while the service keeps serving,
// and cancelling a worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "api/test_service.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz::api {
namespace {

namespace fs = std::filesystem;
using Json = boost::json::value;
using vz::testing::TestResponse;

class ExecutorRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string roots = std::string(std::getenv("VZ_BUILD_DIR")) + "/tests/plugin_roots";
    ServiceSettings settings;
    settings.nodes_dir = roots + "/flow:" + roots + "/workers";
    settings.executors.work_dir =
        fs::temp_directory_path() / ("vz_routes_" + std::to_string(::getpid()));
    service_ = new vz::testing::TestService(settings);
  }
  static void TearDownTestSuite() {
    delete service_;
    fs::remove_all(fs::temp_directory_path() / ("vz_routes_" + std::to_string(::getpid())));
  }

  static TestResponse call(const std::string& method, const std::string& target,
                           const std::string& body = {}) {
    return service_->call(method, target, body);
  }
  static Json json(const TestResponse& r) { return parse_json(r.body); }
  static std::string make_workflow() {
    const auto r = call("POST", "/workflows/", R"({"name":"w"})");
    return std::string(json(r).at("workflow_id").as_string());
  }
  static std::string add_node(const std::string& wf, const std::string& type,
                              const std::string& config = "{}") {
    const auto r = call("POST", "/workflows/" + wf + "/nodes",
                        R"({"node_type":")" + type + R"(","config":)" + config + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(json(r).at("node_id").as_string());
  }
  static TestResponse choose(const std::string& wf, const std::string& node,
                             const std::string& executor) {
    return call("PUT", "/workflows/" + wf + "/nodes/" + node + "/executor",
                R"({"executor":)" + executor + "}");
  }

  static inline vz::testing::TestService* service_ = nullptr;
};

TEST_F(ExecutorRoutes, ANodesChoiceIsKeptBesideItNotInItsConfiguration) {
  const std::string wf = make_workflow();
  const std::string node = add_node(wf, "worker_tagged");
  const std::string path = "/workflows/" + wf + "/nodes/" + node + "/executor";
  EXPECT_EQ(
      json(call("GET", path)),
      parse_json(
          R"({"node_id":")" + node +
          R"(","executor":null,"effective_executor":"inline","available":["inline","process"]})"));
  const Json config_before = json(call("GET", "/workflows/" + wf + "/nodes/" + node)).at("config");

  auto r = choose(wf, node, R"("process")");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r).at("executor"), "process");
  EXPECT_EQ(json(r).at("effective_executor"), "process");
  EXPECT_EQ(json(call("GET", "/workflows/" + wf + "/nodes/" + node)).at("config"), config_before);

  r = choose(wf, node, R"("cluster")");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json(r).at("detail"), "Unknown executor 'cluster'; this service has: inline, process");
  EXPECT_EQ(json(call("GET", path)).at("executor"), "process");

  EXPECT_EQ(choose(wf, "nope", R"("process")").status, 404);
  r = choose(wf, node, "null");
  EXPECT_EQ(json(r).at("executor"), nullptr);
  EXPECT_EQ(json(r).at("effective_executor"), "inline");
}

TEST_F(ExecutorRoutes, ACrashingPluginFailsItsNodeWhileTheServiceServesOn) {
  const std::string crashing = make_workflow();
  const std::string crash = add_node(crashing, "worker_crash");
  ASSERT_EQ(choose(crashing, crash, R"("process")").status, 200);
  const std::string other = make_workflow();
  add_node(other, "flow_number_source", R"({"value": 2.5})");

  auto run = std::async(std::launch::async,
                        [&] { return call("POST", "/workflows/" + crashing + "/execute"); });
  EXPECT_EQ(call("GET", "/health").status, 200);
  const TestResponse completed = call("POST", "/workflows/" + other + "/execute");
  EXPECT_EQ(completed.status, 200) << completed.body;
  const TestResponse failed = run.get();
  EXPECT_EQ(failed.status, 500) << failed.body;

  const Json status = json(call("GET", "/workflows/" + crashing + "/status"));
  const Json& node = status.at("nodes").at(crash);
  EXPECT_EQ(node.at("status"), "failed");
  const std::string message(node.at("error_message").as_string());
  EXPECT_EQ(message.rfind("Node process ended by signal 11 (SIGSEGV)", 0), 0u) << message;
  EXPECT_NE(message.find("crash node: about to fail"), std::string::npos) << message;
  EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(ExecutorRoutes, CancellingARunStopsItsWorker) {
  const std::string wf = make_workflow();
  const std::string source = add_node(wf, "flow_number_source");
  const std::string sleeper =
      add_node(wf, "worker_sleeper", R"({"seconds": 60, "cache_enabled": false})");
  ASSERT_EQ(call("POST", "/workflows/" + wf + "/connections",
                 R"({"source_node_id":")" + source + R"(","target_node_id":")" + sleeper +
                     R"(","target_input_key":"value"})")
                .status,
            201);
  ASSERT_EQ(choose(wf, sleeper, R"("process")").status, 200);
  auto run =
      std::async(std::launch::async, [&] { return call("POST", "/workflows/" + wf + "/execute"); });
  for (int i = 0; i < 500; ++i) {
    const Json s = json(call("GET", "/workflows/" + wf + "/status"));
    if (s.at("nodes").at(sleeper).at("status") == "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the worker start its sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(call("POST", "/workflows/" + wf + "/cancel").status, 200);
  const TestResponse ended = run.get();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(ended.status, 500);
  EXPECT_EQ(json(ended).at("detail"), "Workflow execution failed: Workflow execution cancelled");
  // Far within the minute the worker would have slept.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vz::api
