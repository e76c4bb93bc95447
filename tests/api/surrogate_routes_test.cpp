// The surrogate listing: its rules for one workflow against node types made
// here, then the route over HTTP with the real surrogate node type, trained
// in a workflow, and its predict route.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/process_services.hpp"
#include "api/surrogate_listing.hpp"
#include "nodes/registry.hpp"
#include "support/schema_check.hpp"
#include "test_service.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/nodes/surrogate_source.hpp"

namespace vz::api {
namespace {

using Json = boost::json::value;

// A node configuration with one added field, the parameter ids the listing reads. Both the
// surrogate fakes and the unrelated node types below use it, so a test can show that having the
// field does not by itself make a node a surrogate.
struct ListedConfig : NodeConfigOf<ListedConfig> {
  std::vector<std::int64_t> evaluation_param_ids;
  static constexpr std::string_view record_name = "ListedConfig";
  static auto record_fields() {
    // The base class's fields come first and must be kept in the tuple: the tests also set "name"
    // through the same configuration, both directly and as JSON over HTTP.
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{field(&ListedConfig::evaluation_param_ids, "evaluation_param_ids")});
  }
};

// Base for nodes that exist to be listed and not run: no ports, and an execution that yields no
// outputs. Derived passes itself as the first argument, so each concrete type below needs just a
// class_name and the inherited constructors.
template <class Derived, class Config>
class QuietNode : public Node<Derived, Config> {
 public:
  using Node<Derived, Config>::Node;
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {}; }
  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap&) override {
    co_return NodeOutputs{};
  }
};

// A surrogate whose answers are set from outside. The two overrides hand back the public fields,
// which listed_node fills in after construction; a null registry plays a surrogate that has
// nothing to look names or database ids up in.
class FakeSurrogate : public QuietNode<FakeSurrogate, ListedConfig>, public SurrogateSource {
 public:
  static constexpr std::string_view class_name = "FakeSurrogate";
  using QuietNode::QuietNode;
  std::shared_ptr<ParameterRegistry> _parameter_registry() const override { return registry; }
  std::map<ParameterId, std::string> _evaluation_names() const override { return names; }
  std::shared_ptr<ParameterRegistry> registry;
  std::map<ParameterId, std::string> names;
};
// Adds nothing, not even a class_name of its own, so the inherited one still reads
// "FakeSurrogate". It is there to check that asking for the base type also finds nodes of a
// derived type.
class DerivedSurrogate : public FakeSurrogate {
 public:
  using FakeSurrogate::FakeSurrogate;
};
// A node with the configuration field but of another type.
class Lookalike : public QuietNode<Lookalike, ListedConfig> {
 public:
  static constexpr std::string_view class_name = "Lookalike";
  using QuietNode::QuietNode;
};
// A surrogate type with neither the field nor the source side.
class BareSurrogate : public QuietNode<BareSurrogate, NodeConfig> {
 public:
  static constexpr std::string_view class_name = "BareSurrogate";
  using QuietNode::QuietNode;
};

// Ids 5 (named "drag_coefficient", database id 11) and 7 ("lift", 12).
std::shared_ptr<ParameterRegistry> aero_registry() {
  // Numbering starts at 5 and goes up by one per added parameter, so the design variable "alpha"
  // takes 6 and "lift" gets 7. The order of the calls therefore fixes the ids that the cases below
  // spell out.
  auto registry = std::make_shared<ParameterRegistry>(5);
  registry->add_parameter("drag_coefficient", ParameterType::EVALUATION, {.viruvi_dbid = 11});
  registry->add_parameter("alpha", ParameterType::DESIGN_VARIABLE);
  registry->add_parameter("lift", ParameterType::EVALUATION, {.viruvi_dbid = 12});
  return registry;
}

