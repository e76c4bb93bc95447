#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vurozivoze/core/indexed_map.hpp"
#include "vurozivoze/nodes/node_config.hpp"
#include "vurozivoze/nodes/node_environment.hpp"
#include "vurozivoze/nodes/node_route.hpp"
#include "vurozivoze/nodes/node_types.hpp"

namespace vz {

// The abstract base of every node type. It owns the node's configuration,
// incoming connections, outputs and output cache, and gives every node type
// status tracking with timing, content-addressed caching, input validation
// and publication of each status change.
//
// A node type supplies its configuration type, its two port schemas and its
// own work (`_execute_impl`); deriving from `Node<Derived, Config>` below does
// the rest. All operations run on the service's event loop; the node takes no
// lock.
class WorkflowNode {
 public:
  // Throws InvalidArgument when `config` is null.
  WorkflowNode(std::string node_id, std::shared_ptr<const NodeConfig> config,
               std::optional<std::string> workflow_id = std::nullopt);
  virtual ~WorkflowNode();

  // The node type's own name (its class name), part of every cache key.
  virtual std::string_view node_class_name() const = 0;

  // The operation the node type serves under `name` (see node_operation.hpp),
  // or null.
  virtual const NodeOperation* find_operation(std::string_view name) const;
  // The operation under `name` whose body is a file, or null.
  virtual const NodeFileOperation* find_file_operation(std::string_view name) const;
  // The operation under `name` whose answer is a file, or null.
  virtual const NodeDownloadOperation* find_download_operation(std::string_view name) const;

  // Records an incoming connection; the same source and output twice on one
  // port is refused.
  void add_input(const std::string& input_key, const std::string& source_node_id,
                 const std::string& output_key = "output");

  // The configuration without the four base fields; override to leave out
  // further fields that do not change the results.
  virtual boost::json::object get_cache_relevant_config() const;
  std::string get_cache_key(const InputMap& input_data) const;
  // The key for already computed input fingerprints (key order).
  std::string cache_key_from(
      const std::vector<std::pair<std::string, std::string>>& fingerprints) const;
  OutputsPtr get_cached_output(const std::string& cache_key) const;
  void set_cached_output(const std::string& cache_key, OutputsPtr outputs);

  // Reports a status change of this node to its environment's observer when
  // it belongs to a workflow; never fails.
  boost::asio::awaitable<void> _emit_status_change(
      NodeStatus status, std::optional<std::string> error_message = std::nullopt,
      std::optional<double> execution_time = std::nullopt);

  // Runs the node: cache lookup, the node type's work, status and events.
  // Failures are recorded and then passed on unchanged. `stop` is the stop
  // request of the workflow run the execution belongs to (none when the node
  // runs on its own); the node type reads it through stop_token(). When the
  // stop was requested by the time the work returns, the execution fails
  // with OperationCancelled and its outputs are dropped.
  boost::asio::awaitable<OutputsPtr> execute(InputMap input_data, std::stop_token stop = {});

  // The node type's own work. Must not change the input values: they are
  // upstream outputs and may sit in upstream caches.
  virtual boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap& input_data) = 0;
  virtual PortSchema get_input_schema() const = 0;
  virtual PortSchema get_output_schema() const = 0;

  // True when the inputs fit the input ports; throws InvalidArgument or
  // TypeError naming the first offending port otherwise.
  bool validate_inputs(const InputMap& input_data) const;

  NodeStatusInfo get_status_info() const;

  // The configuration the work under way uses: while executions run, the one
  // the latest of them started with (kept alive until the last of them ends,
  // whatever replaces `config` meanwhile); otherwise `config`.
  const NodeConfig& run_config() const {
    return run_configs_.empty() ? *config : *run_configs_.back();
  }

  // The stop request of the execution under way (the latest, when several
  // overlap); a token that never stops when none runs. Long work checks it:
  // on the loop with throw_if_stop_requested(), and on the worker pool by
  // capturing the token by value in the callable handed to run_off_loop and
  // calling vz::throw_if_stopped(token) in its loops. Cancelling a workflow
  // run requests the stop.
  std::stop_token stop_token() const;
  // Throws OperationCancelled when stop_token() was asked to stop.
  void throw_if_stop_requested() const;

  // Called after the configuration was replaced; the default keeps cache,
  // outputs and status.
  virtual boost::asio::awaitable<void> on_config_changed(
      std::shared_ptr<const NodeConfig> old_config, std::shared_ptr<const NodeConfig> new_config);

  // Empties the output cache (and gives its bytes back to the cache budget);
  // node types may do more.
  virtual void clear_cache();

  // The environment the node reports to and counts its cache against; null
  // until a graph (or a test) gives one. Giving another one lets go of the
  // cache entries the old budget counted.
  const NodeEnvironmentPtr& environment() const { return environment_; }
  void set_environment(NodeEnvironmentPtr environment);

