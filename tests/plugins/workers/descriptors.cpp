// A test node type that lists the descriptors its process holds open.
#include <dirent.h>

#include <cstdlib>

#include "vurozivoze/nodes/plugin.hpp"

namespace {

// Reads the process's own descriptor directory in Linux's /proc and gives the numbers found there
// as a list of integers, in the order the directory returns them.
struct DescriptorsConfig : vz::NodeConfigOf<DescriptorsConfig> {
  static constexpr std::string_view record_name = "DescriptorsConfig";
  static auto record_fields() { return NodeConfig::record_fields(); }
};

class DescriptorsNode : public vz::Node<DescriptorsNode, DescriptorsConfig> {
 public:
  static constexpr std::string_view class_name = "DescriptorsNode";
  using Node::Node;
  static vz::PortSchema input_ports() { return {}; }
  static vz::PortSchema output_ports() { return {{"output", vz::PortType::plain("list")}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap&) override {
    vz::NodeValue::List open;
    // If the directory cannot be opened, the output is an empty list. Otherwise the list also
    // includes the descriptor that opendir itself holds during the scan.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      // Skips the "." and ".." entries; the other names are decimal descriptor numbers.
      while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') open.emplace_back(std::int64_t{std::atoll(entry->d_name)});
      ::closedir(dir);
    }
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{vz::NodeValue(std::move(open))}}};
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<DescriptorsNode>(); }