// Builds a node of type N ready to be put in a graph, with the name "name of <id>" that the
// expected entries are built from. The registry and names have an effect for surrogate types and
// are ignored for others, as with the Lookalike case, which passes a registry all the same.
template <class N>
std::shared_ptr<N> listed_node(const std::string& id, std::vector<std::int64_t> ids,
                               std::shared_ptr<ParameterRegistry> registry = nullptr,
                               std::map<ParameterId, std::string> names = {}) {
  auto config = std::make_shared<ListedConfig>();
  config->name = "name of " + id;
  config->evaluation_param_ids = std::move(ids);
  auto node = std::make_shared<N>(id, config);
  // This has to be decided at compile time: a type without the source side has no registry or
  // names members, so an ordinary if would not compile for Lookalike.
  if constexpr (std::is_base_of_v<SurrogateSource, N>) {
    node->registry = std::move(registry);
    node->names = std::move(names);
  }
  return node;
}

// Gives the listing as JSON text, written by the codec, so the comparisons cover the serialized
// field names and nulls as well as the choice of nodes. An empty dbid means no filter.
std::string listing(const WorkflowGraph& graph, const NodeClass& surrogate,
                    std::optional<std::int64_t> dbid) {
  std::string out;
  JsonWriter w(out);
  JsonCodec<std::vector<SurrogateNodeInfo>>::write(w, list_surrogates_of(graph, surrogate, dbid));
  return out;
}

TEST(SurrogateListing, RulesForOneWorkflow) {
  const auto reg = aero_registry();
  // One listing to check. The expected text is a short form that leaves out what is the same for
  // every node; the loop below expands it to full entries.
  struct Case {
    std::string name;
    std::vector<NodePtr> nodes;
    std::optional<std::int64_t> dbid;
    std::string expected;  // [[node_id, [[param_id, name, dbid], ...]], ...]
  };
  // The names expected follow one rule: take the node's own name, or "param_<id>" if it has none,
  // and let the registry's name replace it when it is empty or equal to that placeholder. So 7
  // with own name "param_7" becomes "lift", while 5 with an empty name and no registry stays
  // empty. The filter works on whole nodes: asking for 12 keeps node "a" with both its parameters,
  // not just the one that matched.
  const Case cases[] = {
      {"own name wins, registry gives names and ids",
       {listed_node<FakeSurrogate>("a", {5, 7}, reg, {{5, "drag"}})},
       {},
       R"([["a",[[5,"drag",11],[7,"lift",12]]]])"},
      {"no registry: placeholders and no ids",
       {listed_node<FakeSurrogate>("a", {5, 7}, nullptr, {{5, "drag"}})},
       {},
       R"([["a",[[5,"drag",null],[7,"param_7",null]]]])"},
      {"an empty own name is replaced by the registry's",
       {listed_node<FakeSurrogate>("a", {5}, reg, {{5, ""}})},
       {},
       R"([["a",[[5,"drag_coefficient",11]]]])"},
      {"an empty own name stays without a registry",
       {listed_node<FakeSurrogate>("a", {5}, nullptr, {{5, ""}})},
       {},
       R"([["a",[[5,"",null]]]])"},
      {"an own name equal to the placeholder is replaced",
       {listed_node<FakeSurrogate>("a", {7}, reg, {{7, "param_7"}})},
       {},
       R"([["a",[[7,"lift",12]]]])"},
      {"an id the registry lacks keeps the placeholder",
       {listed_node<FakeSurrogate>("a", {9}, reg)},
       {},
       R"([["a",[[9,"param_9",null]]]])"},
      {"the filter keeps a node with that id",
       {listed_node<FakeSurrogate>("a", {5, 7}, reg)},
       12,
       R"([["a",[[5,"drag_coefficient",11],[7,"lift",12]]]])"},
      {"the filter drops a node without it",
       {listed_node<FakeSurrogate>("a", {5, 7}, reg)},
       13,
       "[]"},
      {"without a filter a node without parameters is listed",
       {listed_node<FakeSurrogate>("a", {})},
       {},
       R"([["a",[]]])"},
      {"with a filter a node without parameters is dropped",
       {listed_node<FakeSurrogate>("a", {})},
       11,
       "[]"},
      {"other types never, derived types always, in node order",
       {listed_node<DerivedSurrogate>("d", {7}, reg), listed_node<Lookalike>("l", {5}, reg),
        listed_node<FakeSurrogate>("f", {5}, reg)},
       {},
       R"([["d",[[7,"lift",12]]],["f",[[5,"drag_coefficient",11]]]])"},
  };
  const NodeClass surrogate = node_class_of<FakeSurrogate>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new graph for each case, since most cases reuse the node id "a".
    WorkflowGraph graph("wf", WorkflowMetadata{.name = "w"});
    for (const auto& node : c.nodes) graph.add_node(node);
    boost::json::array expected;
    // Held in a named variable because as_array() gives a reference into it, which the loop goes
    // on using; a temporary would be gone after the loop's first line.
    const Json expected_entries = parse_json(c.expected);
    for (const auto& entry : expected_entries.as_array()) {
      const std::string id(entry.at(0).as_string());
      boost::json::array params;
      for (const auto& p : entry.at(1).as_array())
        params.push_back(
            boost::json::object{{"param_id", p.at(0)}, {"name", p.at(1)}, {"dbid", p.at(2)}});
      // Nothing here is executed, so every node is still "pending". The node name repeats the
      // pattern set in listed_node, and the two must change together.
      expected.push_back(boost::json::object{{"workflow_id", "wf"},
                                             {"node_id", id},
                                             {"node_name", "name of " + id},
                                             {"status", "pending"},
                                             {"evaluation_parameters", params}});
    }
    // Comparing parsed values makes the order of keys inside an object irrelevant, while the order
    // of nodes and of parameters still counts, because those are arrays.
    EXPECT_EQ(parse_json(listing(graph, surrogate, c.dbid)), Json(expected));
  }

  // A surrogate type without the configuration field or the source side
  // lists its nodes with no parameters.
  WorkflowGraph graph("wf", WorkflowMetadata{.name = "w"});
  // A plain NodeConfig, so there is no evaluation_param_ids field to read at all, unlike the
  // earlier case where the field is present but empty.
  auto config = std::make_shared<NodeConfig>();
  config->name = "bare";
  graph.add_node(std::make_shared<BareSurrogate>("b", config));
  EXPECT_EQ(
      parse_json(listing(graph, node_class_of<BareSurrogate>(), {})),
      parse_json(R"([{"workflow_id":"wf","node_id":"b","node_name":"bare","status":"pending",)"
                 R"("evaluation_parameters":[]}])"));
}

