// The node registry routes through the real application and server, over the
// workflow test node types found by discovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "support/http_test_client.hpp"
#include "support/schema_check.hpp"
#include "test_service.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz::api {
namespace {

using vz::testing::http_request;
using vz::testing::TestResponse;
using Json = boost::json::value;

// Queries one service, shared by the suite, with GET requests alone, so the tests don't depend on
// their order. Successful answers go through json, which checks the status, and listings then
// through grouped, which reduces them to one line of text for each group. Refusals and redirects
// use get directly, because there the status itself is under test.
class NodeRegistryRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new vz::testing::TestService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static TestResponse get(const std::string& target) {
    return http_request(service_->port(), "GET", target);
  }
  // A status other than 200 is recorded with the target and the body, after which the body is
  // parsed all the same.
  static Json json(const std::string& target) {
    const auto r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return parse_json(r.body);
  }
  // The test node types; the built-in ones are listed too, and left out here.
  static bool is_test_type(const Json& node_type) {
    // Filtering by prefix keeps the expected lists valid when built-in node types are added or
    // removed.
    return std::string_view(node_type.as_string()).starts_with("flow_");
  }
  // "group: type type ..." for each group of a grouped answer holding test
  // node types, in its order.
  static std::vector<std::string> grouped(const std::string& target) {
    std::vector<std::string> out;
    const Json answer = json(target);
    for (const auto& [group, infos] : answer.at("groups").as_object()) {
      std::string line = std::string(group) + ":";
      for (const auto& info : infos.as_array()) {
        // Each entry repeats its group, which must agree with the key it is listed under.
        EXPECT_EQ(info.at("group"), Json(group));
        if (is_test_type(info.at("node_type")))
          line += " " + std::string(info.at("node_type").as_string());
      }
      // A line still ending in ':' received no test type, so groups holding just built-in types
      // drop out of the result.
      if (line.back() != ':') out.push_back(line);
    }
    return out;
  }

  static inline vz::testing::TestService* service_ = nullptr;
};

TEST_F(NodeRegistryRoutesTest, ListingsGroupSearchAndFilter) {
  // The groups and their members in registration order, from the registry.
  const Json by_group = json("/noderegistry/groups/list");
  std::vector<std::string> group_names;
  // Boost.JSON keeps object members in the order they were parsed, so comparing with a list checks
  // the order of the groups too.
  for (const auto& [group, types] : by_group.as_object()) group_names.push_back(group);
  EXPECT_EQ(group_names, (std::vector<std::string>{"Input", "Filtering", "Processing", "Surrogate",
                                                   "Output", "Analysis"}));
  // Builds the line for one group in the same form as grouped, so the two routes can be compared
  // as text. A group without test types gives just its name and the colon.
  const auto members = [&](const char* group) {
    std::string line = std::string(group) + ":";
    for (const auto& t : by_group.at(group).as_array())
      if (is_test_type(t)) line += " " + std::string(t.as_string());
    return line;
  };
  // Each type is preceded by one space, so the spaces count the types: "Processing: flow_fail
  // flow_sum" has 2.
  const auto count = [](const std::string& line) {
    return std::count(line.begin(), line.end(), ' ');
  };
  EXPECT_EQ(count(members("Input")), 2);
  EXPECT_EQ(count(members("Processing")), 3);

  const auto all = grouped("/noderegistry");
  // The set below would hide a repeated line, so the number of lines is checked first. As a set it
  // leaves the order of the groups open, while the types within a line must still be in order.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()),
            (std::set<std::string>{members("Input"), members("Processing"), members("Analysis")}));
  EXPECT_EQ(grouped("/noderegistry?group=Input"), std::vector<std::string>{members("Input")});
  // An empty query must filter nothing, which leaves the group filter alone to decide.
  EXPECT_EQ(grouped("/noderegistry?query=&group=Input"),
            std::vector<std::string>{members("Input")});
  EXPECT_EQ(grouped("/noderegistry?query=sum"), std::vector<std::string>{"Processing: flow_sum"});
  // One matching tag is enough: "none" matches no test type, as the check after this one shows,
  // yet giving it beside "test" removes nothing.
  EXPECT_EQ(grouped("/noderegistry?tags=none&tags=test&group=Input"),
            std::vector<std::string>{members("Input")});
  EXPECT_TRUE(grouped("/noderegistry?tags=none").empty());

  // Input types match by case-insensitive substring of their type names.
  EXPECT_EQ(grouped("/noderegistry/filter/by-input-type?input_type=LIST"),
            std::vector<std::string>{"Processing: flow_sum"});
  // flow_sum matches because its input type is list[float], which contains both "float" and,
  // ignoring case, "LIST" from the check above.
  EXPECT_EQ(grouped("/noderegistry/filter/by-input-type?input_type=float"),
            (std::vector<std::string>{"Processing: flow_fail flow_sum"}));
}

TEST_F(NodeRegistryRoutesTest, OneNodeTypeAndItsSchema) {
  const Json info = json("/noderegistry/flow_sum");
  EXPECT_EQ(info.at("name"), "Sum");
  EXPECT_EQ(info.at("input_schema"), parse_json(R"({"values":"list[float]"})"));
  const Json schema = json("/noderegistry/flow_busy/schema");
  EXPECT_EQ(schema.at("title"), "BusyConfig");
  EXPECT_TRUE(schema.at("properties").as_object().contains("seconds"));
  // Member order is kept, so this checks that "name" comes first among the properties.
  EXPECT_EQ(schema.at("properties").as_object().begin()->key(), "name");
}

TEST_F(NodeRegistryRoutesTest, Refusals) {
  struct Case {
    std::string target;
    int status;
    std::string detail;  // empty: not checked
  };
  // "groups" without "/list" is taken as the name of a node type, hence the 404 that quotes it.
  // Group names are matched by case, so "input" is refused where "Input" works; the last row
  // leaves out the required input_type.
  const Case cases[] = {
      {"/noderegistry/groups", 404, "Node type 'groups' not found in registry"},
      {"/noderegistry/nope/schema", 404, "Node type 'nope' not found in registry"},
      {"/noderegistry?group=input", 422, ""},
      {"/noderegistry/filter/by-input-type", 422, ""},
  };
  for (const auto& c : cases) {
    const auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(parse_json(r.body).at("detail"), Json(c.detail));
    }
  }
  const auto r = get("/noderegistry/");
  // The test client hands back the redirect itself, so status and location can be checked.
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/noderegistry");
}

TEST_F(NodeRegistryRoutesTest, AnswersFitTheirDocumentedSchemas) {
  const Json parsed = parse_json(get("/openapi.json").body);
  const auto& openapi = parsed.as_object();
  // Each pair joins a path as the document spells it, placeholders included, with a real target
  // that this path serves.
  for (const auto& [path, target] :
       {std::pair{"/noderegistry", "/noderegistry"},
        std::pair{"/noderegistry/{node_type}", "/noderegistry/flow_table"},
        std::pair{"/noderegistry/groups/list", "/noderegistry/groups/list"},
        std::pair{"/noderegistry/filter/by-input-type",
                  "/noderegistry/filter/by-input-type?input_type=list"}}) {
    const auto& schema = vz::testing::documented_response_schema(openapi, path, "get");
    // json also checks for status 200, so an error answer is reported as such and not merely as a
    // schema mismatch.
    EXPECT_EQ(vz::testing::schema_mismatches(json(target), schema, openapi),
              std::vector<std::string>{})
        << path;
  }
}

}  // namespace
}  // namespace vz::api
