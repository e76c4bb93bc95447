// Workflow documents through the real application and server: export,
// import and export again give the same document; a document with problems
// is refused whole with every problem listed.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "service_test.hpp"
#include "support/schema_check.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/json_writer.hpp"

namespace vz::api {
namespace {

using vz::testing::TestResponse;
using Json = boost::json::value;

// The tests speak to the server over HTTP and judge it by status, body and what later requests
// show. A refused import is checked by counting workflows before and after, so workflows left by
// other tests do not disturb the result.
class WorkflowFileTest : public vz::testing::ServiceTest {
 protected:
  // Joins into "values", the input that flow_sum nodes take here. The ids go into the JSON
  // unescaped, so they must hold no quotes or backslashes. ASSERT_EQ returns from this helper
  // only: a failed connection is recorded, but the calling test goes on.
  static void connect(const std::string& wf, const std::string& from, const std::string& to) {
    ASSERT_EQ(call("POST", "/workflows/" + wf + "/connections",
                   R"({"source_node_id":")" + from + R"(","target_node_id":")" + to +
                       R"(","target_input_key":"values"})")
                  .status,
              201);
  }
  static std::size_t workflow_count() { return json(call("GET", "/workflows/")).as_array().size(); }
};

// The nodes are added in the order a, b, s, and the checks by index below rely on the export
// keeping that order.
TEST_F(WorkflowFileTest, ExportImportExportGivesTheSameDocument) {
  const std::string wf = create(
      "/workflows/", R"({"name":"round","description":"trip","tags":["a","b"]})", "workflow_id");
  const std::string a = add_node(wf, "flow_number_source", R"({"value": 0.1})");
  // A small negative number and a name outside ASCII: if export or import rounded the one or
  // re-encoded the other differently, the byte comparison at the end would show it.
  const std::string b =
      add_node(wf, "flow_number_source", R"({"value": -3e-7, "name": "Ünïcode"})");
  const std::string s = add_node(wf, "flow_sum", R"({"cache_enabled": false})");
  connect(wf, a, s);
  connect(wf, b, s);
  // The front end keeps its layout, with positions for two of the three nodes.
  ASSERT_EQ(
      call(
          "POST", "/ui-store/layout." + wf,
          R"({"data":"{\"positions\": {\")" + a + R"(\": {\"x\": 10.5, \"y\": -2}, \")" + s +
              R"(\": {\"x\": 300, \"y\": 40}}, \"viewport\": {\"x\": 0, \"y\": 0, \"zoom\": 1}}"})")
          .status,
      201);

  const auto first = call("GET", "/workflows/" + wf + "/export");
  ASSERT_EQ(first.status, 200) << first.body;
  const Json doc = json(first);
  EXPECT_EQ(doc.at("format_version"), 1);
  EXPECT_EQ(doc.at("name"), "round");
  ASSERT_EQ(doc.at("nodes").as_array().size(), 3u);
  // Index 0 is a, which has a stored position. Index 1 is b, which was left out of the layout, so
  // its position is null and not a made-up default.
  EXPECT_EQ(doc.at("nodes").at(0).at("id"), Json(a));
  EXPECT_EQ(doc.at("nodes").at(0).at("type"), "flow_number_source");
  EXPECT_EQ(doc.at("nodes").at(0).at("position").at("x"), 10.5);
  EXPECT_TRUE(doc.at("nodes").at(1).at("position").is_null());
  EXPECT_EQ(doc.at("connections").as_array().size(), 2u);

  const auto imported = call("POST", "/workflows/import", first.body);
  ASSERT_EQ(imported.status, 201) << imported.body;
  // Copied into a string of its own, because the parsed answer is a temporary that is gone after
  // this statement.
  const std::string copy(json(imported).at("workflow_id").as_string());
  EXPECT_NE(copy, wf);
  EXPECT_EQ(json(imported).at("node_count"), 3);
  // The copy's layout is where the front end looks for it.
  const auto layout = call("GET", "/ui-store/layout." + copy);
  // The layout is stored under the new workflow id, while the node ids inside it are those of the
  // document. Its "data" is JSON kept as text, hence the second parse before looking up a.
  ASSERT_EQ(layout.status, 200) << layout.body;
  EXPECT_EQ(
      parse_json(std::string(json(layout).at("data").as_string())).at("positions").at(a).at("x"),
      10.5);

  const auto doc_api = service_->app().openapi();
  // The mismatches are compared with an empty list instead of being counted, so a failure prints
  // them.
  EXPECT_EQ(vz::testing::schema_mismatches(doc,
                                           vz::testing::documented_response_schema(
                                               doc_api, "/workflows/{workflow_id}/export", "get"),
                                           doc_api),
            std::vector<std::string>{});

  const auto second = call("GET", "/workflows/" + copy + "/export");
  ASSERT_EQ(second.status, 200);
  // Equal bytes cover node order, ids, number text and positions at once. As the two workflow ids
  // differ, it also means that the document does not carry the id of its workflow.
  EXPECT_EQ(second.body, first.body);
  // The copy works like the original.
  const auto run = call("POST", "/workflows/" + copy + "/execute");
  ASSERT_EQ(run.status, 200) << run.body;
  const auto out = call("GET", "/workflows/" + copy + "/nodes/" + s + "/outputs?output_key=output");
  // Node s kept its id in the copy, so the original id works in this path. as_double throws if the
  // sum is stored as an integer; EXPECT_DOUBLE_EQ allows for the last bits of the addition.
  EXPECT_DOUBLE_EQ(json(out).at("data").as_double(), 0.1 - 3e-7);
}

