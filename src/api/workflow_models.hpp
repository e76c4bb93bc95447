/*
 * Ties C++ members to the JSON and query names of the workflow routes: a record has a static
 * record_name and a record_fields() tuple of member pointers with their names, texts and bounds. A
 * member left out of that tuple is not part of the record for a client. A derived record usually
 * joins its base's tuple with its own fields and hides the base's name with its own. The of()
 * functions copy engine objects into answers, and the two JsonCodec specializations cover the
 * output members that are not records themselves. For node outputs, NodeOutputsQuery::windowed()
 * tells a plain request from one for a window, and NodeOutputsResponse holds one of the four
 * matching shapes.
 */
#pragma once

// The request and response records of the workflow routes (workflows, nodes,
// connections, execution, events).
// Every answer of those routes is one of these records, so /openapi.json
// describes each of them exactly.

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "storage/storage.hpp"
#include "vurozivoze/core/record.hpp"
#include "vurozivoze/core/timestamp.hpp"
#include "vurozivoze/nodes/node_base.hpp"
#include "workflow/connection_validator.hpp"
#include "workflow/graph.hpp"

namespace vz {

// A node value as the node routes write it: datasets in their dictionary
// form, numeric arrays as nested arrays, everything else as plain JSON.
template <>
struct JsonCodec<NodeValue> {
  // This specialization has a writer and a schema but no reader, so a record with a NodeValue
  // member can be an answer but not a request body.
  static void write(JsonWriter& w, const NodeValue& v) { write_node_value(w, v); }
  static boost::json::object schema(SchemaContext&) {
    return {{"description",
             "The value: a dataset in its dictionary form, a numeric array as "
             "nested arrays, any other value as plain JSON"}};
  }
};

// A node output's typed metadata record, or an empty object without one.
template <>
struct JsonCodec<std::shared_ptr<const NodeMetadataBase>> {
  static void write(JsonWriter& w, const std::shared_ptr<const NodeMetadataBase>& m) {
    // The pointer may be null. Writing {} then, and not null, keeps the value in line with the
    // schema below, which promises an object.
    if (m) {
      m->write_json(w);
    } else {
      w.begin_object();
      w.end_object();
    }
  }
  static boost::json::object schema(SchemaContext&) { return {{"type", "object"}}; }
};

}  // namespace vz

namespace vz::api {

// ---------------------------------------------------------------------------
// Path and query parameters.

struct WorkflowPath {
  std::string workflow_id;
  static constexpr std::string_view record_name = "WorkflowPath";
  // A tuple even for a single field, so that derived records can put it in front of their own
  // fields with std::tuple_cat.
  static auto record_fields() {
    return std::tuple{
        required_field(&WorkflowPath::workflow_id, "workflow_id", "The workflow's ID")};
  }
};

struct NodePath : WorkflowPath {
  std::string node_id;
  static constexpr std::string_view record_name = "NodePath";
  // Hides the base's function of the same name, so the base's fields have to be joined in by hand.
  // Without the tuple_cat the record would list node_id only, and workflow_id would drop out of
  // it.
  static auto record_fields() {
    return std::tuple_cat(
        WorkflowPath::record_fields(),
        std::tuple{required_field(&NodePath::node_id, "node_id", "The node's ID")});
  }
};

// ---------------------------------------------------------------------------
// Workflows.

struct CreateWorkflowRequest {
  std::string name;
  // The optional keeps "no description" apart from an empty one. The tags below make no such
  // difference: a request without tags leaves the vector empty.
  std::optional<std::string> description;
  std::vector<std::string> tags;

  static constexpr std::string_view record_name = "CreateWorkflowRequest";
  static auto record_fields() {
    return std::tuple{required_field(&CreateWorkflowRequest::name, "name", "Workflow name"),
                      field(&CreateWorkflowRequest::description, "description", "Free description"),
                      field(&CreateWorkflowRequest::tags, "tags", "Free tags")};
  }
};

// Both members are optional, and a missing value and a null one both end as nullopt, which means
// "leave as it is". A client therefore cannot clear the description by sending null.
struct UpdateWorkflowRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;

  static constexpr std::string_view record_name = "UpdateWorkflowRequest";
  static auto record_fields() {
    return std::tuple{
        field(&UpdateWorkflowRequest::name, "name", "New name; null or missing keeps the name"),
        field(&UpdateWorkflowRequest::description, "description",
              "New description; null or missing keeps it")};
  }
};

