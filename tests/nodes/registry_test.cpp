// The registry and plug-in discovery, with real plug-in libraries.
#include "nodes/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>

#include "support/run_coroutine.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/log.hpp"

namespace vz {
namespace {

namespace fs = std::filesystem;

// Runs discovery over directories of built plug-ins first, then tests the registry by itself with
// node types defined here. The discovery tests give discover_nodes a built-in root and a
// colon-separated setting, and look at the log, the registered names and the nodes created. A
// LogCapture must be made before the discovery it is to record. The later tests register TestNode
// and StaticNode by hand with ModeConfig or CountConfig, so that a probe configuration succeeds,
// is refused or is not needed. Each test has registries of its own, and VZ_BUILD_DIR must be set
// for the plug-in paths.
fs::path roots() { return fs::path(std::getenv("VZ_BUILD_DIR")) / "tests" / "plugin_roots"; }

struct LogLine {
  LogLevel level;
  std::string message;
};

// Collects the registry's log lines while it lives.
class LogCapture {
 public:
  // DEBUG lets through the lines below INFO that the tests expect. The observer holds this, so the
  // object must stay at its address while it lives.
  LogCapture() {
    setup_log(LogLevel::DEBUG);
    set_log_observer([this](std::string_view logger, LogLevel level, std::string_view message) {
      // The text is copied because a string_view does not own it. Lines of other loggers are
      // dropped, which keeps the indexes used in the tests stable.
      if (logger == "vurozivoze.nodes.registry") lines.push_back({level, std::string(message)});
    });
  }
  ~LogCapture() {
    // Unhooks the observer while lines still exists, since members are destroyed after this body.
    // The level then becomes INFO, whatever it was before the capture.
    set_log_observer({});
    setup_log(LogLevel::INFO);
  }
  std::vector<LogLine> lines;
};

TEST(Discovery, LogsExactlyWhatItDoesInOrderAndSurvivesBrokenPlugins) {
  const fs::path r = roots();
  const std::string c1 = (r / "c1").string(), c2 = (r / "c2").string(), c3 = (r / "c3").string(),
                    c4 = (r / "c4").string(), c5 = (r / "c5").string();
  const std::string missing = (r / "no_such_root").string();
  const std::string file = (r / "c3" / "extra" / "broken" / "node.so").string();
  // The setting has spaces around entries, an empty entry between two colons and a blank one at
  // the end; none of these may show in the log. Entries are taken from left to right, so c1 claims
  // custom_one before c5 offers it.
  const std::string setting =
      "  " + c1 + " ::" + c2 + ":" + missing + ": " + file + " :" + c3 + ":" + c4 + ":" + c5 + ": ";

  NodeRegistry registry;
  LogCapture capture;
  discover_nodes(registry, r / "builtin", setting);

  using L = LogLevel;
  // Later checks use positions in this list, counted from 0: 7 and 8 are c2's two directories and
  // 16 is c4's needy, so a line added above them shifts those numbers. An entry that ends in ": "
  // is matched only as a prefix.
  const std::vector<std::pair<LogLevel, std::string>> expected = {
      {L::INFO, "Discovering built-in nodes from: " + (r / "builtin").string()},
      {L::DEBUG, "Registered built-in node: scale"},
      {L::INFO, "Registered 1 built-in nodes"},
      {L::INFO, "Discovering custom nodes from: " + c1},
      {L::INFO, "Registered custom node: custom_one from " + c1 + "/extra/custom_one"},
      {L::INFO, "Registered 1 custom nodes from " + c1},
      {L::INFO, "Discovering custom nodes from: " + c2},
      {L::WARNING,
       "Skipping custom node 'scale' from " + c2 +
           "/extra/dup_scale: conflicts with built-in node (built-in takes precedence)"},
      {L::WARNING, "Failed to load custom node from " + c2 +
                       "/extra/bad_metadata: invalid METADATA in " + c2 +
                       "/extra/bad_metadata/metadata.json: "},
      {L::INFO, "Registered 0 custom nodes from " + c2},
      {L::WARNING, "Custom nodes directory does not exist: " + missing},
      {L::WARNING, "Custom nodes path is not a directory: " + file},
      {L::INFO, "Discovering custom nodes from: " + c3},
      {L::WARNING, "Failed to load custom node from " + c3 + "/extra/broken: "},
      {L::INFO, "Registered 0 custom nodes from " + c3},
      {L::INFO, "Discovering custom nodes from: " + c4},
      {L::WARNING, "Failed to load custom node from " + c4 + "/extra/needy: "},
      {L::INFO, "Registered 0 custom nodes from " + c4},
      {L::INFO, "Discovering custom nodes from: " + c5},
      {L::WARNING,
       "Skipping custom node 'custom_one' from " + c5 +
           "/more/custom_one: conflicts with built-in node (built-in takes precedence)"},
      {L::INFO, "Registered 0 custom nodes from " + c5},
  };
  ASSERT_EQ(capture.lines.size(), expected.size());
  // Node directories come in the file system's listing order: the two lines
  // of c2's directories may come either way round.
  if (capture.lines[7].message.starts_with("Failed")) std::swap(capture.lines[7], capture.lines[8]);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(capture.lines[i].level, expected[i].first) << i;
    // Loader errors end with the system's own text; the rest is exact.
    if (expected[i].second.ends_with(": "))
      EXPECT_TRUE(capture.lines[i].message.starts_with(expected[i].second))
          << capture.lines[i].message;
    else
      EXPECT_EQ(capture.lines[i].message, expected[i].second);
  }
  // The loop matched this line only up to its last colon. The rest shows that the problems of
  // several fields are gathered and joined by semicolons, not cut off at the first.
  EXPECT_NE(capture.lines[8].message.find(
                "description: Field required; group: Input should be 'Input', "),
            std::string::npos)
      << capture.lines[8].message;
  EXPECT_NE(capture.lines[16].message.find("libfixture_dependency.so"), std::string::npos);
  // This is the order of registration, not of the alphabet. Refused duplicates and plug-ins that
  // failed to load leave no name behind.
  EXPECT_EQ(registry.list_nodes(), (std::vector<std::string>{"scale", "custom_one"}));
}

TEST(Discovery, SettingOfOnlySeparatorsScansNothingAndSaysNothing) {
  NodeRegistry registry;
  LogCapture capture;
  // The c1 directory serves as the built-in root here. A setting of blanks and colons is not an
  // empty one, so the line about no custom directories, expected below for "", must not appear:
  // three lines in all.
  discover_nodes(registry, roots() / "c1", " : :  ");
  // Only the built-in lines of the (here: c1) built-in root.
  ASSERT_EQ(capture.lines.size(), 3u);
  EXPECT_EQ(capture.lines[2].message, "Registered 1 built-in nodes");

  NodeRegistry empty;
  LogCapture second;
  discover_nodes(empty, roots() / "no_such_root", "");
  EXPECT_EQ(second.lines.back().message,
            "No custom node directories specified in VUROZIVOZE_NODES_DIR");
  EXPECT_EQ(second.lines.back().level, LogLevel::DEBUG);
}

TEST(Discovery, PluginNodesAreCreatedDetectedAndExecuted) {
  NodeRegistry registry;
  discover_nodes(registry, roots() / "builtin", "");
  auto node = registry.create_node("scale", "n1", parse_json(R"({"name": "s", "factor": 2.0})"));
  EXPECT_EQ(registry.detect_node_type(*node), "scale");
  EXPECT_EQ(node->node_class_name(), "ScaleNode");
  boost::asio::io_context io;
  const auto outputs = vz::testing::run(io, node->execute(InputMap{{"value", NodeValue(1.5)}}));
  // The factor 2.0 from the configuration gives 1.5 * 2.0 = 3.0; the default of 1.0 would give
  // 1.5.
  EXPECT_EQ(*outputs->at("output").data.template get_if<double>(), 3.0);

  const auto info = registry.get_public_node_info("scale");
  EXPECT_EQ(info.input_schema.at("value"), "float");
  EXPECT_EQ(info.version, "1.2.0");
  // Holds just the node's own field, as name belongs to the base schema. The required list is
  // empty because factor has a default.
  EXPECT_EQ(
      to_json_text(info.node_config_schema),
      R"({"properties":{"factor":{"default":1.0,"description":"Multiplier","title":"Factor","type":"number"}},"required":[],"type":"object"})");
  EXPECT_THROW(registry.create_node("scale", "n2", parse_json(R"({"factor": 2})")),
               ValidationError);
}

// Two plug-ins define classes of the same names; each unit's node type is
// paired with its own configuration type, not with the configuration whose
// name sorts last, and neither plug-in's classes stand in for the other's.
TEST(Discovery, EachPluginKeepsItsOwnClassesAndPairsItsNodeTypeWithItsConfiguration) {
  NodeRegistry registry;
  discover_nodes(registry, roots() / "twins", "");
  auto types = registry.list_nodes();
  // Sorted because registration follows the directory listing, which has no fixed order.
  std::sort(types.begin(), types.end());
  ASSERT_EQ(types, (std::vector<std::string>{"twin_a", "twin_b"}));

  boost::asio::io_context io;
  // The configuration gives only a name, so factor comes from the default in the plug-in's own
  // AlphaConfig. For twin_b that makes 1.5 * 3.0 = 4.5; paired with twin_a's class it would give
  // 3.0.
  for (const auto& [node_type, factor] : {std::pair{"twin_a", 2.0}, std::pair{"twin_b", 3.0}}) {
    auto node = registry.create_node(node_type, "n", parse_json(R"({"name": "t"})"));
    EXPECT_EQ(node->node_class_name(), "BetaNode");
    // Both plug-ins' nodes answer BetaNode, so the class name alone could not tell which type this
    // node is.
    EXPECT_EQ(registry.detect_node_type(*node), node_type);
    EXPECT_EQ(registry.get_config_class(node_type).name, "AlphaConfig");
    const auto schema = registry.get_public_node_info(node_type).node_config_schema;
    EXPECT_EQ(to_json_text(schema.at("properties").at("factor").at("default")),
              to_json_text(factor))
        << node_type;
    const auto outputs = vz::testing::run(io, node->execute(InputMap{{"value", NodeValue(1.5)}}));
    EXPECT_EQ(*outputs->at("output").data.template get_if<double>(), 1.5 * factor) << node_type;
  }
}

// Node types compiled into the test, for the registry's own rules.
enum class Mode { FAST, SLOW };

}  // namespace

