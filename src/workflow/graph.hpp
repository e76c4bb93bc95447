#pragma once

// One workflow: nodes joined by directed connections, its structural
// operations, the cycle check and execution order, and running it.
//
// Threads: a graph belongs to the service's event loop. It takes no lock;
// the structural operations never suspend, so each runs to its end without
// interleaving. Execution suspends while nodes work, and a structural change
// made meanwhile is seen by the run from then on.
//
// Ownership: the graph owns its nodes (shared with callers that hold them)
// and its connection list. Graphs are held by std::shared_ptr (the workflow
// store, the engine); a concurrent run keeps the graph alive while its
// background tasks finish.
//
// Failures: InvalidArgument with the user-facing messages named below; a
// failed structural operation leaves the graph unchanged. Lookups that may
// miss answer false or empty instead.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vurozivoze/core/enum_traits.hpp"
#include "vurozivoze/core/indexed_map.hpp"
#include "vurozivoze/core/record.hpp"
#include "vurozivoze/core/timestamp.hpp"
#include "vurozivoze/nodes/node_base.hpp"
#include "workflow/connection_validator.hpp"

namespace vz {

// The overall status of a workflow. New graphs are PENDING; execution moves
// them to RUNNING, then COMPLETED or FAILED. Nothing enters PAUSED.
enum class WorkflowStatus { PENDING, RUNNING, COMPLETED, FAILED, PAUSED };

template <>
struct EnumTraits<WorkflowStatus> {
  static constexpr std::string_view name = "WorkflowStatus";
  static constexpr std::array values{
      std::pair{WorkflowStatus::PENDING, std::string_view("pending")},
      std::pair{WorkflowStatus::RUNNING, std::string_view("running")},
      std::pair{WorkflowStatus::COMPLETED, std::string_view("completed")},
      std::pair{WorkflowStatus::FAILED, std::string_view("failed")},
      std::pair{WorkflowStatus::PAUSED, std::string_view("paused")}};
};

// One edge: from an output of one node to an input of another. Two
// connections are the same when all four fields are equal.
struct NodeConnection {
  std::string source_node_id;
  std::string target_node_id;
  std::string source_output_key = "output";
  std::string target_input_key = "dataset";

  static constexpr std::string_view record_name = "NodeConnection";
  static auto record_fields() {
    return std::tuple{required_field(&NodeConnection::source_node_id, "source_node_id",
                                     "ID of the node that produces the value"),
                      required_field(&NodeConnection::target_node_id, "target_node_id",
                                     "ID of the node that receives it"),
                      field(&NodeConnection::source_output_key, "source_output_key",
                            "Key of the source node's output"),
                      field(&NodeConnection::target_input_key, "target_input_key",
                            "Key of the target node's input")};
  }
  friend bool operator==(const NodeConnection&, const NodeConnection&) = default;
};

// Descriptive data of a workflow; both times start at the moment of
// construction.
struct WorkflowMetadata {
  std::string name;
  std::optional<std::string> description;
  Timestamp created_at = now_timestamp();
  Timestamp updated_at = created_at;
  std::vector<std::string> tags;

  static constexpr std::string_view record_name = "WorkflowMetadata";
  static auto record_fields() {
    return std::tuple{required_field(&WorkflowMetadata::name, "name", "Workflow name"),
                      field(&WorkflowMetadata::description, "description", "Workflow description"),
                      field(&WorkflowMetadata::created_at, "created_at", "Creation time"),
                      field(&WorkflowMetadata::updated_at, "updated_at",
                            "Time of the last structural or metadata change"),
                      field(&WorkflowMetadata::tags, "tags", "Free tags")};
  }
};

// Node ID to that node's status record (WorkflowNode::get_status_info), in
// node order. Written as a JSON object.
struct NodeStatusInfos {
  std::vector<std::pair<std::string, NodeStatusInfo>> entries;
};

template <>
struct JsonCodec<NodeStatusInfos> {
  using Map = OrderedMap<std::string, NodeStatusInfo>;
  static bool read(const boost::json::value& v, NodeStatusInfos& out, Location& loc,
                   FieldErrors& e) {
    Map map;
    if (!JsonCodec<Map>::read(v, map, loc, e)) return false;
    out.entries.assign(map.begin(), map.end());
    return true;
  }
  static void write(JsonWriter& w, const NodeStatusInfos& v) {
    w.begin_object();
    for (const auto& [id, info] : v.entries) {
      w.key(id);
      write_record(w, info);
    }
    w.end_object();
  }
  static boost::json::object schema(SchemaContext& ctx) { return JsonCodec<Map>::schema(ctx); }
};

// The state or result of a run, as the execution endpoints write it.
struct ExecutionSummary {
  std::string workflow_id;
  WorkflowStatus status = WorkflowStatus::PENDING;
  std::optional<std::string> error_message;
  std::optional<double> total_execution_time;  // seconds from start to end, when both are set
  std::optional<Timestamp> start_time;
  std::optional<Timestamp> end_time;
  std::int64_t node_count = 0;
  std::int64_t connection_count = 0;
  NodeStatusInfos nodes;

