// The workflow routes through the real application and server, with node
// types loaded from test plug-ins by real discovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "event_reader.hpp"
#include "service_test.hpp"
#include "support/http_test_client.hpp"
#include "support/schema_check.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/json_writer.hpp"

namespace vz::api {
namespace {

using vz::testing::EventReader;
using vz::testing::http_request;
using vz::testing::names_of;
using vz::testing::RawConnection;
using vz::testing::TestResponse;
using Json = boost::json::value;

// Tests build their workflows through the routes, then compare answers, event streams and later
// reads. Several of them share the diamond, the smallest graph with both a fork and a join, which
// makes execution order and cache use visible.
class WorkflowRoutesTest : public vz::testing::ServiceTest {
 protected:
  // A → B, A → C, B → D, C → D; B, C and D add what reaches their list input.
  struct Diamond {
    // Ids as the server gave them: the workflow first, then the four nodes in the order they were
    // added.
    std::string wf, a, b, c, d;
  };
  // Builds the workflow but does not run it, so a test that needs outputs must execute it first.
  // With 2.5 at the source, b and c each give 2.5 and d gives 5.0.
  static Diamond diamond() {
    Diamond g;
    g.wf = create_workflow("diamond");
    g.a = add_node(g.wf, "flow_number_source", R"({"value": 2.5})");
    g.b = add_node(g.wf, "flow_sum");
    g.c = add_node(g.wf, "flow_sum");
    g.d = add_node(g.wf, "flow_sum");
    // Both connections into d go to the same list input, "values", which is what lets d have two
    // sources.
    for (const auto& [from, to] :
         {std::pair{g.a, g.b}, std::pair{g.a, g.c}, std::pair{g.b, g.d}, std::pair{g.c, g.d}})
      connect(g.wf, from, "", to, "values");
    return g;
  }
};

TEST_F(WorkflowRoutesTest, DiamondRunsInBothModesWatchedLiveAndIsCachedTheSecondTime) {
  const Diamond g = diamond();
  // Subscribed before the first run, so that its events cannot be missed. The ": connected" line
  // is a comment in the event-stream format, not an event, and finding it shows that the stream is
  // open before anything executes.
  EventReader stream(service_->port(), g.wf);
  EXPECT_NE(stream.pending.find(": connected\n\n"), std::string::npos);

  // One after another: the order is the execution order, exactly.
  auto r = call("POST", "/workflows/" + g.wf + "/execute?parallel=false");
  ASSERT_EQ(r.status, 200) << r.body;
  auto summary = json(r);
  EXPECT_EQ(summary.at("status"), "completed");
  EXPECT_EQ(summary.at("node_count"), 4);
  EXPECT_FALSE(summary.as_object().contains("connection_count"));
  EXPECT_EQ(summary.at("nodes").at(g.d).at("status"), "completed");
  // Ten events make one run of four nodes: a start, running and completed for each node, and an
  // end. Reading exactly ten leaves the stream at the start of the next run.
  EXPECT_EQ(names_of(stream.events(10)),
            (std::vector<std::string>{"workflow_started", g.a + ":running", g.a + ":completed",
                                      g.b + ":running", g.b + ":completed", g.c + ":running",
                                      g.c + ":completed", g.d + ":running", g.d + ":completed",
                                      "workflow_completed"}));
  r = call("GET", "/workflows/" + g.wf + "/nodes/" + g.d + "/outputs?output_key=output");
  ASSERT_EQ(r.status, 200) << r.body;
  // 2.5 arrives over b and again over c, so d adds up to 5.0.
  EXPECT_EQ(json(r).at("data"), 5.0);

  // Concurrently: every node still runs after its sources, and this time
  // each is served from its cache.
  r = call("POST", "/workflows/" + g.wf + "/execute");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& id : {g.a, g.b, g.c, g.d})
    EXPECT_EQ(json(r).at("nodes").at(id).at("status"), "cached") << id;
  // The same stream goes on, so these ten belong to the second run.
  const auto events = names_of(stream.events(10));
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events.front(), "workflow_started");
  EXPECT_EQ(events.back(), "workflow_completed");
  // An event that is not in the list gets position 10, one past the last, so a missing "cached"
  // event on the left of a comparison below makes it fail.
  auto position = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  // Only the four connections are compared. Nothing orders b against c when nodes run
  // concurrently, so an exact list as in the first run could fail by chance.
  for (const auto& [before, after] :
       {std::pair{g.a, g.b}, std::pair{g.a, g.c}, std::pair{g.b, g.d}, std::pair{g.c, g.d}})
    EXPECT_LT(position(before + ":cached"), position(after + ":running")) << before << after;
  // A node served from its cache still announces "running" first.
  for (const auto& id : {g.a, g.b, g.c, g.d})
    EXPECT_LT(position(id + ":running"), position(id + ":cached")) << id;
}