// --- over HTTP

// Gives the dataset the test hands it: the surrogate's upstream node.
std::shared_ptr<const DataSet> g_source_data;
// The node is created by the service from a type name and a JSON configuration, which leaves no
// way to pass it a dataset. It reads the global when it executes, so that must be set before a
// workflow with this node runs.
class DatasetSource : public Node<DatasetSource, ListedConfig> {
 public:
  static constexpr std::string_view class_name = "SurrogateTestDatasetSource";
  using Node::Node;
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", PortType::dataset()}}; }
  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap&) override {
    co_return NodeOutputs{{"output", NodeOutput{.data = NodeValue(g_source_data)}}};
  }
};
constexpr const char* kSourceType = "surrogate_test_dataset_source";

// y = 1 + a + 2 b on a 4 x 4 grid of (a, b); evaluations ids 4 (dbid 11) and 5 (dbid 12).
std::shared_ptr<const DataSet> grid_data() {
  // With default numbering the ids run from 1 in order of these calls: a is 1, b is 2, "unused" is
  // 3, y is 4 and z is 5. The tests name these ids directly in their configurations, so a
  // parameter added in between would shift them.
  auto registry = std::make_shared<ParameterRegistry>();
  const auto a = registry->add_parameter("a", ParameterType::DESIGN_VARIABLE);
  const auto b = registry->add_parameter("b", ParameterType::DESIGN_VARIABLE);
  registry->add_parameter("unused", ParameterType::DESIGN_VARIABLE);
  const auto y = registry->add_parameter("y", ParameterType::EVALUATION, {.viruvi_dbid = 11});
  const auto z = registry->add_parameter("z", ParameterType::EVALUATION, {.viruvi_dbid = 12});
  std::vector<double> values;
  int id = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      // Dividing by 3.0 keeps this out of integer arithmetic and puts the last step at exactly
      // 1.0, the upper bound the info route is later expected to report.
      const double av = i / 3.0, bv = j / 3.0;
      // One row, in the order of column_ids below: row number, a, b, the constant for "unused", y,
      // z. For i = 1 and j = 2 this is row 7 with a = 1/3, b = 2/3, y = 1 + 1/3 + 4/3 = 8/3 and z
      // = 2/9 + 1/3 = 5/9.
      values.insert(values.end(), {double(++id), av, bv, 0.0, 1 + av + 2 * bv, av * bv + av});
    }
  // The 16 rows of 6 values must match the 96 numbers collected above. Column 0 holds the row
  // number, and the literal 3 is the id of "unused".
  return std::make_shared<const DataSet>(
      DataSetInit{.name = "grid",
                  .data = DataArray::matrix(16, 6, std::move(values)),
                  .column_ids = {0, a, b, 3, y, z},
                  .registry = registry});
}