struct WorkflowResponse {
  std::string workflow_id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  WorkflowStatus status = WorkflowStatus::PENDING;
  Timestamp created_at{};
  Timestamp updated_at{};
  // Both counts are signed 64-bit numbers, while the containers they come from report their size
  // unsigned; of() does the cast.
  std::int64_t node_count = 0;
  std::int64_t connection_count = 0;

  static constexpr std::string_view record_name = "WorkflowResponse";
  static auto record_fields() {
    return std::tuple{required_field(&WorkflowResponse::workflow_id, "workflow_id"),
                      required_field(&WorkflowResponse::name, "name"),
                      field(&WorkflowResponse::description, "description"),
                      required_field(&WorkflowResponse::tags, "tags"),
                      required_field(&WorkflowResponse::status, "status"),
                      required_field(&WorkflowResponse::created_at, "created_at"),
                      required_field(&WorkflowResponse::updated_at, "updated_at"),
                      required_field(&WorkflowResponse::node_count, "node_count"),
                      required_field(&WorkflowResponse::connection_count, "connection_count")};
  }

  // Copies names, tags, times and counts out of the graph at the time of the call. The record does
  // not follow later changes, so it has to be made after the change it is to report, as the import
  // route does after saving.
  static WorkflowResponse of(const WorkflowGraph& graph);
};

// ---------------------------------------------------------------------------
// Nodes.

struct NodeRequest {
  std::string node_type;
  // Kept as a raw JSON object: the record itself asks only for an object and says nothing about
  // the keys and values in it, which depend on the node type.
  boost::json::object config;

  static constexpr std::string_view record_name = "NodeRequest";
  static auto record_fields() {
    return std::tuple{
        required_field(&NodeRequest::node_type, "node_type", "Key of a registered node type"),
        required_field(&NodeRequest::config, "config", "Values of the node's configuration")};
  }
};

struct UpdateNodeConfigRequest {
  // Same shape as NodeRequest::config but with another meaning: it may hold just the values to
  // change, so a missing key is not an error at this level.
  boost::json::object config;

  static constexpr std::string_view record_name = "UpdateNodeConfigRequest";
  static auto record_fields() {
    return std::tuple{required_field(&UpdateNodeConfigRequest::config, "config",
                                     "Some or all configuration values to change")};
  }
};

struct NodeListQuery : WorkflowPath {
  // A plain string, not an enum, because the set of types comes from the registry. "unknown" is a
  // special value here that selects nodes whose type is not registered.
  std::optional<std::string> node_type;

  static constexpr std::string_view record_name = "NodeListQuery";
  static auto record_fields() {
    return std::tuple_cat(WorkflowPath::record_fields(),
                          std::tuple{field(&NodeListQuery::node_type, "node_type",
                                           "Only nodes of this type (\"unknown\": unregistered)")});
  }
};

struct NodeResponse {
  std::string node_id;
  std::string node_type;
  std::string name;
  NodeStatus status = NodeStatus::PENDING;
  std::optional<std::string> error_message;
  std::optional<double> execution_time;
  // True as soon as the node holds one output entry, even if that entry's value is null. Whether a
  // value is there is told for each output by OutputEntry::has_data or OutputState::has_data.
  bool has_outputs = false;
  bool cache_enabled = true;
  boost::json::object config;

  static constexpr std::string_view record_name = "NodeResponse";
  static auto record_fields() {
    return std::tuple{required_field(&NodeResponse::node_id, "node_id"),
                      required_field(&NodeResponse::node_type, "node_type"),
                      required_field(&NodeResponse::name, "name"),
                      required_field(&NodeResponse::status, "status"),
                      field(&NodeResponse::error_message, "error_message"),
                      field(&NodeResponse::execution_time, "execution_time"),
                      required_field(&NodeResponse::has_outputs, "has_outputs"),
                      required_field(&NodeResponse::cache_enabled, "cache_enabled"),
                      required_field(&NodeResponse::config, "config")};
  }

  // The type name is a separate argument because of() does not take it from the node. The
  // configuration is turned into JSON anew on each call.
  static NodeResponse of(const WorkflowNode& node, std::string node_type);
};

// The state of one output after an execution.
struct OutputState {
  // Only whether there is a value and when it was made. The value itself is left out, so the
  // answer to an execution stays small however large the outputs are.
  bool has_data = false;
  Timestamp created_at{};

