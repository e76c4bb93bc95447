#pragma once

#include "nodes/node_executor.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::executors {

// Runs the node type's work in the service: on the event loop and the
// worker pool, exactly as a node without an executor does.
class InlineExecutor final : public NodeExecutor {
 public:
  std::string_view name() const override { return "inline"; }
  boost::asio::awaitable<NodeOutputs> run(WorkflowNode& node, const InputMap& inputs,
                                          const std::string&, std::stop_token) override {
    co_return co_await node._execute_impl(inputs);
  }
};

}  // namespace vz::executors