// A specialisation has to stand in a namespace that encloses the primary template, so the unnamed
// namespace is closed before it and opened again after. It also has to come before the code that
// uses Mode as a record field.
template <>
struct EnumTraits<Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array values{std::pair{Mode::FAST, std::string_view("fast")},
                                     std::pair{Mode::SLOW, std::string_view("slow")}};
};

namespace {

// Both fields are required in JSON whatever their initial values here. Those values count when the
// struct is built directly, as StaticPortsAndRoutesNeedNoNode does.
struct ModeConfig : NodeConfigOf<ModeConfig> {
  Mode mode = Mode::FAST;
  int count = 0;
  static constexpr std::string_view record_name = "ModeConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{required_field(&ModeConfig::mode, "mode"),
                                     required_field(&ModeConfig::count, "count")});
  }
};

// Its required integer is one a probe can fill, so a node type using it can be built to list its
// ports, unlike the same type with ModeConfig.
struct CountConfig : NodeConfigOf<CountConfig> {
  int count = 0;
  static constexpr std::string_view record_name = "CountConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{required_field(&CountConfig::count, "count")});
  }
};

template <class Config, bool InputFails>
class TestNode : public Node<TestNode<Config, InputFails>, Config> {
 public:
  static constexpr std::string_view class_name = "TestNode";
  using Node<TestNode<Config, InputFails>, Config>::Node;
  // Ports declared this way are known only from an object, so the registry must build a node to
  // list them. InputFails picks, at compile time, a class whose inputs throw while its outputs
  // still answer.
  PortSchema get_input_schema() const override {
    if (InputFails) throw std::runtime_error("no inputs today");
    return {{"items", PortType::list_of(PortType::optional(PortType::float_()))}};
  }
  PortSchema get_output_schema() const override {
    return {{"map", PortType::dict_of(PortType::str(), PortType::int_())},
            {"any", PortType::any()}};
  }
  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap&) override {
    co_return NodeOutputs{};
  }
};

