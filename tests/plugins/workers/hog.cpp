// A test node type that allocates the configured number of megabytes, in
// blocks, touching each; like the surrogate's starts it catches a failed
// allocation and carries on with what it has, so that only a limit that ends
// the process keeps it from answering with a smaller result.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "vurozivoze/nodes/plugin.hpp"

namespace {

struct HogConfig : vz::NodeConfigOf<HogConfig> {
  std::int64_t megabytes = 1;
  static constexpr std::string_view record_name = "HogConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{vz::field(&HogConfig::megabytes, "megabytes", "To allocate")});
  }
};

class HogNode : public vz::Node<HogNode, HogConfig> {
 public:
  static constexpr std::string_view class_name = "HogNode";
  using Node::Node;
  static vz::PortSchema input_ports() { return {}; }
  static vz::PortSchema output_ports() { return {{"output", vz::PortType::int_()}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap&) override {
    std::vector<std::unique_ptr<char[]>> blocks;
    std::int64_t got = 0;
    try {
      for (; got < cfg().megabytes; ++got) {
        blocks.emplace_back(new char[1 << 20]);
        std::memset(blocks.back().get(), 1, 1 << 20);
      }
    } catch (const std::bad_alloc&) {
      // Carries on with less.
    }
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{got}}};
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<HogNode>(); }
