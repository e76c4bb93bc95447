#pragma once

// Node types and helpers for the graph, execution and engine tests: a node
// whose ports are given per instance and whose work adds up its integer
// inputs, can be told to fail or to wait at a gate; a recorder of one
// workflow's events; running a coroutine to its end on a test loop.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/event_manager.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_environment.hpp"
#include "vurozivoze/nodes/node_base.hpp"
#include "workflow/graph.hpp"

namespace vz::testing {

namespace asio = boost::asio;

struct FlowConfig : NodeConfigOf<FlowConfig> {
  std::int64_t add = 1;
  static constexpr std::string_view record_name = "FlowConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(), std::tuple{field(&FlowConfig::add, "add")});
  }
};

// The integer a value stands for in a sum: an int itself, a list the sum of
// its elements, anything else 0.
inline std::int64_t int_value(const NodeValue& v) {
  if (const auto* i = v.get_if<std::int64_t>()) return *i;
  std::int64_t sum = 0;
  if (const auto* list = v.as_list())
    for (const auto& item : *list) sum += int_value(item);
  return sum;
}

// Gives `add` plus the sum of its inputs under every declared output key;
// records each run in a shared log and keeps the inputs it was given.
class FlowNode : public Node<FlowNode, FlowConfig> {
 public:
  static constexpr std::string_view class_name = "FlowNode";

  FlowNode(std::string id, PortSchema inputs, PortSchema outputs, std::int64_t add,
           std::shared_ptr<std::vector<std::string>> run_log)
      : Node(std::move(id), make_config(add)),
        log(std::move(run_log)),
        in_(std::move(inputs)),
        out_(std::move(outputs)) {}

  PortSchema get_input_schema() const override { return in_; }
  PortSchema get_output_schema() const override { return out_; }

  asio::awaitable<NodeOutputs> _execute_impl(const InputMap& in) override {
    ++runs;
    last_inputs = in;
    if (log) log->push_back(node_id);
    if (gate) {
      // Held until the test cancels the gate's wait.
      auto waiting = gate->async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
    }
    if (fail_with) throw std::runtime_error(*fail_with);
    std::int64_t sum = cfg().add;
    for (const auto& [key, value] : in) sum += int_value(value);
    NodeOutputs out;
    for (const auto& [key, type] : out_) out.insert_or_assign(key, NodeOutput{NodeValue(sum)});
    co_return out;
  }

  std::shared_ptr<std::vector<std::string>> log;
  int runs = 0;
  InputMap last_inputs;
  std::optional<std::string> fail_with;
  asio::steady_timer* gate = nullptr;

 private:
  static std::shared_ptr<FlowConfig> make_config(std::int64_t add) {
    auto config = std::make_shared<FlowConfig>();
    config->name = "flow";
    config->add = add;
    return config;
  }
  PortSchema in_;
  PortSchema out_;
};

// The ports most tests use: single int inputs "dataset" and "extra", a list
// input "items"; int outputs "output" and "other".
inline PortSchema default_inputs() {
  return {{"dataset", PortType::int_()},
          {"extra", PortType::int_()},
          {"items", PortType::list_of(PortType::int_())}};
}
inline PortSchema default_outputs() {
  return {{"output", PortType::int_()}, {"other", PortType::int_()}};
}

// A flow node whose declared inputs are all optional, so that unconnected
// ones pass validate_inputs.
inline std::shared_ptr<FlowNode> flow(std::string id,
                                      std::shared_ptr<std::vector<std::string>> log = nullptr,
                                      std::int64_t add = 1) {
  return std::make_shared<FlowNode>(std::move(id), PortSchema{}, default_outputs(), add,
                                    std::move(log));
}

// A flow node with typed inputs (validated at connection time and run time).
inline std::shared_ptr<FlowNode> typed_flow(
    std::string id, PortSchema inputs = default_inputs(),
    std::shared_ptr<std::vector<std::string>> log = nullptr) {
  return std::make_shared<FlowNode>(std::move(id), std::move(inputs), default_outputs(), 1,
                                    std::move(log));
}

inline NodeConnection conn(std::string from, std::string to, std::string input = "dataset",
                           std::string output = "output") {
  return NodeConnection{std::move(from), std::move(to), std::move(output), std::move(input)};
}

// Runs every handler until the loop is idle.
inline void drain_loop(asio::io_context& io) {
  io.restart();
  io.run();
}

// One workflow's events as short texts: "workflow_started",
// "A running", "A completed", "B failed: boom", "workflow_failed: boom",
// "workflow_completed".
class EventLog {
 public:
  EventLog(asio::io_context& io, std::string workflow_id) : io_(io), id_(std::move(workflow_id)) {
    queue_ = run(io_, test_events().subscribe(id_));
  }
  ~EventLog() {
    try {
      run(io_, test_events().unsubscribe(id_, queue_));
    } catch (...) {
    }
  }

  std::vector<std::string> take() {
    std::vector<std::string> texts;
    while (auto event = queue_->try_pop()) texts.push_back(text(*event));
    return texts;
  }

  static std::string text(const WorkflowEvent& e) {
    switch (e.event_type) {
      case EventType::WORKFLOW_STARTED:
        return "workflow_started";
      case EventType::WORKFLOW_COMPLETED:
        return "workflow_completed";
      case EventType::WORKFLOW_FAILED:
        return "workflow_failed: " + std::get<WorkflowFailedData>(e.data).error_message;
      case EventType::NODE_STATUS_CHANGED: {
        const auto& d = std::get<NodeStatusChangedData>(e.data);
        std::string t = d.node_id + " " + d.status;
        if (d.error_message) t += ": " + *d.error_message;
        return t;
      }
    }
    return "?";
  }

 private:
  asio::io_context& io_;
  std::string id_;
  EventQueuePtr queue_;
};

}  // namespace vz::testing