  static constexpr std::string_view record_name = "OutputState";
  static auto record_fields() {
    return std::tuple{required_field(&OutputState::has_data, "has_data"),
                      required_field(&OutputState::created_at, "created_at")};
  }
};

struct NodeExecutionResponse {
  std::string node_id;
  NodeStatus status = NodeStatus::PENDING;
  // Optional in C++ yet listed with required_field: the key is part of the answer and the value
  // may be null. NodeResponse lists the same member with field instead.
  std::optional<double> execution_time;
  OrderedMap<std::string, OutputState> outputs;
  // The default text reports success whatever the status is, so code that answers with another
  // outcome has to set the message too.
  std::string message = "Node executed successfully";

  static constexpr std::string_view record_name = "NodeExecutionResponse";
  static auto record_fields() {
    return std::tuple{required_field(&NodeExecutionResponse::node_id, "node_id"),
                      required_field(&NodeExecutionResponse::status, "status"),
                      required_field(&NodeExecutionResponse::execution_time, "execution_time"),
                      required_field(&NodeExecutionResponse::outputs, "outputs"),
                      required_field(&NodeExecutionResponse::message, "message")};
  }
};

enum class SortDirection { ASC, DESC };

}  // namespace vz::api

// An explicit specialization has to stand in a namespace that encloses the template, and vz::api
// does not enclose vz::EnumTraits. That is why vz::api is closed above and opened again below. It
// also has to come before the records that use SortDirection, since a specialization must be
// declared before the first use that would instantiate the template.
template <>
struct vz::EnumTraits<vz::api::SortDirection> {
  static constexpr std::string_view name = "SortDirection";
  static constexpr std::array values{
      std::pair{vz::api::SortDirection::ASC, std::string_view("asc")},
      std::pair{vz::api::SortDirection::DESC, std::string_view("desc")}};
};

namespace vz::api {

// Rows of a dataset window when a window is asked for without a limit.
inline constexpr std::int64_t kDefaultWindowRows = 100;

struct NodeOutputsQuery : NodePath {
  // An empty string counts the same as no key at all, so code that reads this must test for both
  // before it looks up a single output.
  std::optional<std::string> output_key;
  // A window of the rows of dataset outputs; any of the four asks for one.
  std::optional<std::int64_t> offset;
  // Presence counts, not the value: with limit=0 the optional is set, so windowed() is true and
  // the window holds no rows. The record sets a lower bound of 0 but no upper one.
  std::optional<std::int64_t> limit;
  std::optional<std::string> sort;
  // Asks for a window even on its own: direction=desc alone makes windowed() true, and the
  // documented defaults then give offset 0 and 100 rows. It orders the column named by sort, so
  // without sort there is no column for it to act on.
  std::optional<SortDirection> direction;

  static constexpr std::string_view record_name = "NodeOutputsQuery";
  static auto record_fields() {
    return std::tuple_cat(
        NodePath::record_fields(),
        std::tuple{field(&NodeOutputsQuery::output_key, "output_key",
                         "Only this output; empty or absent: all outputs"),
                   field(&NodeOutputsQuery::offset, "offset",
                         "Dataset outputs: first row of the window (after sorting); default 0")
                       .at_least(0),
                   field(&NodeOutputsQuery::limit, "limit",
                         "Dataset outputs: most rows in the window; default 100 when a window "
                         "is asked for")
                       .at_least(0),
                   field(&NodeOutputsQuery::sort, "sort",
                         "Dataset outputs: order the rows by this column (a parameter name, or "
                         "design_id) before taking the window; ties keep their order, missing "
                         "values come last"),
                   field(&NodeOutputsQuery::direction, "direction",
                         "Order of sort: asc (default) or desc")});
  }

  // True when any window parameter is given.
  bool windowed() const { return offset || limit || sort || direction; }
};

// One output as the node routes serve it (write-only).
struct OutputEntry {
  Timestamp created_at{};
  // Derived from data by of(): false exactly when the value is null. It spares a client from
  // having to look into data, which may be large.
  bool has_data = false;
  NodeValue data;
  // Points to a const record, so an entry cannot change it. When null, the codec above writes an
  // empty object.
  std::shared_ptr<const NodeMetadataBase> metadata;

  static constexpr std::string_view record_name = "OutputEntry";
  static auto record_fields() {
    return std::tuple{required_field(&OutputEntry::created_at, "created_at"),
                      required_field(&OutputEntry::has_data, "has_data"),
                      required_field(&OutputEntry::data, "data"),
                      required_field(&OutputEntry::metadata, "metadata")};
  }