// Both tests share one service, one source type and one dataset, set up once for the suite.
// Workflows made by one test are still stored when the next runs, which is why listings are
// narrowed to the test's own workflows.
class SurrogateRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new vz::testing::TestService();
    g_source_data = grid_data();
    // The source type must be known to the registry before a test adds a node of it. The same
    // constant is used as key, in the metadata and in the requests.
    get_node_registry().register_node(kSourceType, node_class_of<DatasetSource>(),
                                      config_class_of<ListedConfig>(),
                                      NodeMetadata{.node_type = kSourceType,
                                                   .name = "source",
                                                   .description = "test source",
                                                   .group = NodeGroup::INPUT});
  }
  static void TearDownTestSuite() {
    get_node_registry().unregister_node(kSourceType);
    delete service_;
    service_ = nullptr;
  }
  static vz::testing::TestResponse call(const std::string& method, const std::string& target,
                                        const std::string& body = {}) {
    return service_->call(method, target, body);
  }
  // Checks for 201 and gives the id under `key`. EXPECT is used because ASSERT needs a function
  // returning void; if the creation failed and the key is absent, at() throws and the test fails
  // there.
  static std::string created(const vz::testing::TestResponse& r, const char* key) {
    EXPECT_EQ(r.status, 201) << r.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // ids are per millisecond
    return std::string(parse_json(r.body).at(key).as_string());
  }
  // `config` is pasted in unquoted, so it must itself be a JSON object; `type` is pasted without
  // escaping.
  static std::string add_node(const std::string& wf, const std::string& type,
                              const std::string& config) {
    return created(call("POST", "/workflows/" + wf + "/nodes",
                        R"({"node_type":")" + type + R"(","config":)" + config + "}"),
                   "node_id");
  }
  // The listing's entries for the given workflows only (other tests of this
  // program keep theirs in the same store).
  static boost::json::array listed(const std::string& query, const std::vector<std::string>& wfs) {
    // `query` is appended as it is, so it brings its own "?" or is empty.
    const auto r = call("GET", "/surrogates/list" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    boost::json::array out;
    // Kept in a variable for the length of the loop, which walks a reference into it. The entries
    // copied to `out` stay in the order served, and the tests rely on that when they index them.
    const Json body = parse_json(r.body);
    for (const auto& e : body.as_array())
      if (std::find(wfs.begin(), wfs.end(), std::string(e.at("workflow_id").as_string())) !=
          wfs.end())
        out.push_back(e);
    return out;
  }

  static inline vz::testing::TestService* service_ = nullptr;
};