TEST_F(WorkflowRoutesTest, NodeOutputsAreWrittenInTheirServedForms) {
  const std::string wf = create_workflow("forms");
  // The setting is part of the node's configuration, not of the request, so the plain read below
  // is enough to start the node.
  const std::string t = add_node(wf, "flow_table", R"({"auto_execute": true})");
  // Never run: read with auto_execute runs it first.
  auto r = call("GET", "/workflows/" + wf + "/nodes/" + t + "/outputs");
  ASSERT_EQ(r.status, 200) << r.body;
  // A value of its own, not a reference into the parsed answer, because dataset below refers into
  // it and must outlive this statement.
  const auto outputs = json(r).at("outputs");
  const auto& dataset = outputs.at("output").at("data");
  EXPECT_EQ(dataset.at("type"), "DataSet");
  // The missing value in the second row is served as null, as JSON has no other number for it. The
  // expected numbers are written with a decimal point because Boost.JSON does not count 1 and 1.0
  // as equal.
  EXPECT_EQ(dataset.at("data"), parse_json("[[1.0,0.5],[2.0,null]]"));
  EXPECT_EQ(outputs.at("array").at("data"), parse_json("[[3.0],[4.0]]"));
  EXPECT_EQ(outputs.at("label").at("data"), "two rows");
  // Empty metadata is an empty object, not null.
  EXPECT_EQ(outputs.at("label").at("metadata"), boost::json::object{});

  // The node exists and has outputs, so the 404 here is about the key alone, and its text says so.
  r = call("GET", "/workflows/" + wf + "/nodes/" + t + "/outputs?output_key=nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "Output key 'nope' not found in node outputs");
  r = call("GET", "/workflows/" + wf + "/nodes/" + t + "/cache");
  // Two reads have come before this, yet there is one entry: the second read did not add another.
  EXPECT_EQ(json(r).at("cache_size"), 1);
  EXPECT_EQ(json(r).at("cache_keys").as_array().size(), 1u);

  // Without auto_execute a node that never ran has nothing to show.
  const std::string s = add_node(wf, "flow_number_source");
  // Says 404 like an unknown node would, so the text is what tells the two apart and names the way
  // out.
  r = call("GET", "/workflows/" + wf + "/nodes/" + s + "/outputs");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r),
            "Node '" + s + "' has no outputs. Execute the node first or enable auto_execute.");
}

