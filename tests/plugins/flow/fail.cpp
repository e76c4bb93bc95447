// A test node type: fails with the configured message, as a plain error or
// as something the work could not find.
#include <stdexcept>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace {

// Ends each run of the node with an exception, so the declared output never gets a value; the
// configuration supplies the text and picks the exception type.
struct FailConfig : vz::NodeConfigOf<FailConfig> {
  std::string message = "boom";
  bool not_found = false;
  static constexpr std::string_view record_name = "FailConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{vz::field(&FailConfig::message, "message", "Failure text"),
                                     vz::field(&FailConfig::not_found, "not_found",
                                               "Fail as a missing thing (a file, a run)")});
  }
};

class FailNode : public vz::Node<FailNode, FailConfig> {
 public:
  static constexpr std::string_view class_name = "FailNode";
  using Node::Node;
  vz::PortSchema get_input_schema() const override {
    // The input is optional and never read, so the node fails the same way with or without a
    // connection.
    return {{"value", vz::PortType::optional(vz::PortType::float_())}};
  }
  vz::PortSchema get_output_schema() const override { return {{"output", vz::PortType::float_()}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap&) override {
    if (cfg().not_found) throw vz::NotFound(cfg().message);
    throw std::runtime_error(cfg().message);
    // Never reached, but it makes the function a coroutine: without it the exception would leave
    // the call itself instead of surfacing at the co_await.
    co_return vz::NodeOutputs{};
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<FailNode>(); }