// The first workflow gets trained and the second does not, so one listing shows both states side
// by side. The surrogate in the second workflow asks for id 5 too, which lets the filter tell a
// trained node from an untrained one with the same parameter.
TEST_F(SurrogateRoutesTest, ListsTrainedAndUntrainedSurrogatesAcrossWorkflows) {
  const std::string w1 = created(call("POST", "/workflows/", R"({"name":"one"})"), "workflow_id");
  const std::string w2 = created(call("POST", "/workflows/", R"({"name":"two"})"), "workflow_id");
  const std::string src = add_node(w1, kSourceType, R"({"name":"grid"})");
  const std::string s1 =
      add_node(w1, "smt_surrogate",
               R"({"name":"fit","evaluation_param_ids":[4,5],"design_variable_ids":[1,2]})");
  // A node that is not a surrogate; the count of two below shows that it is left out.
  add_node(w1, "flow_number_source", R"({"name":"other","value":1})");
  const std::string s2 =
      add_node(w2, "smt_surrogate", R"({"name":"idle","evaluation_param_ids":[5]})");

  // Before training: placeholders, no database ids, so the filter finds nothing.
  auto all = listed("", {w1, w2});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("node_id"), Json(s1));
  EXPECT_EQ(all[0].at("status"), Json("pending"));
  EXPECT_EQ(
      all[0].at("evaluation_parameters"),
      parse_json(
          R"([{"param_id":4,"name":"param_4","dbid":null},{"param_id":5,"name":"param_5","dbid":null}])"));
  EXPECT_EQ(all[1].at("node_id"), Json(s2));
  EXPECT_EQ(listed("?evaluation_dbid=12", {w1, w2}).size(), 0u);

  // No source_output_key is sent, so this also relies on the route choosing the source's "output"
  // port by default.
  ASSERT_EQ(call("POST", "/workflows/" + w1 + "/connections",
                 R"({"source_node_id":")" + src + R"(","target_node_id":")" + s1 +
                     R"(","target_input_key":"dataset"})")
                .status,
            201);
  // Executes the first workflow alone; the second surrogate keeps its placeholders.
  const auto run = call("POST", "/workflows/" + w1 + "/execute");
  ASSERT_EQ(run.status, 200) << run.body;

  all = listed("", {w1, w2});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("node_name"), Json("fit"));
  EXPECT_EQ(all[0].at("status"), Json("completed"));
  EXPECT_EQ(
      all[0].at("evaluation_parameters"),
      parse_json(R"([{"param_id":4,"name":"y","dbid":11},{"param_id":5,"name":"z","dbid":12}])"));
  // Database id 12 belongs to z, parameter 5. Both surrogates list parameter 5, but the untrained
  // one has no database id for it, so one entry is left.
  const auto by_dbid = listed("?evaluation_dbid=12", {w1, w2});
  ASSERT_EQ(by_dbid.size(), 1u);
  EXPECT_EQ(by_dbid[0].at("node_id"), Json(s1));
  EXPECT_EQ(listed("?evaluation_dbid=13", {w1, w2}).size(), 0u);
  EXPECT_EQ(call("GET", "/surrogates/list?evaluation_dbid=abc").status, 422);

  // The trained node predicts over its own route.
  const std::string predict = "/workflows/" + w1 + "/smt_surrogate/" + s1 + "/predict";
  // The first point lies inside the grid, where y = 1 + 0.5 + 2 * 0.25 = 2.0. The second has a =
  // 2, beyond the trained upper bound of 1, while b = 0.5 is within range, so "a" alone is
  // reported and one point counts as outside.
  auto r = call("POST", predict, R"({"points":[{"a":0.5,"b":0.25},{"a":2,"b":0.5}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = parse_json(r.body);
  const auto& first = answer.at("predictions").at(0);
  EXPECT_EQ(first.at("outside_training_box"), Json(false));
  EXPECT_NEAR(first.at("evaluations").at(0).at("mean").to_number<double>(), 2.0, 1e-3);
  EXPECT_EQ(answer.at("predictions").at(1).at("outside_variables"), parse_json(R"(["a"])"));
  EXPECT_EQ(answer.at("n_outside"), Json(1));

  // The name "c" is refused, and the message lists a and b without "unused", because the node was
  // configured with design variables 1 and 2.
  r = call("POST", predict, R"({"point":{"a":0.5,"c":1}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parse_json(r.body).at("detail"),
            Json("Failed to execute predict: Unknown design variable 'c'; the surrogate's design "
                 "variables are: a, b"));
  // Giving both "point" and "points" is refused as a bad request, even when the list is empty.
  EXPECT_EQ(call("POST", predict, R"({"point":{"a":0.5},"points":[]})").status, 422);

  r = call("GET", "/workflows/" + w1 + "/smt_surrogate/" + s1 + "/info");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json info = parse_json(r.body);
  EXPECT_EQ(info.at("trained"), Json(true));
  // The bounds are those of the training data: b runs from 0/3 to 3/3.
  EXPECT_EQ(info.at("inputs").at(1),
            parse_json(R"({"param_id":2,"name":"b","lower":0.0,"upper":1.0})"));
  // Per model, every design of the grid beside its leave-one-out prediction.
  const auto& points = info.at("validation_points").as_array();
  // One entry per evaluation, in the configured order, so index 1 is parameter 5.
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].at("param_id"), Json(5));
  EXPECT_EQ(points[1].at("validation"), Json("leave-one-out"));
  EXPECT_EQ(points[1].at("n_validated"), Json(16));
  EXPECT_EQ(points[1].at("subsampled"), Json(false));
  EXPECT_EQ(points[1].at("design_ids").as_array().size(), 16u);
  EXPECT_EQ(points[1].at("predicted").as_array().size(), 16u);
  const Json doc = parse_json(call("GET", "/openapi.json").body);
  // Comparing with an empty list, not just checking a size, makes a failure print the mismatches
  // themselves.
  EXPECT_EQ(
      vz::testing::schema_mismatches(
          info,
          vz::testing::documented_response_schema(
              doc.as_object(), "/workflows/{workflow_id}/smt_surrogate/{node_id}/info", "get"),
          doc.as_object()),
      std::vector<std::string>{});
}