TEST_F(WorkflowFileTest, ADocumentWithProblemsIsRefusedWholeWithEveryProblemListed) {
  // Node 1 has an unknown type, node 2 a configuration of the wrong kind,
  // connections 2 and 3 close a cycle, connection 4 names a node that is not
  // there, and connection 0 is fine.
  const std::string doc = R"({
    "format": "vurozivoze-workflow", "format_version": 1, "name": "broken",
    "nodes": [
      {"id": "n1", "type": "flow_number_source", "config": {"name": "one", "value": 1}},
      {"id": "n2", "type": "no_such_type", "config": {"name": "two"}},
      {"id": "n3", "type": "flow_number_source", "config": {"name": "three", "value": "three"}},
      {"id": "s1", "type": "flow_sum", "config": {"name": "s1"}},
      {"id": "s2", "type": "flow_sum", "config": {"name": "s2"}}
    ],
    "connections": [
      {"source_node_id": "n1", "target_node_id": "s1", "target_input_key": "values"},
      {"source_node_id": "n2", "target_node_id": "s1", "target_input_key": "values"},
      {"source_node_id": "s1", "target_node_id": "s2", "target_input_key": "values"},
      {"source_node_id": "s2", "target_node_id": "s1", "target_input_key": "values"},
      {"source_node_id": "gone", "target_node_id": "s2", "target_input_key": "values"}
    ]})";
  // Taken before the import, so that a workflow built in part and left behind would show as one
  // more.
  const std::size_t before = workflow_count();
  const auto r = call("POST", "/workflows/import", doc);
  ASSERT_EQ(r.status, 422) << r.body;
  // Each entry is the location as JSON text, a space and the problem type, such as
  // ["body","connections",4,"source_node_id"] unknown_node. A set makes the order of the problems
  // irrelevant and folds exact repeats into one.
  std::set<std::string> found;
  // Kept in a variable because the loop walks an array inside it; looping straight over json(r)
  // could leave the array dangling.
  const Json refused = json(r);
  for (const auto& problem : refused.at("detail").as_array())
    found.insert(to_json_text(problem.at("loc")) + " " +
                 std::string(problem.at("type").as_string()));
  EXPECT_TRUE(found.contains(R"(["body","nodes",1,"type"] unknown_node_type)")) << r.body;
  // The cycle is reported on the connection list as a whole, since no single connection is at
  // fault.
  EXPECT_TRUE(found.contains(R"(["body","connections"] cycle)")) << r.body;
  EXPECT_TRUE(found.contains(R"(["body","connections",4,"source_node_id"] unknown_node)"))
      << r.body;
  // Only the start of the location is compared, without its closing bracket, so a path that goes
  // deeper than "config" matches too and the type text stays open.
  bool config_problem = false;
  for (const auto& entry : found)
    config_problem = config_problem || entry.starts_with(R"(["body","nodes",2,"config")");
  EXPECT_TRUE(config_problem) << r.body;
  // The four are node 1's type, node 2's configuration, the cycle and connection 4. Connection 1
  // starts at the node of unknown type but adds no problem of its own.
  EXPECT_EQ(found.size(), 4u) << r.body;
  // The message spells out the path and ends on the node it began with.
  EXPECT_NE(r.body.find("'s1' -> 's2' -> 's1'"), std::string::npos) << r.body;
  // Nothing was built.
  EXPECT_EQ(workflow_count(), before);

  // A document of another version, or not a document at all.
  const auto versioned =
      call("POST", "/workflows/import",
           R"({"format_version": 2, "name": "future", "nodes": [], "connections": []})");
  // The lists are empty and the name is given, so the version is what remains to object to.
  EXPECT_EQ(versioned.status, 422);
  EXPECT_NE(versioned.body.find("format_version"), std::string::npos);
  EXPECT_EQ(call("POST", "/workflows/import", R"({"nodes": 3})").status, 422);
  EXPECT_EQ(workflow_count(), before);
  EXPECT_EQ(call("GET", "/workflows/workflow_0/export").status, 404);
}