  static constexpr std::string_view record_name = "ExecutionSummary";
  // The run's own fields, then the connection count, then every node's state.
  static auto run_fields() {
    return std::tuple{
        required_field(&ExecutionSummary::workflow_id, "workflow_id", "The workflow's ID"),
        required_field(&ExecutionSummary::status, "status", "Workflow status"),
        field(&ExecutionSummary::error_message, "error_message", "Message of the last failure"),
        field(&ExecutionSummary::total_execution_time, "total_execution_time",
              "Seconds from start to end of the run"),
        field(&ExecutionSummary::start_time, "start_time", "Start of the run"),
        field(&ExecutionSummary::end_time, "end_time", "End of the run"),
        required_field(&ExecutionSummary::node_count, "node_count", "Number of nodes")};
  }
  static auto node_fields() {
    return std::tuple{
        required_field(&ExecutionSummary::nodes, "nodes", "Each node's status record")};
  }
  static auto record_fields() {
    return std::tuple_cat(run_fields(),
                          std::tuple{required_field(&ExecutionSummary::connection_count,
                                                    "connection_count", "Number of connections")},
                          node_fields());
  }
};

using NodePtr = std::shared_ptr<WorkflowNode>;
using NodeMap = IndexedMap<std::string, NodePtr>;

class WorkflowGraph : public std::enable_shared_from_this<WorkflowGraph> {
 public:
  WorkflowGraph(std::string workflow_id, WorkflowMetadata metadata);
  WorkflowGraph(const WorkflowGraph&) = delete;
  WorkflowGraph& operator=(const WorkflowGraph&) = delete;
  // Runs the callbacks given to when_released().
  ~WorkflowGraph();

  // Runs `callback` when the graph is destroyed: once its store has let it
  // go and the last run holding it (a route awaiting it, the tasks of a
  // parallel run still finishing) has ended. On the thread that drops the
  // last reference, the event loop's in practice. The callback must not throw.
  void when_released(std::function<void()> callback);

  // ---- structure (graph.cpp); never suspends

  // Takes the node, sets its workflow_id and its environment to this graph's.
  // "Node with ID '{node_id}' already exists".
  void add_node(NodePtr node);
  // Unhooks the node's outgoing connections from their targets' inputs and
  // drops every connection touching it. False when there is no such node.
  bool remove_node(const std::string& node_id);
  // Checks both ends, refuses an exact duplicate, validates the types when
  // `validate` (the result may carry informational issues), records the
  // input on the target. Returns the validation result, or nullopt when
  // `validate` is false. A connection closing a cycle is accepted.
  std::optional<ConnectionValidationResult> add_connection(const NodeConnection& connection,
                                                           bool validate = true);
  // The validator's verdict on a connection to be made; changes nothing.
  ConnectionValidationResult validate_connection_preview(const NodeConnection& connection) const;
  // Every valid connection from the node to the other nodes (ConnectionValidator).
  std::vector<CompatibleConnection> get_compatible_connections(
      const std::string& source_node_id) const;
  // Removes the first connection equal to the four arguments. False when none.
  bool remove_connection(const std::string& source_node_id, const std::string& target_node_id,
                         const std::string& source_output_key = "output",
                         const std::string& target_input_key = "dataset");

  // Nodes from which `node_id` can be reached / which can be reached from it.
  // Empty for an unknown id. On a cycle through `node_id` the node itself is
  // in its own set.
  std::unordered_set<std::string> get_dependencies(const std::string& node_id) const;
  std::unordered_set<std::string> get_dependents(const std::string& node_id) const;

