// Executors through the real application and server: a node's own executor
// choice, a crashing plug-in in a worker while the service keeps serving,
// cancelling a worker, and one workflow of built-in node types giving the
// same outputs inline, in workers and as jobs of a real test cluster.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "api/service_test.hpp"
#include "executors/child_process.hpp"
#include "executors/slurm_cluster.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz::api {
namespace {

namespace fs = std::filesystem;
using Json = boost::json::value;
using vz::testing::TestResponse;

// `v` without timestamps, timings and node ids, which differ between any
// two runs.
Json without_times(const Json& v) {
  // Rebuilds the value from the inside out: objects lose the listed keys at every depth, arrays
  // are mapped element by element, and anything else comes back unchanged. For example
  // {"node_id":"a","fit":{"fit_seconds":0.2,"r2":0.9}} becomes {"fit":{"r2":0.9}}. A dropped key
  // takes its whole subtree with it.
  if (v.is_object()) {
    boost::json::object out;
    for (const auto& [key, value] : v.as_object()) {
      const std::string_view k = key;
      if (k == "node_id" || k.starts_with("created") || k.starts_with("updated") ||
          k.ends_with("seconds") || k.ends_with("_time"))
        continue;
      // Copying the kept members keeps their order, which matters because the results are compared
      // as serialized text; a plain erase on a Boost.JSON object may move the last member into the
      // gap.
      out[key] = without_times(value);
    }
    return out;
  }
  if (v.is_array()) {
    boost::json::array out;
    for (const Json& e : v.as_array()) out.push_back(without_times(e));
    return out;
  }
  return v;
}

// One service, started once with the plug-in node types, serves every test of the suite. State
// therefore carries over from test to test, and each test creates its own workflows instead of
// relying on an empty service.
class ExecutorRoutes : public vz::testing::ServiceTest {
 protected:
  static void SetUpTestSuite() {
    const std::string roots = std::string(std::getenv("VZ_BUILD_DIR")) + "/tests/plugin_roots";
    ServiceSettings settings;
    // A colon separates the two plug-in roots: the flow types supply the number source, the worker
    // types the tagged, crashing and sleeping nodes.
    settings.nodes_dir = roots + "/flow:" + roots + "/workers";
    // The process id keeps two test programs running at once out of each other's directory.
    // Teardown builds the same path again, so the two expressions must stay alike.
    settings.executors.work_dir =
        fs::temp_directory_path() / ("vz_routes_" + std::to_string(::getpid()));
    // Every executor computes its outputs: none reads what another one kept.
    settings.executors.stored_outputs_mb = 0;
    // Set before the service starts: workers started ahead of their jobs
    // take the service's environment as it was then.
    ::setenv("VUROZIVOZE_DATA_DIR", VZ_TEST_SOURCE_DIR "/tests/data/files", 1);
    service_ = new vz::testing::TestService(settings);
  }
  static void TearDownTestSuite() {
    // This function hides the base class's one of the same name, so GoogleTest won't call that by
    // itself. It goes first, ahead of removing the directory the executors were given to work in.
    ServiceTest::TearDownTestSuite();
    ::unsetenv("VUROZIVOZE_DATA_DIR");
    fs::remove_all(fs::temp_directory_path() / ("vz_routes_" + std::to_string(::getpid())));
  }

  // `executor` is raw JSON text, not a bare name, so that a test can also send null. A name must
  // bring its own quotes: R"("process")" gives {"executor":"process"}, while "null" gives
  // {"executor":null}.
  static TestResponse choose(const std::string& wf, const std::string& node,
                             const std::string& executor) {
    return call("PUT", "/workflows/" + wf + "/nodes/" + node + "/executor",
                R"({"executor":)" + executor + "}");
  }
};

TEST_F(ExecutorRoutes, ANodesChoiceIsKeptBesideItNotInItsConfiguration) {
  const std::string wf = create_workflow("w");
  const std::string node = add_node(wf, "worker_tagged");
  const std::string path = "/workflows/" + wf + "/nodes/" + node + "/executor";
  // Cluster jobs are offered where Slurm's client is installed.
  const bool slurm = executors::program_on_path("sbatch");
  // Both sides are parsed, so the order of the object's members doesn't matter, but the order of
  // the names in "available" does. With no choice made, "executor" is null while
  // "effective_executor" still names what would run the node.
  EXPECT_EQ(
      json(call("GET", path)),
      parse_json(
          R"({"node_id":")" + node +
          R"(","executor":null,"effective_executor":"inline","available":["inline","process")" +
          (slurm ? R"(,"slurm")" : "") + R"(],"job":null})"));
  const Json config_before = json(call("GET", "/workflows/" + wf + "/nodes/" + node)).at("config");