  static OutputEntry of(const NodeOutput& output);
};

// One output asked for by its key.
struct SingleOutputResponse : OutputEntry {
  std::string node_id;
  std::string output_key;

  static constexpr std::string_view record_name = "SingleOutputResponse";
  // A dataset output may be of many megabytes: written on the worker pool.
  static constexpr bool write_off_loop = true;
  // The two ids come first in the list, then the fields of OutputEntry. A field added to
  // OutputEntry therefore shows up here, and in the windowed records built on it, without a change
  // to them.
  static auto record_fields() {
    return std::tuple_cat(
        std::tuple{required_field(&SingleOutputResponse::node_id, "node_id"),
                   required_field(&SingleOutputResponse::output_key, "output_key")},
        OutputEntry::record_fields());
  }
};

// Every output of a node, by output key in output order.
struct AllOutputsResponse {
  std::string node_id;
  OrderedMap<std::string, OutputEntry> outputs;

  static constexpr std::string_view record_name = "AllOutputsResponse";
  // Needed here as well: this record is not derived from SingleOutputResponse, and with all
  // outputs of a node in one answer it can be larger still.
  static constexpr bool write_off_loop = true;
  static auto record_fields() {
    return std::tuple{required_field(&AllOutputsResponse::node_id, "node_id"),
                      required_field(&AllOutputsResponse::outputs, "outputs")};
  }
};

// Where a window of a dataset output lies in the whole.
struct DatasetWindow {
  // With offset 200, limit 100 and total_rows 250 the window ends at min(300, 250) - 1 = 249, so
  // data holds the 50 rows 200 to 249. An offset at or past total_rows gives an empty window, as
  // does a limit of 0.
  std::int64_t offset = 0;
  // The number asked for, not the number returned. The 0 is only a starting value; the default of
  // kDefaultWindowRows has to be filled in by the code that makes the window.
  std::int64_t limit = 0;
  std::int64_t total_rows = 0;
  // Null when no sorting was asked for. direction has no such state, so it reads ASC by default
  // even then and means something only together with sort.
  std::optional<std::string> sort;
  SortDirection direction = SortDirection::ASC;

  static constexpr std::string_view record_name = "DatasetWindow";
  static auto record_fields() {
    return std::tuple{
        required_field(&DatasetWindow::offset, "offset", "First row of the window"),
        required_field(&DatasetWindow::limit, "limit", "Most rows asked for"),
        required_field(&DatasetWindow::total_rows, "total_rows",
                       "Rows of the whole dataset; data holds rows offset to "
                       "min(offset + limit, total_rows) - 1"),
        required_field(&DatasetWindow::sort, "sort", "The column the rows were ordered by"),
        required_field(&DatasetWindow::direction, "direction", "The order of sort")};
  }
};

// One output when a window was asked for: a dataset's data holds the
// window's rows only (n_designs counts them), and `window` says where they
// lie; other values are whole, with a null window.
struct WindowedOutputEntry : OutputEntry {
  // Listed with required_field, so a client can test this one key for null to tell a cut dataset
  // from a whole value.
  std::optional<DatasetWindow> window;

  static constexpr std::string_view record_name = "WindowedOutputEntry";
  static auto record_fields() {
    return std::tuple_cat(OutputEntry::record_fields(),
                          std::tuple{required_field(&WindowedOutputEntry::window, "window")});
  }
};

// Built in three layers. The joined list is node_id, output_key, then created_at, has_data, data
// and metadata from OutputEntry, then window from WindowedOutputEntry.
struct WindowedSingleOutputResponse : WindowedOutputEntry {
  std::string node_id;
  std::string output_key;

  static constexpr std::string_view record_name = "WindowedSingleOutputResponse";
  // A window does not make the answer small for sure: limit has no upper bound in the query, and
  // values that are not datasets are written whole. WindowedOutputEntry has no such flag to
  // inherit, so it is set here.
  static constexpr bool write_off_loop = true;
  static auto record_fields() {
    return std::tuple_cat(
        std::tuple{required_field(&WindowedSingleOutputResponse::node_id, "node_id"),
                   required_field(&WindowedSingleOutputResponse::output_key, "output_key")},
        WindowedOutputEntry::record_fields());
  }
};

// The windowed counterpart of AllOutputsResponse. Each entry carries its own window, because the
// datasets of one node may differ in total_rows and other outputs have no window at all.
struct WindowedAllOutputsResponse {
  std::string node_id;
  OrderedMap<std::string, WindowedOutputEntry> outputs;

