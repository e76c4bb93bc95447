// Cancelling workflow runs through the real application and server: the run
// ends "failed" as cancelled, nodes not started stay so, and a node at work
// on the worker pool stops when asked.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "event_reader.hpp"
#include "service_test.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz::api {
namespace {

using vz::testing::EventReader;
using vz::testing::names_of;
using vz::testing::TestResponse;
using Json = boost::json::value;

class RunControlTest : public vz::testing::ServiceTest {
 protected:
  // Polls the status until `done` holds for it (or gives up after ~10 s).
  template <class Pred>
  static Json status_when(const std::string& wf, Pred done) {
    Json status;
    for (int i = 0; i < 500; ++i) {
      status = json(call("GET", "/workflows/" + wf + "/status"));
      if (done(status)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
  }
};

TEST_F(RunControlTest, CancellingStopsTheNodeAtWorkAndStartsNoOther) {
  for (const bool parallel : {true, false}) {
    SCOPED_TRACE(parallel ? "concurrent" : "sequential");
    const std::string wf = create("/workflows/", R"({"name":"long"})", "workflow_id");
    // A quick source feeds the sum; the busy node would work for a minute
    // if it did not honour the stop request, and its dependant must never start.
    const std::string source = add_node(wf, "flow_number_source");
    const std::string busy = add_node(wf, "flow_busy", R"({"seconds":60, "cache_enabled":false})");
    const std::string sum = add_node(wf, "flow_sum");
    for (const auto& from : {source, busy})
      ASSERT_EQ(call("POST", "/workflows/" + wf + "/connections",
                     R"({"source_node_id":")" + from + R"(","target_node_id":")" + sum +
                         R"(","target_input_key":"values"})")
                    .status,
                201);
    EventReader stream(service_->port(), wf);

    auto execution = std::async(std::launch::async, [&] {
      return call("POST",
                  "/workflows/" + wf + "/execute?parallel=" + (parallel ? "true" : "false"));
    });
    const Json running = status_when(
        wf, [&](const Json& s) { return s.at("nodes").at(busy).at("status") == "running"; });
    ASSERT_EQ(running.at("status"), "running");

    auto r = call("POST", "/workflows/" + wf + "/cancel");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json(r).at("workflow_id"), Json(wf));
    EXPECT_EQ(json(r).at("message"), "Workflow execution cancelled");

    const TestResponse executed = execution.get();
    EXPECT_EQ(executed.status, 500);
    EXPECT_EQ(detail(executed), "Workflow execution failed: Workflow execution cancelled");

    // The busy node gave up (it would say "completed" a minute from now).
    const Json after = status_when(
        wf, [&](const Json& s) { return s.at("nodes").at(busy).at("status") != "running"; });
    EXPECT_EQ(after.at("status"), "failed");
    EXPECT_EQ(after.at("error_message"), "Workflow execution cancelled");
    EXPECT_EQ(after.at("nodes").at(busy).at("status"), "failed");
    EXPECT_EQ(after.at("nodes").at(busy).at("error_message"), "Workflow execution cancelled");
    EXPECT_EQ(after.at("nodes").at(sum).at("status"), "pending");

    // The stream tells the same story: the run failed with the cancellation.
    const auto events = stream.events(6);
    const auto names = names_of(events);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "workflow_started");
    auto failed = std::find(names.begin(), names.end(), "workflow_failed");
    ASSERT_NE(failed, names.end());
    EXPECT_EQ(events[static_cast<std::size_t>(failed - names.begin())].second.at("data").at(
                  "error_message"),
              "Workflow execution cancelled");
    EXPECT_EQ(std::count(names.begin(), names.end(), sum + ":running"), 0);

    // Nothing runs any more: a second cancel is refused.
    r = call("POST", "/workflows/" + wf + "/cancel");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(detail(r), "Workflow '" + wf + "' is not running");
  }
}

TEST_F(RunControlTest, CancelAnswersForMissingAndIdleWorkflows) {
  auto r = call("POST", "/workflows/workflow_0/cancel");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "Workflow 'workflow_0' not found");
  const std::string wf = create("/workflows/", R"({"name":"idle"})", "workflow_id");
  add_node(wf, "flow_number_source");
  EXPECT_EQ(call("POST", "/workflows/" + wf + "/cancel").status, 409);
  ASSERT_EQ(call("POST", "/workflows/" + wf + "/execute").status, 200);
  EXPECT_EQ(call("POST", "/workflows/" + wf + "/cancel").status, 409);
  EXPECT_EQ(json(call("GET", "/workflows/" + wf + "/status")).at("status"), "completed");
}

}  // namespace
}  // namespace vz::api
