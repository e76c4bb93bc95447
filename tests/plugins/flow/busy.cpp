// A test node type: keeps one worker thread busy for the configured time,
// then gives the number of loop turns it made (benchmarks and overlap tests).
// It stops early, failing, when its workflow run is cancelled, unless told
// not to heed the cancellation (work that cannot be interrupted).
#include <chrono>
#include <cstdint>

#include "vurozivoze/core/off_loop.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace {

struct BusyConfig : vz::NodeConfigOf<BusyConfig> {
  double seconds = 0.1;
  bool heed_stop = true;
  static constexpr std::string_view record_name = "BusyConfig";
  static auto record_fields() {
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{vz::field(&BusyConfig::seconds, "seconds", "Work time"),
                   vz::field(&BusyConfig::heed_stop, "heed_stop",
                             "Whether the work stops when its run is cancelled")});
  }
};

class BusyNode : public vz::Node<BusyNode, BusyConfig> {
 public:
  static constexpr std::string_view class_name = "BusyNode";
  using Node::Node;
  vz::PortSchema get_input_schema() const override { return {}; }
  vz::PortSchema get_output_schema() const override { return {{"output", vz::PortType::float_()}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap&) override {
    const auto work = std::chrono::duration<double>(cfg().seconds);
    auto spin = vz::run_off_loop([work, heed = cfg().heed_stop, stop = stop_token()] {
      const auto end = std::chrono::steady_clock::now() + work;
      double turns = 0;
      while (std::chrono::steady_clock::now() < end) {
        turns += 1;
        // The token is read every 4,096 turns: often enough to stop within
        // microseconds, rarely enough to cost nothing.
        if (heed && (static_cast<std::uint64_t>(turns) & 4095u) == 0) vz::throw_if_stopped(stop);
      }
      return turns;
    });
    const double turns = co_await std::move(spin);
    co_return vz::NodeOutputs{{"output", vz::NodeOutput{turns}}};
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) { registrar.add_node<BusyNode>(); }