  // Fields. `config` is replaced whole, never changed in place.
  const std::string node_id;
  std::shared_ptr<const NodeConfig> config;
  std::optional<std::string> workflow_id;
  NodeStatus status = NodeStatus::PENDING;
  OrderedMap<std::string, std::vector<NodeInput>> inputs;
  OutputsPtr outputs = std::make_shared<const NodeOutputs>();
  std::optional<std::string> error_message;
  std::optional<double> execution_time;
  // Outputs by cache key, in the order they were stored (the order clients
  // list the keys in). The environment's cache budget (nodes/cache_budget.hpp)
  // accounts every entry set through set_cached_output and may evict the
  // least recently used ones when a byte limit is configured.
  IndexedMap<std::string, OutputsPtr> _cache;

 private:
  class RunPin;
  // The configurations of the executions under way, in start order; emptied
  // when the last of them ends.
  std::vector<std::shared_ptr<const NodeConfig>> run_configs_;
  std::vector<std::stop_token> run_stops_;  // beside run_configs_, same order
  std::size_t active_runs_ = 0;
  NodeEnvironmentPtr environment_;
};

// Throws OperationCancelled ("Workflow execution cancelled") when `token`
// was asked to stop. Safe on any thread: the loops of work on the worker pool
// call it with a token captured by value.
void throw_if_stopped(const std::stop_token& token);

// The fingerprint of one input value inside a cache key.
std::string input_fingerprint(const NodeValue& value);

// The base a node type derives from: typed access to its configuration and
// its class name.
//
//   class ScaleNode : public vz::Node<ScaleNode, ScaleConfig> {
//    public:
//     static constexpr std::string_view class_name = "ScaleNode";
//     using Node::Node;
//     vz::PortSchema get_input_schema() const override { return {{"value",
//     vz::PortType::float_()}}; } vz::PortSchema get_output_schema() const override { return
//     {{"output", vz::PortType::float_()}}; } boost::asio::awaitable<vz::NodeOutputs>
//     _execute_impl(const vz::InputMap& in) override;
//   };
template <class Derived, class Config>
class Node : public WorkflowNode {
 public:
  using config_type = Config;
  Node(std::string node_id, std::shared_ptr<const NodeConfig> config,
       std::optional<std::string> workflow_id = std::nullopt)
      : WorkflowNode(std::move(node_id), std::move(config), std::move(workflow_id)) {}

  std::string_view node_class_name() const override { return Derived::class_name; }
  const NodeOperation* find_operation(std::string_view name) const override {
    if constexpr (requires { Derived::routes(); }) {
      const NodeRoute* route = find_route(routes_table(), name);
      return route && route->operation ? &*route->operation : nullptr;
    } else if constexpr (requires { Derived::operations(); }) {
      static const NodeOperations table = Derived::operations();
      for (const auto& [op_name, op] : table)
        if (op_name == name) return &op;
    }
    return nullptr;
  }
  const NodeFileOperation* find_file_operation(std::string_view name) const override {
    if constexpr (requires { Derived::routes(); }) {
      const NodeRoute* route = find_route(routes_table(), name);
      return route && route->file_operation ? &*route->file_operation : nullptr;
    } else if constexpr (requires { Derived::file_operations(); }) {
      static const NodeFileOperations table = Derived::file_operations();
      for (const auto& [op_name, op] : table)
        if (op_name == name) return &op;
    }
    return nullptr;
  }
  const NodeDownloadOperation* find_download_operation(std::string_view name) const override {
    if constexpr (requires { Derived::routes(); }) {
      const NodeRoute* route = find_route(routes_table(), name);
      return route && route->download_operation ? &*route->download_operation : nullptr;
    } else if constexpr (requires { Derived::download_operations(); }) {
      static const NodeDownloadOperations table = Derived::download_operations();
      for (const auto& [op_name, op] : table)
        if (op_name == name) return &op;
    }
    return nullptr;
  }
  // Ports the node type declares statically (static input_ports() and
  // output_ports()), the same for every configuration; a type whose ports
  // follow its configuration overrides these two instead.
  PortSchema get_input_schema() const override {
    if constexpr (requires { Derived::input_ports(); })
      return Derived::input_ports();
    else
      throw InternalError(std::string(Derived::class_name) + " declares no input ports");
  }
  PortSchema get_output_schema() const override {
    if constexpr (requires { Derived::output_ports(); })
      return Derived::output_ports();
    else
      throw InternalError(std::string(Derived::class_name) + " declares no output ports");
  }
  // The configuration as its own type; inside an execution, the one it
  // started with (see run_config), so that replacing the configuration while
  // the execution is suspended changes nothing under its feet.
  const Config& cfg() const { return dynamic_cast<const Config&>(run_config()); }

 private:
  static const std::vector<NodeRoute>& routes_table() {
    static const std::vector<NodeRoute> table = Derived::routes();
    return table;
  }
};

}  // namespace vz
