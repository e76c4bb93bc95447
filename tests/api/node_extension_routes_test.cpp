// Routes that node types declare for their nodes, served by the real
// application and server; the probe node type comes from a test plug-in
// found by discovery.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/http_test_client.hpp"
#include "support/schema_check.hpp"
#include "test_service.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz::api {
namespace {

using vz::testing::http_request;
using vz::testing::TestResponse;
using Json = boost::json::value;

// Requests go to the routes of one flow_probe node, with a flow_sum node beside it as the node of
// the wrong type. Both live in a single workflow that the suite set-up creates, and their ids,
// taken from the creation answers, are shared by the tests. No test adds or removes a node, and
// the expected node count of 2 depends on that.
class NodeExtensionRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new vz::testing::TestService();
    // wf_ must be set before the nodes are added, since add_node builds its target from it.
    wf_ = id_of(call("POST", "/workflows/", R"({"name":"probing"})"), "workflow_id");
    probe_ = add_node("flow_probe", R"({"offset":1.5})");
    other_ = add_node("flow_sum", "{}");
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static TestResponse call(const std::string& method, const std::string& target,
                           const std::string& body = {}) {
    return service_->call(method, target, body);
  }
  // Meant for answers to a creation, hence the fixed 201. A wrong status is recorded and the body
  // is still parsed, so a missing key then throws.
  static std::string id_of(const TestResponse& r, const char* key) {
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(parse_json(r.body).at(key).as_string());
  }
  // `config` is pasted in as raw JSON and must be a complete object, "{}" when there is nothing to
  // set.
  static std::string add_node(const std::string& type, const std::string& config) {
    return id_of(call("POST", "/workflows/" + wf_ + "/nodes",
                      R"({"node_type":")" + type + R"(","config":)" + config + "}"),
                 "node_id");
  }
  // The path names flow_probe whatever the node's real type is, which is how other_ is addressed
  // through a route that doesn't belong to it.
  static std::string on(const std::string& node, const std::string& path) {
    return "/workflows/" + wf_ + "/flow_probe/" + node + "/" + path;
  }

  static inline vz::testing::TestService* service_ = nullptr;
  static inline std::string wf_, probe_, other_;
};

TEST_F(NodeExtensionRoutesTest, OperationsAnswerThroughTheirRecords) {
  auto r = call("POST", on(probe_, "shift"), R"({"values":[1,2.25]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The node's offset of 1.5 is added to each value: 1 gives 2.5 and 2.25 gives 3.75. These
  // numbers are exact in binary, so comparing for equality works.
  EXPECT_EQ(parse_json(r.body), parse_json(R"({"shifted":[2.5,3.75]})"));

  r = call("GET", on(probe_, "surroundings"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The two nodes are probe_ and other_.
  EXPECT_EQ(parse_json(r.body), parse_json(R"({"workflow_id":")" + wf_ + R"(","node_count":2})"));

  // The path exists but is declared for POST, so a GET is answered with 405 rather than 404.
  EXPECT_EQ(call("GET", on(probe_, "shift")).status, 405);
}

TEST_F(NodeExtensionRoutesTest, FailuresAnswerTheirFixedTexts) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;  // empty: not checked
  };
  // Built at run time because targets and texts contain ids the server gave out. The first rows go
  // from the outside in: unknown workflow, unknown node, then a node of another type. The last two
  // send a body that doesn't fit the record, and no body at all.
  const Case cases[] = {
      {"POST", "/workflows/nope/flow_probe/" + probe_ + "/shift", R"({"values":[]})", 404,
       "Workflow 'nope' not found"},
      {"POST", on("nope", "shift"), R"({"values":[]})", 404, "Node 'nope' not found in workflow"},
      {"POST", on(other_, "shift"), R"({"values":[]})", 400,
       "Node '" + other_ + "' is not of type 'flow_probe'"},
      {"GET", on(probe_, "absent"), "", 500, "Node does not have handler method 'absent'"},
      // Even an operation's own not-found is a failure to execute it.
      {"GET", on(probe_, "explode"), "", 500, "Failed to execute explode: nothing to see here"},
      {"POST", on(probe_, "shift"), R"({"values":"many"})", 422, ""},
      {"POST", on(probe_, "shift"), "", 422, ""},
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, c.target, c.body);
    // The message names method and target, which tells the rows of the table apart when one fails.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(parse_json(r.body).at("detail"), Json(c.detail));
    }
  }
}

TEST_F(NodeExtensionRoutesTest, RoutesAreDocumentedWithTheirDefaultsAndModels) {
  const Json parsed = parse_json(call("GET", "/openapi.json").body);
  // `doc` and the references taken from it below point into `parsed`, which has to outlive them.
  const auto& doc = parsed.as_object();
  const auto& paths = doc.at("paths").as_object();
  const auto& shift = paths.at("/workflows/{workflow_id}/flow_probe/{node_id}/shift").at("post");
  // Summary and tag here are built from the node type and the operation name; the surroundings
  // route below shows texts of its own in their place.
  EXPECT_EQ(shift.at("summary"), "flow_probe - shift");
  EXPECT_EQ(shift.at("tags"), parse_json(R"(["Node: flow_probe"])"));
  EXPECT_TRUE(shift.as_object().contains("requestBody"));
  const auto& around =
      paths.at("/workflows/{workflow_id}/flow_probe/{node_id}/surroundings").at("get");
  EXPECT_EQ(around.at("summary"), "Where the node sits");
  EXPECT_EQ(around.at("tags"), parse_json(R"(["probing"])"));

  const auto r = call("POST", on(probe_, "shift"), R"({"values":[1]})");
  // A real answer is held against the schema that the document gives for the same route, so the
  // two can't drift apart unnoticed. An empty list means that the answer fits.
  const auto& schema = vz::testing::documented_response_schema(
      doc, "/workflows/{workflow_id}/flow_probe/{node_id}/shift", "post");
  EXPECT_EQ(vz::testing::schema_mismatches(parse_json(r.body), schema, doc),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace vz::api
