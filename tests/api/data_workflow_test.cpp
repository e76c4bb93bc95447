// Workflows of the built-in data node types through the real server: the
// external tool's stand-in and a CSV file each feed a bounds filter, an
// outlier detection and a plot, run concurrently and watched over the
// event stream.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "api/process_services.hpp"
#include "api/settings.hpp"
#include "event_reader.hpp"
#include "integrations/viruvi_client.hpp"
#include "service_test.hpp"
#include "standin_server.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz::api {
namespace {

using vz::testing::EventReader;
using vz::testing::Json;
using vz::testing::TestResponse;

class DataWorkflowTest : public vz::testing::ServiceTest {
 protected:
  static void SetUpTestSuite() {
    ::setenv("VUROZIVOZE_DATA_DIR", VZ_TEST_SOURCE_DIR "/tests/data/files", 1);
    tool_ = new standin::StandinServer();
    tool_->start();
    service_ = new vz::testing::TestService();
  }
  static void TearDownTestSuite() {
    on_loop([] { close_viruvi_client(); });
    delete service_;
    delete tool_;
    ::unsetenv("VUROZIVOZE_DATA_DIR");
    ::unsetenv("VIRUVI_BASE_URL");
  }
  // The shared client, built again from the environment, talks to `base_url`.
  static void point_tool_at(const std::string& base_url) {
    ::setenv("VIRUVI_BASE_URL", base_url.c_str(), 1);
    ::setenv("VIRUVI_MAX_RETRIES", "1", 1);
    on_loop([] { configure_viruvi_client(read_service_settings().viruvi); });
  }
  template <class Fn>
  static void on_loop(Fn fn) {
    service_->on_loop(std::move(fn));
  }

  // source → bounds filter → outlier detection → plot of the inliers.
  struct Chain {
    std::string source, filter, outliers, plot;
  };
  static Chain chain(const std::string& wf, const std::string& source_type,
                     const std::string& source_config, const std::string& x) {
    Chain c;
    c.source = add_node(wf, source_type, source_config);
    c.filter = add_node(wf, "bounds_filter",
                        R"({"name":"keep x2 up to 12","bounds":[{"parameter":"x2","upper":12}]})");
    c.outliers = add_node(wf, "outlier_detection", R"({"name":"outliers","method":"zscore"})");
    c.plot = add_node(wf, "interactive_plot",
                      R"({"name":"plot","plot_type":"scatter","x":")" + x + R"(","y":"x2"})");
    connect(wf, c.source, "output", c.filter, "dataset");
    connect(wf, c.filter, "output", c.outliers, "dataset");
    connect(wf, c.outliers, "inliers", c.plot, "dataset");
    return c;
  }

  static inline standin::StandinServer* tool_ = nullptr;
};

TEST_F(DataWorkflowTest, DesignPoolAndCsvChainsRunConcurrentlyAndTheirOutputsReadBack) {
  point_tool_at(tool_->base_url());
  const std::string wf = create_workflow("two sources");
  const Chain pool = chain(wf, "viruvi_data", R"({"name":"Branin run","run_id":1})", "x1");
  const Chain file = chain(wf, "file_input",
                           R"({"name":"study","file_path":"study.csv","objectives":["f"]})", "x1");

  EventReader stream(service_->port(), wf);
  const auto run = call("POST", "/workflows/" + wf + "/execute");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(json(run).at("status"), "completed") << run.body;

  // Every node was seen running and completing, and the run ended.
  const auto events = vz::testing::names_of(stream.events(2 + 2 * 8));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "workflow_started");
  EXPECT_EQ(events.back(), "workflow_completed");
  std::set<std::string> completed;
  for (const auto& e : events)
    if (e.ends_with(":completed")) completed.insert(e.substr(0, e.find(':')));
  for (const auto& id : {pool.source, pool.filter, pool.outliers, pool.plot, file.source,
                         file.filter, file.outliers, file.plot})
    EXPECT_TRUE(completed.contains(id)) << id;

  // The design pool: 200 designs, of which those with x2 above 12 are filtered out.
  const Json pool_data = output(wf, pool.source, "output");
  EXPECT_EQ(pool_data.at("data").at("n_designs"), 200);
  const Json filtered = output(wf, pool.filter, "output");
  const auto kept = filtered.at("data").at("n_designs").to_number<std::int64_t>();
  EXPECT_GT(kept, 100);
  EXPECT_LT(kept, 200);
  // The CSV chain: the planted outlier (design 2) is found.
  const Json outliers = output(wf, file.outliers, "outliers");
  bool planted = false;
  for (const auto& row : outliers.at("data").at("data").as_array())
    planted = planted || row.as_array().at(0).to_number<double>() == 2.0;
  EXPECT_TRUE(planted) << outliers;
  const Json inliers = output(wf, file.outliers, "inliers");
  EXPECT_EQ(inliers.at("data").at("n_designs").to_number<std::int64_t>() +
                outliers.at("data").at("n_designs").to_number<std::int64_t>(),
            output(wf, file.filter, "output").at("data").at("n_designs").to_number<std::int64_t>());

  // The plot of the pool's inliers: one trace with a point per inlier, kept
  // as the output and served by the node's own route.
  const auto r = call("GET", "/workflows/" + wf + "/interactive_plot/" + pool.plot + "/figure");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json figure = json(r);
  EXPECT_EQ(
      figure.at("data").at(0).at("x").as_array().size(),
      output(wf, pool.outliers, "inliers").at("data").at("n_designs").to_number<std::size_t>());
  EXPECT_TRUE(figure.at("layout").is_object());
  EXPECT_EQ(output(wf, pool.plot, "figure").at("data"), figure);
}

TEST_F(DataWorkflowTest, ToolFailuresAndBadFilesFailTheirNodeWithTheMessage) {
  const std::string wf = create_workflow("failing sources");
  const std::string missing_run =
      add_node(wf, "viruvi_data", R"({"name":"no such run","run_id":99})");
  point_tool_at(tool_->base_url());
  auto r = call("POST", "/workflows/" + wf + "/nodes/" + missing_run + "/execute");
  EXPECT_NE(r.body.find("Viruvi API error: 404"), std::string::npos) << r.body;
  const Json status = json(call("GET", "/workflows/" + wf + "/nodes/" + missing_run));
  EXPECT_EQ(status.at("status"), "failed");

  const std::string escaping =
      add_node(wf, "file_input", R"({"name":"outside","file_path":"../../CMakeLists.txt"})");
  r = call("POST", "/workflows/" + wf + "/nodes/" + escaping + "/execute");
  EXPECT_NE(r.body.find("lies outside the data directory"), std::string::npos) << r.body;

  // The run picker lists the tool's runs through the node's own route.
  const std::string picker = add_node(wf, "viruvi_data", R"({"name":"picker"})");
  r = call("GET", "/workflows/" + wf + "/viruvi_data/" + picker + "/runs");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r).at("runs").as_array().size(), 2u);
}

}  // namespace
}  // namespace vz::api