// A training past its memory bound fails its run with the designs and the
// bound, before it allocates; the service answers on and the node holds no
// model.
TEST_F(SurrogateRoutesTest, ATrainingPastItsMemoryBoundFailsTheRunAndNothingElse) {
  const std::string wf = created(call("POST", "/workflows/", R"({"name":"bound"})"), "workflow_id");
  const std::string src = add_node(wf, kSourceType, R"({"name":"grid"})");
  // The bound of 0.001 MB is 0.001 * 1048576 = 1048.576, cut to the 1048 bytes quoted in the
  // message. The 16 designs stay well under local_kriging_above, which matches the "one model" in
  // the message.
  const std::string fit =
      add_node(wf, "smt_surrogate",
               R"({"name":"fit","evaluation_param_ids":[4],"design_variable_ids":[1,2],)"
               R"("local_kriging_above":1000,"max_memory_mb":0.001})");
  ASSERT_EQ(call("POST", "/workflows/" + wf + "/connections",
                 R"({"source_node_id":")" + src + R"(","target_node_id":")" + fit +
                     R"(","target_input_key":"dataset"})")
                .status,
            201);
  const auto run = call("POST", "/workflows/" + wf + "/execute");
  EXPECT_NE(run.status, 200);
  // The text is matched in two pieces, leaving out the estimated size between them, so a change in
  // the estimate does not break the test.
  EXPECT_NE(run.body.find("trained on 16 designs (one model) needs about "), std::string::npos)
      << run.body;
  EXPECT_NE(run.body.find("more than the bound of 1048 bytes (the node's max_memory_mb)"),
            std::string::npos)
      << run.body;
  EXPECT_EQ(parse_json(call("GET", "/workflows/" + wf + "/nodes/" + fit).body).at("status"),
            Json("failed"));
  EXPECT_EQ(call("GET", "/health").status, 200);
  // The info route answers 200 for a node whose training failed; the missing model shows in
  // "trained" and not in the status.
  const auto info = call("GET", "/workflows/" + wf + "/smt_surrogate/" + fit + "/info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(parse_json(info.body).at("trained"), Json(false));
}

}  // namespace
}  // namespace vz::api