// Windows of dataset outputs: design ids of the rows answered, where the
// window lies, and the refusals of bad window values.
TEST_F(WorkflowRoutesTest, DatasetOutputsAnswerTheWindowAskedFor) {
  const std::string wf = create_workflow("windows");
  // Five rows, ids 1..5, every column rising with the row.
  const std::string big = add_node(wf, "flow_table", R"({"rows": 5, "columns": 2})");
  const std::string small = add_node(wf, "flow_table");
  ASSERT_EQ(call("POST", "/workflows/" + wf + "/execute").status, 200);
  const std::string base = "/workflows/" + wf + "/nodes/";
  // The design id is the first cell of a row. to_number takes integers and doubles alike, so the
  // helper does not depend on how the id is written.
  const auto ids_of = [](const Json& data) {
    std::vector<double> ids;
    for (const auto& row : data.at("data").as_array()) ids.push_back(row.at(0).to_number<double>());
    return ids;
  };

  // The query is added to the request as it stands; ids are the rows expected, in order; window is
  // the expected member as JSON text.
  struct Case {
    std::string query;
    std::vector<double> ids;
    std::string window;
  };
  // Sorting comes before the window is cut: design_id descending is 5, 4, 3, 2, 1, and offset 4
  // leaves just 1. Without a limit the window reports 100. An offset past the end gives no rows
  // and still status 200. A direction without a sort column is reported back but leaves the rows
  // in their own order.
  const Case cases[] = {
      {"offset=1&limit=2",
       {2, 3},
       R"({"offset":1,"limit":2,"total_rows":5,"sort":null,"direction":"asc"})"},
      {"limit=3",
       {1, 2, 3},
       R"({"offset":0,"limit":3,"total_rows":5,"sort":null,"direction":"asc"})"},
      {"sort=x0&direction=desc&limit=2",
       {5, 4},
       R"({"offset":0,"limit":2,"total_rows":5,"sort":"x0","direction":"desc"})"},
      {"sort=x1&offset=3",
       {4, 5},
       R"({"offset":3,"limit":100,"total_rows":5,"sort":"x1","direction":"asc"})"},
      {"sort=design_id&direction=desc&offset=4&limit=9",
       {1},
       R"({"offset":4,"limit":9,"total_rows":5,"sort":"design_id","direction":"desc"})"},
      {"offset=9", {}, R"({"offset":9,"limit":100,"total_rows":5,"sort":null,"direction":"asc"})"},
      {"direction=desc",
       {1, 2, 3, 4, 5},
       R"({"offset":0,"limit":100,"total_rows":5,"sort":null,"direction":"desc"})"},
  };
  for (const Case& c : cases) {
    const auto r = call("GET", base + big + "/outputs?output_key=output&" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    const Json answer = json(r);
    EXPECT_EQ(ids_of(answer.at("data")), c.ids) << c.query;
    // n_designs counts the rows answered, while total_rows in the window stays 5 whatever part is
    // asked for.
    EXPECT_EQ(answer.at("data").at("n_designs"), c.ids.size()) << c.query;
    // Compared as parsed values, so spacing and member order do not matter here.
    EXPECT_EQ(answer.at("window"), parse_json(c.window)) << c.query;
  }

  // Missing values come last in either direction; outputs that are not
  // datasets come whole, without a window.
  for (const std::string direction : {"asc", "desc"}) {
    // The two rows hold 0.5 and a missing value in x. Ascending or descending, 0.5 comes first, so
    // both directions expect the same rows. No output_key is given, so the sort is asked of all
    // outputs at once, including those that have no columns.
    const auto r = call("GET", base + small + "/outputs?sort=x&direction=" + direction);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json outputs = json(r).at("outputs");
    EXPECT_EQ(outputs.at("output").at("data").at("data"), parse_json("[[1.0,0.5],[2.0,null]]"));
    // The member is there and null: at would throw if it were absent.
    EXPECT_EQ(outputs.at("array").at("window"), nullptr);
    EXPECT_EQ(outputs.at("array").at("data"), parse_json("[[3.0],[4.0]]"));
  }

  // text is a part to look for in the body, not the whole answer.
  struct Refusal {
    std::string query;
    int status;
    std::string text;
  };
  // A column the dataset lacks is answered with 400 and the list of columns it has; a value of the
  // wrong form or range is answered with 422.
  const Refusal refusals[] = {
      {"sort=nope", 400,
       "Unknown sort column 'nope' of dataset 'large'; its columns are: design_id, x0, x1"},
      {"offset=-1", 422, "Input should be greater than or equal to 0"},
      {"limit=-5", 422, "Input should be greater than or equal to 0"},
      {"direction=up", 422, "Input should be 'asc' or 'desc'"},
      {"offset=two", 422, "Input should be a valid integer"},
  };
  for (const Refusal& c : refusals) {
    const auto r = call("GET", base + big + "/outputs?output_key=output&" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << r.body;
    // Searches the raw body because the refusals differ in shape: a 422 can carry a list of
    // problems under "detail" where others carry one text.
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.query << r.body;
  }
}

// Without window values the answers are those of before: no window member,
// every row.
TEST_F(WorkflowRoutesTest, OutputsWithoutAWindowAreWhole) {
  const std::string wf = create_workflow("whole");
  const std::string big = add_node(wf, "flow_table", R"({"rows": 5, "columns": 2})");
  ASSERT_EQ(call("POST", "/workflows/" + wf + "/execute").status, 200);
  const std::string outputs = "/workflows/" + wf + "/nodes/" + big + "/outputs";
  // Collects the member names in the order of the answer, so the comparisons below fail on a
  // changed order as well as on an added or missing member.
  const auto keys_of = [](const Json& object) {
    std::vector<std::string> keys;
    for (const auto& member : object.as_object()) keys.emplace_back(member.key());
    return keys;
  };
  const auto single = call("GET", outputs + "?output_key=output");
  ASSERT_EQ(single.status, 200);
  // No "window" among the members, not even as null.
  EXPECT_EQ(keys_of(json(single)), (std::vector<std::string>{"node_id", "output_key", "created_at",
                                                             "has_data", "data", "metadata"}));
  EXPECT_EQ(json(single).at("data").at("n_designs"), 5);
  const auto all = call("GET", outputs);
  // In the answer for all outputs the entries leave out node_id and output_key, which the single
  // form has.
  EXPECT_EQ(keys_of(json(all).at("outputs").at("output")),
            (std::vector<std::string>{"created_at", "has_data", "data", "metadata"}));
  // The whole dataset as a window holds the same rows.
  const auto window = call("GET", outputs + "?output_key=output&limit=5");
  // A limit of 5 on five rows cuts nothing off, so the windowed data must equal the plain data in
  // full.
  EXPECT_EQ(json(window).at("data"), json(single).at("data"));
}

TEST_F(WorkflowRoutesTest, NodesAreNamedConfiguredAndListedByType) {
  const std::string wf = create_workflow("nodes");
  const std::string s = add_node(wf, "flow_number_source");
  auto r = call("GET", "/workflows/" + wf + "/nodes/" + s);
  // With no name given, the node is named after its type, followed by its id.
  EXPECT_EQ(json(r).at("name"), Json("Number Source " + s));
  // The whole configuration is served, with the settings that were not given filled in: no
  // description, caching on, auto_execute off and the value 0.0.
  EXPECT_EQ(
      json(r).at("config"),
      parse_json(R"({"name":"Number Source )" + s +
                 R"(","description":null,"cache_enabled":true,"auto_execute":false,"value":0.0})"));

  r = call("PATCH", "/workflows/" + wf + "/nodes/" + s, R"({"config":{"value":4}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Sent as the integer 4 and served as 4.0: the configuration turns it into the field's own type.
  EXPECT_EQ(json(r).at("config").at("value"), 4.0);
  r = call("PATCH", "/workflows/" + wf + "/nodes/" + s, R"({"config":{"value":"many"}})");
  EXPECT_EQ(r.status, 400);
  // Only the beginning is fixed; what follows is the detail of the refused value.
  EXPECT_TRUE(detail(r).starts_with("Failed to update node config: ")) << detail(r);
  // Read again from the server to show that the refused change left the earlier value in place.
  EXPECT_EQ(json(call("GET", "/workflows/" + wf + "/nodes/" + s)).at("config").at("value"), 4.0);

  add_node(wf, "flow_sum");
  // The workflow holds one node of each type, so the filter must leave one, while the unfiltered
  // list below has both.
  r = call("GET", "/workflows/" + wf + "/nodes?node_type=flow_sum");
  ASSERT_EQ(json(r).as_array().size(), 1u);
  EXPECT_EQ(json(r).at(0).at("node_type"), "flow_sum");
  EXPECT_EQ(json(call("GET", "/workflows/" + wf + "/nodes")).as_array().size(), 2u);

  r = call("POST", "/workflows/" + wf + "/nodes", R"({"node_type":"nope","config":{}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "Failed to add node: Unknown node type: nope");
}

// Three workflows play a part: one with a cycle, one whose node fails by itself, and one that does
// not exist. Their paths are built first and then used by the table of requests.
TEST_F(WorkflowRoutesTest, FailurePathsAnswerWithTheirStatusAndText) {
  const std::string wf = create_workflow("failures");
  const std::string x = add_node(wf, "flow_sum");
  const std::string y = add_node(wf, "flow_sum");
  // x feeds y and y feeds x. Both connections are accepted with 201, which the cases below depend
  // on.
  ASSERT_EQ(post_connection(wf, x, "", y, "values").status, 201);
  ASSERT_EQ(post_connection(wf, y, "", x, "values").status, 201);  // a cycle is only found on use

  // A node whose own work finds something missing fails its run: only the
  // lookups of the workflow and the node answer 404.
  const std::string lost_wf = create_workflow("missing file");
  const std::string lost =
      add_node(lost_wf, "flow_fail",
               R"({"message":"File not found: data.csv","not_found":true,"auto_execute":true})");
  ASSERT_EQ(
      post_connection(lost_wf, add_node(lost_wf, "flow_number_source"), "", lost, "value").status,
      201);
  const std::string lost_node = "/workflows/" + lost_wf + "/nodes/" + lost;

  const std::string cycle = "Workflow contains cycles and cannot be executed";
  const std::string base = "/workflows/" + wf;
  const std::string missing = "/workflows/nope";
  // One request per row with the exact status and text expected. The first row also prepares later
  // checks: its failed run is what the status read after the loop reports.
  const struct {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {"POST", base + "/execute", "", 500, "Workflow execution failed: " + cycle},
      {"GET", base + "/execution-order", "", 400, "Failed to determine execution order: " + cycle},
      {"POST", "/workflows/" + lost_wf + "/execute", "", 500,
       "Workflow execution failed: File not found: data.csv"},
      {"POST", lost_node + "/execute", "", 500, "Node execution failed: File not found: data.csv"},
      {"GET", lost_node + "/outputs", "", 500, "Auto-execution failed: File not found: data.csv"},
      {"GET", missing, "", 404, "Workflow 'nope' not found"},
      {"DELETE", missing, "", 404, "Workflow 'nope' not found"},
      {"GET", missing + "/nodes", "", 404, "Workflow 'nope' not found"},
      {"GET", missing + "/events", "", 404, "Workflow 'nope' not found"},
      {"GET", base + "/nodes/nope", "", 404, "Node 'nope' not found in workflow"},
      {"DELETE", base + "/nodes/nope", "", 404, "Node 'nope' not found in workflow"},
      {"POST", base + "/nodes/nope/execute", "", 404, "Node 'nope' not found in workflow"},
      {"DELETE", base + "/connections?source_node_id=a&target_node_id=b", "", 404,
       "Connection not found"},
      {"POST", base + "/connections", R"({"source_node_id":"nope","target_node_id":")" + x + "\"}",
       400, "Failed to add connection: Source node 'nope' not found"},
      {"POST", base + "/connections/validate",
       R"({"source_node_id":"nope","target_node_id":")" + x + "\"}", 400,
       "Failed to validate connection: Source node 'nope' not found"},
      {"POST", base + "/connections",
       R"({"source_node_id":")" + x + R"(","target_node_id":")" + x +
           R"(","target_input_key":"values"})",
       422, "Connection validation failed: Cannot connect a node to itself"},
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    EXPECT_EQ(detail(r), c.detail) << c.method << " " << c.target;
  }
  auto status = json(call("GET", base + "/status"));
  // Left behind by the execute request in the first row. The stored message is the bare cause,
  // without the "Workflow execution failed: " that the route puts in front.
  EXPECT_EQ(status.at("status"), "failed");
  EXPECT_EQ(status.at("error_message"), Json(cycle));
  const auto flow = json(call("GET", base + "/data-flow"));
  // The data flow can still be read when the graph has a cycle: it says that the graph is not
  // valid, gives null for the order and goes on listing what feeds each input.
  EXPECT_EQ(flow.at("is_valid_dag"), false);
  EXPECT_TRUE(flow.at("execution_order").is_null());
  EXPECT_EQ(flow.at("nodes").at(x).at("inputs").at("values"),
            parse_json(R"([{"source_node_id":")" + y + R"(","output_key":"output"}])"));

  // Bodies that do not fit: every offending field is named.
  auto r = call("POST", "/workflows/", R"({"name": 5, "tags": "x"})");
  ASSERT_EQ(r.status, 422);
  std::vector<std::string> locs;
  // Named so that the array the loop walks stays alive.
  const Json refused = json(r);
  for (const auto& e : refused.at("detail").as_array()) locs.push_back(to_json_text(e.at("loc")));
  EXPECT_EQ(locs, (std::vector<std::string>{R"(["body","name"])", R"(["body","tags"])"}));
  // A run of this workflow would end in 500 because of its cycle, so 422 shows that the query
  // value is judged before execution starts.
  r = call("POST", base + "/execute?parallel=maybe");
  EXPECT_EQ(r.status, 422);
}