struct EchoRequest {
  std::string text;
  static constexpr std::string_view record_name = "EchoRequest";
  static auto record_fields() { return std::tuple{required_field(&EchoRequest::text, "text")}; }
};

// Ports the same for every configuration, declared statically, and one
// route declared once.
class StaticNode : public Node<StaticNode, ModeConfig> {
 public:
  static constexpr std::string_view class_name = "StaticNode";
  using Node::Node;
  static PortSchema input_ports() { return {{"in", PortType::dataset()}}; }
  static PortSchema output_ports() { return {{"out", PortType::float_()}}; }
  static std::vector<NodeRoute> routes() {
    // The member function is a template argument, so the request and response models can follow
    // from echo's own signature.
    return {node_route<&StaticNode::echo>({.path = "echo", .method = "post"})};
  }
  boost::asio::awaitable<EchoRequest> echo(EchoRequest request) { co_return request; }
  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap&) override {
    co_return NodeOutputs{};
  }
};

NodeMetadata metadata(std::string type, NodeGroup group, std::string description,
                      std::vector<std::string> tags = {}) {
  NodeMetadata m;
  m.node_type = type;
  m.name = type + " node";
  m.description = std::move(description);
  m.group = group;
  m.tags = std::move(tags);
  return m;
}

TEST(Registry, PublicInfoProbesWhatItCanAndNeverFails) {
  NodeRegistry r;
  r.register_node("counting", node_class_of<TestNode<CountConfig, false>>(),
                  config_class_of<CountConfig>(), metadata("counting", NodeGroup::PROCESSING, "x"));
  r.register_node("moded", node_class_of<TestNode<ModeConfig, false>>(),
                  config_class_of<ModeConfig>(), metadata("moded", NodeGroup::PROCESSING, "x"));
  r.register_node("no_inputs", node_class_of<TestNode<CountConfig, true>>(),
                  config_class_of<CountConfig>(), metadata("no_inputs", NodeGroup::OUTPUT, "x"));

  const auto counting = r.get_public_node_info("counting");
  EXPECT_EQ(counting.input_schema.at("items"), "list[Union[float, null]]");
  EXPECT_EQ(counting.output_schema.at("map"), "dict[str, int]");
  EXPECT_EQ(counting.output_schema.at("any"), "Any");
  // The required keys are split between two schemas: name comes from the base configuration, count
  // from the node's own.
  EXPECT_EQ(to_json_text(counting.base_config_schema.at("required")), R"(["name"])");
  EXPECT_EQ(to_json_text(counting.node_config_schema.at("required")), R"(["count"])");

  // An enumeration field gets the empty text in the probe, which it refuses.
  const auto moded = r.get_public_node_info("moded");
  EXPECT_TRUE(moded.input_schema.empty());
  EXPECT_TRUE(moded.output_schema.empty());
  // The configuration schema needs no node object, so it is filled in although both port lists are
  // empty.
  EXPECT_TRUE(moded.node_config_schema.contains("$defs"));

  const auto no_inputs = r.get_public_node_info("no_inputs");
  // The exception from get_input_schema empties only the inputs. Both output ports are still
  // listed, so a failure on one side must not cost the other.
  EXPECT_TRUE(no_inputs.input_schema.empty());
  EXPECT_EQ(no_inputs.output_schema.size(), 2u);

  EXPECT_EQ(_format_type_annotation(std::nullopt), "missing");
  EXPECT_EQ(_format_type_annotation(PortType::optional(PortType::dataset())),
            "Union[DataSet, null]");
}

