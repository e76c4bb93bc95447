// The node caches' statistics and the explanation of a node's last cache
// lookup, through the real application and server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/schema_check.hpp"
#include "test_service.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz::api {
namespace {

using Json = boost::json::value;

// The counts checked below come from three runs of one node: value 1 misses and is stored, value 1
// again hits, value 2 misses and is stored. That makes one hit, two misses and two entries.
TEST(CacheRoutes, StatsPerWorkflowAndWhatAMissFoundChanged) {
  vz::testing::TestService service;
  const auto json = [](const vz::testing::TestResponse& r) { return parse_json(r.body); };
  auto r = service.call("POST", "/workflows/", R"({"name":"cached"})");
  const std::string wf(json(r).at("workflow_id").as_string());
  r = service.call("POST", "/workflows/" + wf + "/nodes",
                   R"({"node_type":"flow_number_source","config":{"value":1}})");
  const std::string node(json(r).at("node_id").as_string());
  const std::string explain = "/workflows/" + wf + "/nodes/" + node + "/cache/explain";
  // Before any run the node has no lookup to explain, and the answer says so in its body.
  EXPECT_EQ(json(service.call("GET", explain)).at("looked_up"), false);

  ASSERT_EQ(service.call("POST", "/workflows/" + wf + "/execute").status, 200);
  ASSERT_EQ(service.call("POST", "/workflows/" + wf + "/execute").status, 200);
  // The configuration alone changes between the second and third run, so it must be the one
  // difference the explanation names.
  ASSERT_EQ(
      service.call("PATCH", "/workflows/" + wf + "/nodes/" + node, R"({"config":{"value":2}})")
          .status,
      200);
  ASSERT_EQ(service.call("POST", "/workflows/" + wf + "/execute").status, 200);

  const Json stats = json(service.call("GET", "/cache/stats"));
  EXPECT_TRUE(stats.at("max_bytes").is_null());
  Json mine;
  // The list has an entry per workflow, so the right one is picked by id. Without a match `mine`
  // stays null and the assertion stops the test before the members are read.
  for (const auto& entry : stats.at("workflows").as_array())
    if (entry.at("workflow_id") == Json(wf)) mine = entry;
  ASSERT_TRUE(mine.is_object()) << stats;
  // The result for value 1 stays beside the one for value 2, hence two entries and no eviction.
  EXPECT_EQ(mine.at("entries"), 2);
  EXPECT_EQ(mine.at("hits"), 1);
  EXPECT_EQ(mine.at("misses"), 2);
  EXPECT_EQ(mine.at("evictions"), 0);
  EXPECT_GT(mine.at("bytes").as_int64(), 0);

  // This explains the third run's lookup. Earlier lookups exist to compare with, and the source
  // has no connections, so its inputs cannot have changed.
  const Json last = json(service.call("GET", explain));
  EXPECT_EQ(last.at("hit"), false);
  EXPECT_EQ(last.at("first_lookup"), false);
  EXPECT_EQ(last.at("changed_config"), parse_json(R"(["value"])"));
  EXPECT_EQ(last.at("changed_inputs"), parse_json("[]"));
  EXPECT_EQ(service.call("GET", "/workflows/" + wf + "/nodes/node_0/cache/explain").status, 404);

  // Both answers are what /openapi.json documents.
  const auto doc = service.app().openapi();
  // Comparing with an empty list makes a failure print the mismatches themselves.
  EXPECT_EQ(vz::testing::schema_mismatches(
                stats, vz::testing::documented_response_schema(doc, "/cache/stats", "get"), doc),
            std::vector<std::string>{});
  EXPECT_EQ(vz::testing::schema_mismatches(
                last,
                vz::testing::documented_response_schema(
                    doc, "/workflows/{workflow_id}/nodes/{node_id}/cache/explain", "get"),
                doc),
            std::vector<std::string>{});

  // A deleted workflow leaves no row behind.
  ASSERT_EQ(service.call("DELETE", "/workflows/" + wf).status, 204);
  const Json after = json(service.call("GET", "/cache/stats"));
  for (const auto& entry : after.at("workflows").as_array())
    EXPECT_NE(entry.at("workflow_id"), Json(wf));
}

}  // namespace
}  // namespace vz::api
