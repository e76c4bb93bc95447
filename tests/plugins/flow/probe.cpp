// A test node type that serves routes of its own below each of its nodes: a
// POST with a request record, a GET that reads the node's workflow, one that
// fails, and one whose operation does not exist.
#include <stdexcept>

#include "vurozivoze/nodes/plugin.hpp"
#include "workflow/graph.hpp"

namespace {

// Pairs a trivial node, whose run just outputs its configured offset, with a set of HTTP routes
// handled by the node's own methods. get_custom_endpoints describes the routes and operations maps
// handler names to member functions, so a request goes from path to handler name to method. The
// record types give the JSON shapes of requests and answers. The handlers keep no state between
// calls; shift reads the same offset as the run does.
struct ProbeConfig : vz::NodeConfigOf<ProbeConfig> {
  double offset = 0;
  static constexpr std::string_view record_name = "ProbeConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{vz::field(&ProbeConfig::offset, "offset", "Added to values")});
  }
};

struct ShiftRequest {
  std::vector<double> values;
  static constexpr std::string_view record_name = "ShiftRequest";
  static auto record_fields() {
    return std::tuple{vz::required_field(&ShiftRequest::values, "values", "Numbers to shift")};
  }
};

struct ShiftAnswer {
  std::vector<double> shifted;
  static constexpr std::string_view record_name = "ShiftAnswer";
  static auto record_fields() {
    return std::tuple{vz::required_field(&ShiftAnswer::shifted, "shifted", "The numbers shifted")};
  }
};

struct Surroundings {
  std::string workflow_id;
  std::int64_t node_count = 0;
  static constexpr std::string_view record_name = "Surroundings";
  static auto record_fields() {
    return std::tuple{vz::required_field(&Surroundings::workflow_id, "workflow_id", "Its workflow"),
                      vz::required_field(&Surroundings::node_count, "node_count", "Nodes in it")};
  }
};

class ProbeNode : public vz::Node<ProbeNode, ProbeConfig> {
 public:
  static constexpr std::string_view class_name = "ProbeNode";
  using Node::Node;
  vz::PortSchema get_input_schema() const override { return {}; }
  vz::PortSchema get_output_schema() const override { return {{"output", vz::PortType::float_()}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap&) override {
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{cfg().offset}}};
  }

  // Each handler_name is the key looked for in operations(), so the two tables must be changed
  // together. The entry named absent has no partner there, which gives the route without an
  // operation.
  static std::vector<vz::NodeEndpointDefinition> get_custom_endpoints() {
    return {{.path = "shift",
             .method = "post",
             .handler_name = "shift",
             .response_model = vz::record_model<ShiftAnswer>(),
             .request_model = vz::record_model<ShiftRequest>()},
            {.path = "surroundings",
             .method = "get",
             .handler_name = "surroundings",
             .response_model = vz::record_model<Surroundings>(),
             .summary = "Where the node sits",
             .tags = {"probing"}},
            {.path = "explode", .method = "GET", .handler_name = "explode"},
            {.path = "absent", .method = "get", .handler_name = "absent"}};
  }
  static vz::NodeOperations operations() {
    return {{"shift", vz::operation<&ProbeNode::shift>()},
            {"surroundings", vz::operation<&ProbeNode::surroundings>()},
            {"explode", vz::operation<&ProbeNode::explode>()}};
  }

  // The request is taken by value so that it lives in the coroutine frame; the body starts only
  // when awaited, by which time a referenced argument could be gone. With offset 2.5, the values 1
  // and 4 become 3.5 and 6.5, in the same order; an empty list gives an empty answer.
  boost::asio::awaitable<ShiftAnswer> shift(ShiftRequest request) {
    ShiftAnswer answer;
    for (double v : request.values) answer.shifted.push_back(v + cfg().offset);
    co_return answer;
  }
  boost::asio::awaitable<Surroundings> surroundings(vz::WorkflowGraph& workflow);
  boost::asio::awaitable<boost::json::value> explode() {
    throw vz::NotFound("nothing to see here");
    // Never reached; the co_return keeps this a coroutine, so the exception is delivered to
    // whoever awaits it.
    co_return nullptr;
  }
};

boost::asio::awaitable<Surroundings> ProbeNode::surroundings(vz::WorkflowGraph& workflow) {
  // The cast is needed because brace initialization rejects the narrowing from an unsigned size to
  // the signed field.
  co_return Surroundings{workflow.workflow_id, static_cast<std::int64_t>(workflow.nodes().size())};
}

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<ProbeNode>(); }