  // True when the graph has no cycle. Iterative: any depth is fine.
  bool validate_dag() const;
  // Kahn's order (FIFO queue; initial ties by node order, later ties by
  // connection order), cached until the next structural change.
  // "Workflow contains cycles and cannot be executed".
  std::vector<std::string> get_execution_order();

  // ---- execution (execution.cpp); on the event loop

  // Runs the node after its unfinished sources (nodes neither "completed"
  // nor "cached"), depth first along its inputs, without recursion; a cycle
  // among unfinished nodes fails with the cycle message. Publishes no
  // workflow event. "Node '{node_id}' not found", "Source node '{id}' has no
  // output key '{key}'", "Input '{key}' expects a single value but {n}
  // connections exist"; the node's own failures pass through unchanged.
  // `stop`: the stop request of the run the call belongs to; once it is
  // requested no further node starts (OperationCancelled) and the nodes at
  // work see it through WorkflowNode::stop_token().
  boost::asio::awaitable<OutputsPtr> execute_node(std::string node_id, std::stop_token stop = {});
  // One run of the whole workflow: status, times, workflow events, every node
  // in order (sequential) or as soon as its sources are done (parallel). The
  // failure's message is kept in error_message and the failure rethrown.
  boost::asio::awaitable<ExecutionSummary> execute(bool parallel = true);
  // One task per node, started when all its sources succeeded. Fails with
  // the first failure in time; tasks that do not depend on it finish in the
  // background (when the graph is shared-owned; otherwise the call waits for
  // them before it fails), and cancel() still reaches them until the last
  // one ends. A stop request fails it at once with
  // OperationCancelled and starts no further task.
  boost::asio::awaitable<void> _execute_parallel(std::vector<std::string> order,
                                                 std::stop_token stop = {});
  // Cancels every run of this graph under way (execute): no node starts any
  // more, the nodes at work are asked to stop through their stop token, and
  // each run ends "failed" with "Workflow execution cancelled" and its
  // workflow-failed event. False, changing nothing, when no run is under way.
  bool cancel();
  // True while at least one execute() of this graph is under way, or tasks
  // of a concurrent run that failed are still at work in the background.
  bool is_running() const { return !active_runs_.empty(); }
  // The summary of the current state; at any time.
  ExecutionSummary get_execution_summary() const;

  // ---- what the graph reports to (run events, node status, cache budget):
  // given by the service that keeps the graph, passed on to every node.
  // Without one, runs report to nobody.
  void attach(NodeEnvironmentPtr environment);
  const NodeEnvironmentPtr& environment() const { return environment_; }

  // ---- read access to the structure
  const NodeMap& nodes() const { return nodes_; }
  // The node, or null.
  NodePtr get_node(const std::string& node_id) const;
  const std::vector<NodeConnection>& connections() const { return connections_; }
  // The cached order; nullopt until computed after the last structural change.
  const std::optional<std::vector<std::string>>& execution_order() const {
    return execution_order_;
  }

  // ---- fields
  const std::string workflow_id;
  WorkflowMetadata metadata;
  WorkflowStatus status = WorkflowStatus::PENDING;
  std::optional<std::string> error_message;  // of the last failed run
  std::optional<Timestamp> start_time;
  std::optional<Timestamp> end_time;
  ConnectionValidator connection_validator;

 private:
  // After a structural change: drop the cached order, touch updated_at.
  void structure_changed();
  // Removes (source, output_key) entries from the target's input list; an
  // emptied key goes away.
  static void unhook_input(WorkflowNode& target, const std::string& input_key,
                           const std::string& source_node_id, const std::string& output_key);
  static std::string connection_key(const NodeConnection& c);
  std::unordered_set<std::string> reachable(const std::string& node_id, bool upstream) const;

  NodeMap nodes_;
  std::vector<NodeConnection> connections_;
  // One stop source per execute() under way, in start order.
  std::vector<std::shared_ptr<std::stop_source>> active_runs_;
  std::unordered_set<std::string> connection_keys_;  // for the duplicate check
  std::optional<std::vector<std::string>> execution_order_;
  std::vector<std::function<void()>> on_release_;
  NodeEnvironmentPtr environment_;
};

using WorkflowGraphPtr = std::shared_ptr<WorkflowGraph>;

// The message of every refusal to order or run a graph with a cycle.
inline constexpr std::string_view kCycleMessage = "Workflow contains cycles and cannot be executed";
// The message of a run ended by cancel().
inline constexpr std::string_view kCancelledMessage = "Workflow execution cancelled";

}  // namespace vz
