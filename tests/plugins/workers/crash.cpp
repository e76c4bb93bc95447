// A test node type whose work crashes its process (a null write), after a
// line on its error output.
#include <csignal>
#include <cstdio>

#include "vurozivoze/nodes/plugin.hpp"

namespace {

struct CrashConfig : vz::NodeConfigOf<CrashConfig> {
  static constexpr std::string_view record_name = "CrashConfig";
  static auto record_fields() { return NodeConfig::record_fields(); }
};

class CrashNode : public vz::Node<CrashNode, CrashConfig> {
 public:
  static constexpr std::string_view class_name = "CrashNode";
  using Node::Node;
  static vz::PortSchema input_ports() { return {}; }
  static vz::PortSchema output_ports() { return {{"output", vz::PortType::float_()}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap&) override {
    std::fprintf(stderr, "crash node: about to fail\n");
    std::fflush(stderr);
    std::raise(SIGSEGV);
    co_return vz::NodeOutputs{};
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<CrashNode>(); }