  auto r = choose(wf, node, R"("process")");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r).at("executor"), "process");
  EXPECT_EQ(json(r).at("effective_executor"), "process");
  EXPECT_EQ(json(call("GET", "/workflows/" + wf + "/nodes/" + node)).at("config"), config_before);

  // A refused name must leave the earlier choice standing, which the GET after it checks.
  r = choose(wf, node, R"("cluster")");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json(r).at("detail"),
            Json(std::string("Unknown executor 'cluster'; this service has: inline, process") +
                 (slurm ? ", slurm" : "")));
  EXPECT_EQ(json(call("GET", path)).at("executor"), "process");

  EXPECT_EQ(choose(wf, "nope", R"("process")").status, 404);
  // Null takes the node's own choice back, and the effective executor falls back to inline.
  r = choose(wf, node, "null");
  EXPECT_EQ(json(r).at("executor"), nullptr);
  EXPECT_EQ(json(r).at("effective_executor"), "inline");
}

TEST_F(ExecutorRoutes, ACrashingPluginFailsItsNodeWhileTheServiceServesOn) {
  const std::string crashing = create_workflow("w");
  const std::string crash = add_node(crashing, "worker_crash");
  ASSERT_EQ(choose(crashing, crash, R"("process")").status, 200);
  const std::string other = create_workflow("w");
  add_node(other, "flow_number_source", R"({"value": 2.5})");

  // The execute request answers only when the run has ended, so it gets a thread of its own while
  // this one keeps asking the service for other things.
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
  // Searching backwards from position 0 can match only at the start, so this tests a prefix: the
  // signal comes first, and the worker's last error output may follow it.
  EXPECT_EQ(message.rfind("Node process ended by signal 11 (SIGSEGV)", 0), 0u) << message;
  EXPECT_NE(message.find("crash node: about to fail"), std::string::npos) << message;
  // The earlier health check may have been answered before the crash; this one surely comes after
  // it, since the failed run's answer is already in.
  EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(ExecutorRoutes, CancellingARunStopsItsWorker) {
  const std::string wf = create_workflow("w");
  const std::string source = add_node(wf, "flow_number_source");
  const std::string sleeper =
      add_node(wf, "worker_sleeper", R"({"seconds": 60, "cache_enabled": false})");
  ASSERT_EQ(post_connection(wf, source, "", sleeper, "value").status, 201);
  ASSERT_EQ(choose(wf, sleeper, R"("process")").status, 200);
  auto run =
      std::async(std::launch::async, [&] { return call("POST", "/workflows/" + wf + "/execute"); });
  // Cancelling too early would only stop a run whose worker hasn't begun. The wait is bounded: 500
  // rounds of 10 ms, about 5 seconds plus the time of the requests.
  for (int i = 0; i < 500; ++i) {
    const Json s = json(call("GET", "/workflows/" + wf + "/status"));
    if (s.at("nodes").at(sleeper).at("status") == "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the worker start its sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The clock starts before the cancel request is sent, so the measured time covers both that
  // request and the wait for the execute request to answer.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(call("POST", "/workflows/" + wf + "/cancel").status, 200);
  const TestResponse ended = run.get();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(ended.status, 500);
  EXPECT_EQ(json(ended).at("detail"), "Workflow execution failed: Workflow execution cancelled");
  // Far within the minute the worker would have slept.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A CSV file, a bounds filter, an outlier detection, a surrogate trained on
// the inliers with a sensitivity analysis over it, and a plot of the inliers
// give the same outputs with every node inline and with every node in a
// worker. Answers are compared as text, numbers in their shortest round-trip
// form, so equal text is equal bits; timestamps and timings aside.
TEST_F(ExecutorRoutes, AWorkflowGivesTheSameOutputsInlineInWorkersAndAsClusterJobs) {
  // No node cached, so that neither workflow reuses the other's outputs.
  const auto run_chain = [](const std::string& executor) {
    const std::string wf = create_workflow("w");
    const std::string file = add_node(
        wf, "file_input",
        R"({"name":"study","file_path":"study.csv","objectives":["f"],"cache_enabled":false})");
    const std::string filter =
        add_node(wf, "bounds_filter",
                 R"({"name":"x2 to 12","bounds":[{"parameter":"x2","upper":12}],)"
                 R"("cache_enabled":false})");
    const std::string outliers = add_node(
        wf, "outlier_detection", R"({"name":"outliers","method":"zscore","cache_enabled":false})");
    const std::string surrogate =
        add_node(wf, "smt_surrogate",
                 R"({"name":"s","evaluation_param_ids":[3],"n_starts":2,"cache_enabled":false})");
    const std::string sensitivity =
        add_node(wf, "sensitivity_analysis",
                 R"({"name":"indices","n_samples":256,"n_bootstrap":20,"cache_enabled":false})");
    const std::string plot = add_node(
        wf, "interactive_plot",
        R"({"name":"plot","plot_type":"scatter","x":"x1","y":"x2","cache_enabled":false})");
    // The graph is a chain that forks at the outlier detection: its inliers feed both the
    // surrogate and the plot, and the sensitivity analysis hangs on the surrogate.
    connect(wf, file, "output", filter, "dataset");
    connect(wf, filter, "output", outliers, "dataset");
    connect(wf, outliers, "inliers", surrogate, "dataset");
    connect(wf, surrogate, "output", sensitivity, "surrogate");
    connect(wf, outliers, "inliers", plot, "dataset");
    const std::vector<std::string> nodes = {file, filter, outliers, surrogate, sensitivity, plot};
    // Every choice is made before the run starts, and the effective name is read back, so that a
    // node quietly falling back to another executor can't pass as a match.
    for (const std::string& node : nodes) {
      EXPECT_EQ(choose(wf, node, "\"" + executor + "\"").status, 200);
      EXPECT_EQ(json(call("GET", "/workflows/" + wf + "/nodes/" + node + "/executor"))
                    .at("effective_executor"),
                Json(executor));
    }

    const TestResponse run = call("POST", "/workflows/" + wf + "/execute");
    EXPECT_EQ(run.status, 200) << run.body;
    // Under slurm every node really ran as a job of its own.
    for (const std::string& node : nodes) {
      const Json job =
          json(call("GET", "/workflows/" + wf + "/nodes/" + node + "/executor")).at("job");
      if (executor == "slurm") {
        EXPECT_EQ(job.at("state"), "COMPLETED") << node;
      } else {
        EXPECT_TRUE(job.is_null()) << node;
      }
    }
    // Answers are filed under a role and not a node id, because each run creates new nodes and
    // only the role is the same across runs.
    std::map<std::string, std::string> out;
    const auto answer = [&](const std::string& role, const std::string& method,
                            const std::string& path, const std::string& body = {}) {
      const TestResponse r = call(method, "/workflows/" + wf + path, body);
      EXPECT_EQ(r.status, 200) << path << ": " << r.body;
      out[role] = boost::json::serialize(without_times(json(r)));
    };
    const auto output = [&](const std::string& role, const std::string& node,
                            const std::string& key) {
      // The output key is part of the role, which keeps the two outputs of one node apart as
      // "outliers.inliers" and "outliers.outliers".
      answer(role + "." + key, "GET", "/nodes/" + node + "/outputs?output_key=" + key);
    };
    output("file", file, "output");
    output("filter", filter, "output");
    output("outliers", outliers, "inliers");
    output("outliers", outliers, "outliers");
    output("surrogate", surrogate, "output");
    output("sensitivity", sensitivity, "output");
    output("sensitivity", sensitivity, "figure");
    output("plot", plot, "figure");
    answer("predict", "POST", "/smt_surrogate/" + surrogate + "/predict",
           R"({"points":[{"x1":0.3,"x2":5.5},{"x1":-2.2,"x2":11.1}]})");
    answer("info", "GET", "/smt_surrogate/" + surrogate + "/info");
    return out;
  };
  const auto inline_answers = run_chain("inline");
  for (const auto& [role, want] : inline_answers) {
    // Only node outputs have a dot in their role; "predict" and "info" don't and aren't asked for
    // this member. Without the check, two runs that both gave no data would compare as equal.
    if (role.find('.') != std::string::npos) {
      EXPECT_NE(want.find("\"has_data\":true"), want.npos) << role << ": " << want;
    }
  }
  const auto same_as_inline = [&](const std::string& executor) {
    SCOPED_TRACE(executor);
    const auto answers = run_chain(executor);
    // A failed assertion leaves only this lambda, not the test. With equal sizes checked first, an
    // extra answer can't go unnoticed in the loop, which looks up just the inline roles.
    ASSERT_EQ(answers.size(), inline_answers.size());
    for (const auto& [role, want] : inline_answers) EXPECT_EQ(answers.at(role), want) << role;
  };
  same_as_inline("process");
  std::string why_not;
  // The cluster is asked for only after the worker comparison, so that part is still checked on a
  // machine without one. The skip then ends the test, with the reason filled in by the call.
  if (!vz::testing::SlurmTestCluster::get(why_not)) GTEST_SKIP() << "no cluster jobs: " << why_not;
  same_as_inline("slurm");
}

}  // namespace
}  // namespace vz::api
