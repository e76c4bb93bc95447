// A test node type that sleeps for the configured seconds, ignoring stop
// requests (a blocking call no executor can interrupt from inside), then
// gives its input value back.
#include <chrono>
#include <thread>

#include "vurozivoze/nodes/plugin.hpp"

namespace {

struct SleeperConfig : vz::NodeConfigOf<SleeperConfig> {
  double seconds = 0.0;
  static constexpr std::string_view record_name = "SleeperConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{vz::field(&SleeperConfig::seconds, "seconds", "To sleep")});
  }
};

class SleeperNode : public vz::Node<SleeperNode, SleeperConfig> {
 public:
  static constexpr std::string_view class_name = "SleeperNode";
  using Node::Node;
  static vz::PortSchema input_ports() { return {{"value", vz::PortType::any()}}; }
  static vz::PortSchema output_ports() { return {{"output", vz::PortType::any()}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap& inputs) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(cfg().seconds));
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{inputs.at("value")}}};
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<SleeperNode>(); }