TEST_F(WorkflowRoutesTest, AFailingNodeFailsTheRunWhileIndependentNodesFinish) {
  const std::string wf = create_workflow("partial");
  const std::string source = add_node(wf, "flow_number_source");
  const std::string f = add_node(wf, "flow_fail", R"({"message":"it broke"})");
  // Depends on nothing, so the run can start it beside the failing branch. Its 0.3 seconds make it
  // likely that it is still busy when the failure comes.
  const std::string slow = add_node(wf, "flow_busy", R"({"seconds":0.3})");
  const std::string after = add_node(wf, "flow_sum");
  ASSERT_EQ(post_connection(wf, source, "", f, "value").status, 201);
  ASSERT_EQ(post_connection(wf, f, "", after, "values").status, 201);

  // Uses the default mode, which runs nodes concurrently.
  auto r = call("POST", "/workflows/" + wf + "/execute");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(detail(r), "Workflow execution failed: it broke");
  // The independent node goes on and completes; the failed node's dependant
  // never starts.
  Json status;
  // The failed answer may arrive before the slow node is done, so the status is read again every
  // 20 milliseconds, about two seconds at most. If the node does not complete in that time, the
  // checks after the loop fail with the last status read.
  for (int i = 0; i < 100; ++i) {
    status = json(call("GET", "/workflows/" + wf + "/status"));
    if (status.at("nodes").at(slow).at("status") == "completed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status.at("status"), "failed");
  EXPECT_EQ(status.at("nodes").at(slow).at("status"), "completed");
  EXPECT_EQ(status.at("nodes").at(f).at("status"), "failed");
  EXPECT_EQ(status.at("nodes").at(f).at("error_message"), "it broke");
  // Its only source failed, so it stays pending and is not marked as failed itself.
  EXPECT_EQ(status.at("nodes").at(after).at("status"), "pending");
}

TEST_F(WorkflowRoutesTest, ASingleInputTakesOneConnection) {
  const std::string wf = create_workflow("single");
  const std::string a = add_node(wf, "flow_number_source");
  const std::string b = add_node(wf, "flow_number_source");
  const std::string f = add_node(wf, "flow_fail");
  // "value" takes a single source, unlike the list input of flow_sum, so the second connection
  // must be refused even though its type fits as well as the first.
  ASSERT_EQ(post_connection(wf, a, "", f, "value").status, 201);
  const auto r = post_connection(wf, b, "", f, "value");
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(
      detail(r).starts_with("Connection validation failed: Target input 'value' is "
                            "already connected"))
      << detail(r);
}

// Checks two sides of the subscriber list: two readers get the same events, and streams that are
// dropped in different states leave no subscriber behind.
TEST_F(WorkflowRoutesTest, EveryStreamGetsEveryEventAndLeavingUnsubscribes) {
  const std::string wf = create_workflow("streams");
  add_node(wf, "flow_number_source");
  const std::string count_path = "/workflows/" + wf + "/events/subscribers";
  auto subscribers = [&] { return json(call("GET", count_path)).at("subscriber_count"); };
  {
    // Both readers live in this block only, and its end closes them. The count after the block can
    // reach 0 only if that removes their subscriptions.
    EventReader first(service_->port(), wf);
    EventReader second(service_->port(), wf);
    EXPECT_EQ(subscribers(), 2);
    ASSERT_EQ(call("POST", "/workflows/" + wf + "/execute").status, 200);
    // Four events are a full run of one node: start, running, completed, end.
    EXPECT_EQ(names_of(first.events(4)), names_of(second.events(4)));
  }
  // The request is written by hand so that the connection can be dropped without reading the
  // answer. c goes out of scope at the end of each turn, which closes it after 20 bytes at most
  // were asked for or none at all.
  for (int i = 0; i < 200; ++i) {
    RawConnection c("127.0.0.1", service_->port());
    c.send("GET /workflows/" + wf + "/events HTTP/1.1\r\nHost: t\r\n\r\n");
    if (i % 2 == 0) c.read_some(20);  // half leave before, half after the first bytes
  }
  Json count;
  // count starts as null, which is not equal to 0, so the loop asks at least once. The server may
  // take a moment to notice a closed connection, hence up to 100 tries 20 milliseconds apart.
  for (int i = 0; i < 100 && count != 0; ++i) {
    count = subscribers();
    if (count != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(count, 0);
}

TEST_F(WorkflowRoutesTest, WorkflowsAreCreatedListedRenamedAndDeleted) {
  const std::string first = create_workflow("one");
  const std::string second = create_workflow("two");
  // An empty description is a value to store, not a sign that nothing was given; the name, which
  // the body leaves out, stays as it was.
  auto r = call("PATCH", "/workflows/" + first, R"({"description":""})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json(r).at("description"), "");
  EXPECT_EQ(json(r).at("name"), "one");
  EXPECT_EQ(call("DELETE", "/workflows/" + second).status, 204);
  // Deleting twice is not silent: the second request finds nothing and says so.
  EXPECT_EQ(call("DELETE", "/workflows/" + second).status, 404);
  const Json listed = json(call("GET", "/workflows/"));
  bool has_first = false;
  // Looks for the two ids instead of counting, so other workflows on the server do not matter.
  for (const auto& w : listed.as_array()) {
    EXPECT_NE(w.at("workflow_id"), Json(second));
    has_first = has_first || w.at("workflow_id") == Json(first);
  }
  EXPECT_TRUE(has_first);
  // Without the closing slash the list path answers with a redirect, and the client here reports
  // it instead of following it.
  EXPECT_EQ(call("GET", "/workflows").status, 307);
}

// "<prefix><a millisecond count of 13 digits or more>".
bool is_timestamp_id(const std::string& id, std::string_view prefix) {
  // The order of the checks matters: the prefix test makes the start of the digit range valid, and
  // the length test rules out an empty range, for which all_of would be true. "node_1765843200000"
  // passes with its 13 digits. The unsigned char keeps isdigit defined for bytes above 127.
  return id.starts_with(prefix) && id.size() >= prefix.size() + 13 &&
         std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Ids come from the clock in milliseconds, yet creations in a tight loop,
// many within one millisecond, each get an id of their own.
TEST_F(WorkflowRoutesTest, CreationsWithinOneMillisecondGetIdsOfTheirOwn) {
  // A set drops repeats, so two equal ids would leave fewer than 40 entries. The workflow that
  // holds the nodes is not put in the set.
  std::set<std::string> workflows, nodes;
  const std::string wf = create_workflow("ids");
  for (int i = 0; i < 40; ++i) {
    // Creating workflows and nodes in turn puts both kinds of id under the same pressure.
    workflows.insert(create_workflow("burst"));
    nodes.insert(add_node(wf, "flow_number_source"));
  }
  EXPECT_EQ(workflows.size(), 40u);
  EXPECT_EQ(nodes.size(), 40u);
  for (const auto& id : workflows)
    EXPECT_TRUE(is_timestamp_id(id, "workflow_")) << id;
  for (const auto& id : nodes)
    EXPECT_TRUE(is_timestamp_id(id, "node_")) << id;
}

// The connections a node could make, to the byte: every other node's
// fitting inputs (taken single inputs and the node itself left out), with
// the type names and the validator's warnings.
TEST_F(WorkflowRoutesTest, CompatibleConnectionsAreAnsweredExactly) {
  const Diamond g = diamond();
  const auto r = call("GET", "/workflows/" + g.wf + "/nodes/" + g.b + "/compatible-connections");
  ASSERT_EQ(r.status, 200);
  // Builds the expected text with the members in the order served and without spaces, because the
  // body is compared as text and not parsed.
  const auto entry = [&](const std::string& to) {
    return R"({"source_node_id":")" + g.b + R"(","target_node_id":")" + to +
           R"(","source_output_key":"output","target_input_key":"values",)"
           R"("source_type":"float","target_type":"List","warnings":[]})";
  };
  // b -> d is made already; a has no input.
  EXPECT_EQ(r.body, "[" + entry(g.c) + "]");
}

TEST_F(WorkflowRoutesTest, AnswersFitTheirDocumentedSchemas) {
  const Diamond g = diamond();
  // Run first, so that outputs, caches and statuses hold real content when they are compared with
  // their schemas.
  ASSERT_EQ(call("POST", "/workflows/" + g.wf + "/execute").status, 200);
  // Added after the run, so it has no outputs yet; reading them below executes it through
  // auto_execute.
  const std::string t = add_node(g.wf, "flow_table", R"({"auto_execute": true})");
  const auto doc = service_->app().openapi();
  const std::string w = "/workflows/" + g.wf;
  // target is the address requested, with real ids; path is the same route as the API description
  // writes it, with its placeholders, and is used to find the schema.
  const struct {
    const char* method;
    std::string target;
    const char* path;
  } routes[] = {
      {"get", "/workflows/", "/workflows/"},
      {"get", w, "/workflows/{workflow_id}"},
      {"get", w + "/nodes", "/workflows/{workflow_id}/nodes"},
      {"get", w + "/nodes/" + g.a, "/workflows/{workflow_id}/nodes/{node_id}"},
      {"post", w + "/nodes/" + g.d + "/execute",
       "/workflows/{workflow_id}/nodes/{node_id}/execute"},
      {"get", w + "/nodes/" + t + "/outputs", "/workflows/{workflow_id}/nodes/{node_id}/outputs"},
      {"get", w + "/nodes/" + t + "/outputs?output_key=output",
       "/workflows/{workflow_id}/nodes/{node_id}/outputs"},
      {"get", w + "/nodes/" + g.a + "/cache", "/workflows/{workflow_id}/nodes/{node_id}/cache"},
      {"get", w + "/nodes/" + g.a + "/compatible-connections",
       "/workflows/{workflow_id}/nodes/{node_id}/compatible-connections"},
      {"get", w + "/connections", "/workflows/{workflow_id}/connections"},
      {"get", w + "/status", "/workflows/{workflow_id}/status"},
      {"get", w + "/execution-order", "/workflows/{workflow_id}/execution-order"},
      {"get", w + "/data-flow", "/workflows/{workflow_id}/data-flow"},
      {"get", w + "/events/subscribers", "/workflows/{workflow_id}/events/subscribers"},
  };
  for (const auto& route : routes) {
    std::string method = route.method;
    // The API description keys its operations in lower case, while HTTP methods are case-sensitive
    // and sent in capitals.
    for (auto& ch : method) ch = static_cast<char>(std::toupper(ch));
    const auto r = call(method, route.target);
    // Accepts any success status but stops at an error, whose body would be held against the
    // schema of the wrong answer.
    ASSERT_EQ(r.status / 100, 2) << route.target << " " << r.body;
    const auto& schema = vz::testing::documented_response_schema(doc, route.path, route.method);
    EXPECT_EQ(vz::testing::schema_mismatches(json(r), schema, doc), std::vector<std::string>{})
        << route.target;
  }
  // A node joined to itself, which the connections route refuses with 422. Here only the form of
  // the answer is checked, not its verdict.
  const auto r = call("POST", w + "/connections/validate",
                      R"({"source_node_id":")" + g.a + R"(","target_node_id":")" + g.a + "\"}");
  const auto& schema = vz::testing::documented_response_schema(
      doc, "/workflows/{workflow_id}/connections/validate", "post");
  EXPECT_EQ(vz::testing::schema_mismatches(json(r), schema, doc), std::vector<std::string>{});
}

}  // namespace
}  // namespace vz::api