// A configuration no probe can satisfy (see "moded" above) still lists the
// ports a node type declares statically: no node is built for them.
TEST(Registry, StaticPortsAndRoutesNeedNoNode) {
  NodeRegistry r;
  r.register_node("static", node_class_of<StaticNode>(), config_class_of<ModeConfig>(),
                  metadata("static", NodeGroup::PROCESSING, "x"));
  const auto info = r.get_public_node_info("static");
  EXPECT_EQ(info.input_schema.at("in"), "DataSet");
  EXPECT_EQ(info.output_schema.at("out"), "float");

  const auto endpoints = r.get_custom_endpoints("static");
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].handler_name, "echo");
  ASSERT_TRUE(endpoints[0].request_model && endpoints[0].response_model);
  EXPECT_EQ(endpoints[0].request_model->name, "EchoRequest");
  EXPECT_EQ(endpoints[0].response_model->name, "EchoRequest");

  auto config = std::make_shared<ModeConfig>();
  config->name = "s";
  StaticNode node("n", config);
  const NodeOperation* echo = node.find_operation("echo");
  ASSERT_NE(echo, nullptr);
  // echo takes an EchoRequest, hence a body. An unknown operation name gives null and not an
  // exception.
  EXPECT_TRUE(echo->takes_body);
  EXPECT_EQ(node.find_operation("other"), nullptr);
  EXPECT_EQ(node.get_output_schema().begin()->first, "out");
}