TEST_F(WorkflowFileTest, ADocumentWhoseLayoutTheFrontEndCouldNotSaveIsRefused) {
  // Positions that would make a layout past the UI store's limit for one text.
  const std::string position =
      R"({"x": 1, "y": 2, "note": ")" + std::string(1100 * 1024, 'p') + R"("})";
  const std::string doc = R"({"format_version": 1, "name": "wide", "nodes": [
      {"id": "n1", "type": "flow_number_source", "config": {"name": "one"}, "position": )" +
                          position + "}]}";
  const std::size_t before = workflow_count();
  // The stored layouts are counted as well as the workflows, because an import writes to both
  // places.
  const std::size_t layouts = json(call("GET", "/ui-store/")).at("keys").as_array().size();
  const auto r = call("POST", "/workflows/import", doc);
  ASSERT_EQ(r.status, 422) << r.body.substr(0, 400);
  const Json problem = json(r).at("detail").at(0);
  // The location is the node list, not node 0, although a single node carries all the excess here.
  EXPECT_EQ(problem.at("loc"), parse_json(R"(["body","nodes"])"));
  EXPECT_EQ(problem.at("type"), "layout_too_large");
  EXPECT_NE(std::string(problem.at("msg").as_string()).find("1048576 bytes"), std::string::npos)
      << problem;
  EXPECT_EQ(workflow_count(), before);
  EXPECT_EQ(json(call("GET", "/ui-store/")).at("keys").as_array().size(), layouts);
}