  static constexpr std::string_view record_name = "WindowedAllOutputsResponse";
  static constexpr bool write_off_loop = true;
  static auto record_fields() {
    return std::tuple{required_field(&WindowedAllOutputsResponse::node_id, "node_id"),
                      required_field(&WindowedAllOutputsResponse::outputs, "outputs")};
  }
};

using NodeOutputsResponse = std::variant<AllOutputsResponse, SingleOutputResponse,
                                         WindowedAllOutputsResponse, WindowedSingleOutputResponse>;

// The defaults stand for a node with caching on and nothing cached yet: size 0, no keys and a last
// run that did not come from the cache.
struct CacheInfoResponse {
  std::string node_id;
  bool cache_enabled = true;
  std::int64_t cache_size = 0;
  std::vector<std::string> cache_keys;
  bool last_execution_cached = false;

  static constexpr std::string_view record_name = "CacheInfoResponse";
  static auto record_fields() {
    return std::tuple{
        required_field(&CacheInfoResponse::node_id, "node_id"),
        required_field(&CacheInfoResponse::cache_enabled, "cache_enabled"),
        required_field(&CacheInfoResponse::cache_size, "cache_size"),
        required_field(&CacheInfoResponse::cache_keys, "cache_keys"),
        required_field(&CacheInfoResponse::last_execution_cached, "last_execution_cached")};
  }
};

struct CompatibleConnectionResponse : ::vz::CompatibleConnection {
  static constexpr std::string_view record_name = "CompatibleConnectionResponse";
  // Adds no fields; only the record's name is new. The list holds pointers to members of the base,
  // which also work on an object of the derived type.
  static auto record_fields() { return ::vz::CompatibleConnection::record_fields(); }
};

// ---------------------------------------------------------------------------
// Connections.

// The body of adding or validating a connection: the connection itself.
struct ConnectionRequest : NodeConnection {
  // record_fields is inherited unchanged, so a field added to NodeConnection becomes part of this
  // body too.
  static constexpr std::string_view record_name = "ConnectionRequest";
};

// The connection to remove, from the query.
struct ConnectionQuery : WorkflowPath, NodeConnection {
  static constexpr std::string_view record_name = "ConnectionQuery";
  // Both bases have a record_fields of their own, so without this one the name would be ambiguous
  // and a call would not compile. Joining them lets one query carry the workflow's id and the
  // connection's ends.
  static auto record_fields() {
    return std::tuple_cat(WorkflowPath::record_fields(), NodeConnection::record_fields());
  }
};

struct ValidationIssueResponse : ValidationIssue {
  // Has to stay an aggregate: ConnectionValidationResponse::of builds it as
  // ValidationIssueResponse{issue}, which initializes the base part directly. A constructor of its
  // own could break that.
  static constexpr std::string_view record_name = "ValidationIssueResponse";
};

struct ConnectionValidationResponse {
  bool is_valid = true;
  // The full list in the validator's order. errors and warnings repeat entries from it by
  // severity, so adding up the three lengths counts those issues twice.
  std::vector<ValidationIssueResponse> issues;
  std::vector<ValidationIssueResponse> errors;
  std::vector<ValidationIssueResponse> warnings;

  static constexpr std::string_view record_name = "ConnectionValidationResponse";
  static auto record_fields() {
    return std::tuple{required_field(&ConnectionValidationResponse::is_valid, "is_valid"),
                      field(&ConnectionValidationResponse::issues, "issues"),
                      field(&ConnectionValidationResponse::errors, "errors"),
                      field(&ConnectionValidationResponse::warnings, "warnings")};
  }

  static ConnectionValidationResponse of(const ConnectionValidationResult& result);
};

// ---------------------------------------------------------------------------
// Execution.

struct ExecuteQuery : WorkflowPath {
  // Parallel unless the query says otherwise: when the parameter is missing, the member keeps this
  // value.
  bool parallel = true;
  static constexpr std::string_view record_name = "ExecuteQuery";
  static auto record_fields() {
    return std::tuple_cat(WorkflowPath::record_fields(),
                          std::tuple{field(&ExecuteQuery::parallel, "parallel",
                                           "Start every node as soon as its sources are done")});
  }
};

// The execution summary without its connection count.
struct ExecutionResponse : ExecutionSummary {
  static constexpr std::string_view record_name = "ExecutionResponse";
  static auto record_fields() {
    // Joins two partial lists of the base and so leaves the connection count out of the answer.
    // The object still has that member; it is only not listed.
    return std::tuple_cat(ExecutionSummary::run_fields(), ExecutionSummary::node_fields());
  }
};

struct ExecutionOrderResponse {
  std::string workflow_id;
  std::vector<std::string> execution_order;
  // Starts as true, so code that finds a cycle has to set it to false itself. The same holds for
  // DataFlowResponse.
  bool is_valid_dag = true;
  std::int64_t node_count = 0;
  std::int64_t connection_count = 0;