TEST(Registry, RegistrationErrorsGroupsAndSearch) {
  NodeRegistry r;
  const auto groups = r.get_nodes_by_group();
  // A registry without nodes still lists its groups, and INPUT comes first.
  ASSERT_EQ(groups.size(), 6u);
  EXPECT_EQ(groups.begin()->first, NodeGroup::INPUT);

  r.register_node("a", node_class_of<TestNode<CountConfig, false>>(),
                  config_class_of<CountConfig>(),
                  metadata("a", NodeGroup::FILTERING, "Removes rows by a Filter", {"b"}));
  r.register_node("b", node_class_of<TestNode<CountConfig, false>>(),
                  config_class_of<CountConfig>(), metadata("b", NodeGroup::INPUT, "Reads", {"B"}));
  // The second registration differs in group and description, yet the type name alone decides that
  // it is a duplicate.
  try {
    r.register_node("a", node_class_of<TestNode<CountConfig, false>>(),
                    config_class_of<CountConfig>(), metadata("a", NodeGroup::INPUT, ""));
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Node type 'a' is already registered");
  }
  // A real node class with one flag turned off, so that flag alone must cause the refusal.
  NodeClass not_a_node = node_class_of<TestNode<CountConfig, false>>();
  not_a_node.is_workflow_node = false;
  EXPECT_THROW(r.register_node("c", not_a_node, config_class_of<CountConfig>(),
                               metadata("c", NodeGroup::INPUT, "")),
               TypeError);
  // A configuration class without its type could never build a configuration.
  ConfigClass no_type = config_class_of<CountConfig>();
  no_type.type = nullptr;
  EXPECT_THROW(r.register_node("d", node_class_of<TestNode<CountConfig, false>>(), no_type,
                               metadata("d", NodeGroup::INPUT, "")),
               TypeError);
  EXPECT_FALSE(r.contains("d"));
  try {
    r.get_node_info("zzz");
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Unknown node type: zzz");
  }

  EXPECT_EQ(r.list_nodes(NodeGroup::FILTERING), (std::vector<std::string>{"a"}));
  auto names = [](const std::vector<NodeRegistryInfo>& infos) {
    std::vector<std::string> out;
    for (const auto& i : infos) out.push_back(i.node_type);
    return out;
  };
  // FILTER finds a, whose description says Filter, so text ignores letter case. Tags are stricter:
  // with b and c asked for, a matches by its single tag b, while node b, tagged B, does not.
  EXPECT_EQ(names(r.search_nodes("FILTER")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(r.search_nodes(std::nullopt, std::nullopt, std::vector<std::string>{"b", "c"})),
            (std::vector<std::string>{"a"}));
  // Empty text rules nothing out, which leaves the group as the only condition.
  EXPECT_EQ(names(r.search_nodes("", NodeGroup::INPUT)), (std::vector<std::string>{"b"}));
  r.unregister_node("a");
  EXPECT_TRUE(r.list_nodes(NodeGroup::FILTERING).empty());
}

}  // namespace
}  // namespace vz