// Documents of many thousand nodes are read, built and written on the
// worker pool: the answers are the same as for a small one.
TEST_F(WorkflowFileTest, ALargeDocumentRoundTripsAndIsRefusedWithItsProblems) {
  constexpr int kNodes = 4000;
  std::string nodes;
  // Node i has the id "n" + i and the value i, so a node that is lost or out of place can be told
  // by its value. The comma goes before each node but the first.
  for (int i = 0; i < kNodes; ++i)
    nodes += std::string(i == 0 ? "" : ",") + R"({"id": "n)" + std::to_string(i) +
             R"(", "type": "flow_number_source", "config": {"name": "number )" + std::to_string(i) +
             R"(", "value": )" + std::to_string(i) + "}}";
  const std::string doc = R"({"format": "vurozivoze-workflow", "format_version": 1, )"
                          R"("name": "large", "nodes": [)" +
                          nodes + R"(], "connections": []})";
  // Keeps the test honest about size: if kNodes or the node text shrinks so far that the document
  // is 262144 bytes or less, the test stops here.
  ASSERT_GT(doc.size(), 256u * 1024u);

  const auto imported = call("POST", "/workflows/import", doc);
  ASSERT_EQ(imported.status, 201) << imported.body.substr(0, 300);
  EXPECT_EQ(json(imported).at("node_count"), kNodes);
  const std::string wf(json(imported).at("workflow_id").as_string());
  const auto exported = call("GET", "/workflows/" + wf + "/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(json(exported).at("nodes").as_array().size(), static_cast<std::size_t>(kNodes));
  // The value went in as the integer 3999 and must come out as 3999.0. Boost.JSON does not count
  // an integer and a double as equal, so the cast is needed.
  EXPECT_EQ(json(exported).at("nodes").at(kNodes - 1).at("config").at("value"),
            static_cast<double>(kNodes - 1));
  // Importing the export once more and comparing bytes checks all 4000 nodes without a loop.
  const auto again = call("POST", "/workflows/import", exported.body);
  ASSERT_EQ(again.status, 201);
  EXPECT_EQ(call("GET",
                 "/workflows/" + std::string(json(again).at("workflow_id").as_string()) + "/export")
                .body,
            exported.body);

  const std::size_t before = workflow_count();
  std::string bad = doc;
  // Changes the last node only: rfind finds the last "value": with its space, 9 characters, and
  // the new text turns "value": 3999 into "value": "many", "x": 3999. The document stays
  // well-formed JSON, so the refusal is about the configuration.
  bad.replace(bad.rfind(R"("value": )"), 9, R"("value": "many", "x": )");
  const auto refused = call("POST", "/workflows/import", bad);
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body.find(R"(["body","nodes",)" + std::to_string(kNodes - 1) + R"(,"config")"),
            std::string::npos)
      << refused.body.substr(0, 300);
  // Cutting off the last two characters, "]}", leaves the connection list open, so this text is
  // not JSON at all.
  EXPECT_EQ(call("POST", "/workflows/import", doc.substr(0, doc.size() - 2)).status, 422);
  EXPECT_EQ(workflow_count(), before);
}

// Imported node ids must be addressable by the node routes: one plain path
// segment. Anything else is refused before a workflow exists.
TEST_F(WorkflowFileTest, NodeIdsTheRoutesCannotAddressAreRefused) {
  const auto document = [](const std::string& id_json) {
    return R"({"format": "vurozivoze-workflow", "format_version": 1, "name": "ids", "nodes": [)"
           R"({"id": )" +
           id_json +
           R"(, "type": "flow_number_source", "config": {"name": "n", "value": 1}}],)"
           R"("connections": []})";
  };
  const std::size_t before = workflow_count();
  // Covers a separator, parent steps, a leading dot, a space, a zero character, a letter outside
  // ASCII and an id of 129 characters.
  for (const std::string& refused : std::vector<std::string>{
           R"("a/b")", R"("../x")", R"("..")", R"(".hidden")", R"("x y")", R"("a\u0000b")",
           R"("caf\u00e9")", "\"" + std::string(129, 'n') + "\""}) {
    const auto r = call("POST", "/workflows/import", document(refused));
    EXPECT_EQ(r.status, 422) << refused;
    EXPECT_NE(r.body.find(R"(["body","nodes",0,"id"])"), std::string::npos) << r.body;
  }
  EXPECT_EQ(workflow_count(), before);

  // Dots, dashes and underscores inside an id are fine, and the id need not look like one the
  // server makes. Reading and then deleting the node shows that the routes really reach it.
  for (const std::string accepted : {"node_1765843200000", "load_csv", "step-2.b"}) {
    const auto r = call("POST", "/workflows/import", document("\"" + accepted + "\""));
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string wf(json(r).at("workflow_id").as_string());
    EXPECT_EQ(call("GET", "/workflows/" + wf + "/nodes/" + accepted).status, 200) << accepted;
    EXPECT_EQ(call("DELETE", "/workflows/" + wf + "/nodes/" + accepted).status, 204) << accepted;
  }
}

}  // namespace
}  // namespace vz::api