  static constexpr std::string_view record_name = "ExecutionOrderResponse";
  static auto record_fields() {
    return std::tuple{
        required_field(&ExecutionOrderResponse::workflow_id, "workflow_id"),
        required_field(&ExecutionOrderResponse::execution_order, "execution_order"),
        required_field(&ExecutionOrderResponse::is_valid_dag, "is_valid_dag"),
        required_field(&ExecutionOrderResponse::node_count, "node_count"),
        required_field(&ExecutionOrderResponse::connection_count, "connection_count")};
  }
};

// Has no id member; a node is told apart by its key in DataFlowResponse::nodes.
struct DataFlowNode {
  std::string name;
  std::string type;
  NodeStatus status = NodeStatus::PENDING;
  bool has_outputs = false;
  // A list for each key, so one input can have several entries.
  OrderedMap<std::string, std::vector<NodeInput>> inputs;
  // Names only. As with OutputState, the values are left out to keep an overview of the whole
  // workflow small.
  std::vector<std::string> output_keys;

  static constexpr std::string_view record_name = "DataFlowNode";
  static auto record_fields() {
    return std::tuple{required_field(&DataFlowNode::name, "name"),
                      required_field(&DataFlowNode::type, "type"),
                      required_field(&DataFlowNode::status, "status"),
                      required_field(&DataFlowNode::has_outputs, "has_outputs"),
                      required_field(&DataFlowNode::inputs, "inputs"),
                      required_field(&DataFlowNode::output_keys, "output_keys")};
  }
};

// One edge, read from source_output of source to target_input of target.
struct DataFlowConnection {
  std::string source;
  std::string target;
  std::string source_output;
  std::string target_input;

  static constexpr std::string_view record_name = "DataFlowConnection";
  static auto record_fields() {
    return std::tuple{required_field(&DataFlowConnection::source, "source"),
                      required_field(&DataFlowConnection::target, "target"),
                      required_field(&DataFlowConnection::source_output, "source_output"),
                      required_field(&DataFlowConnection::target_input, "target_input")};
  }
};

struct DataFlowResponse {
  std::string workflow_id;
  OrderedMap<std::string, DataFlowNode> nodes;
  std::vector<DataFlowConnection> connections;
  // Null is possible here because a graph with a cycle has no topological order.
  // ExecutionOrderResponse uses a plain vector and cannot express that. Being listed with
  // required_field, the key belongs to the answer in both cases.
  std::optional<std::vector<std::string>> execution_order;
  bool is_valid_dag = true;

  static constexpr std::string_view record_name = "DataFlowResponse";
  static auto record_fields() {
    return std::tuple{required_field(&DataFlowResponse::workflow_id, "workflow_id"),
                      required_field(&DataFlowResponse::nodes, "nodes"),
                      required_field(&DataFlowResponse::connections, "connections"),
                      required_field(&DataFlowResponse::execution_order, "execution_order"),
                      required_field(&DataFlowResponse::is_valid_dag, "is_valid_dag")};
  }
};

// ---------------------------------------------------------------------------
// Events.

struct SubscriberCountResponse {
  std::string workflow_id;
  // Holds for the moment it was read; subscribers may come or go before the client sees the
  // number.
  std::int64_t subscriber_count = 0;

  static constexpr std::string_view record_name = "SubscriberCountResponse";
  static auto record_fields() {
    return std::tuple{
        required_field(&SubscriberCountResponse::workflow_id, "workflow_id"),
        required_field(&SubscriberCountResponse::subscriber_count, "subscriber_count")};
  }
};

// ---------------------------------------------------------------------------
// Lookups shared by the routes.

// The node of the graph; NotFound "Node '{id}' not found in workflow".
NodePtr require_node(const WorkflowGraph& graph, const std::string& node_id);

}  // namespace vz::api
