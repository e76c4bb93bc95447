#pragma once

// The records of the node contract: status, connections, outputs and the
// endpoints a node type may declare.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vurozivoze/core/enum_traits.hpp"
#include "vurozivoze/core/ordered_map.hpp"
#include "vurozivoze/core/record.hpp"
#include "vurozivoze/core/timestamp.hpp"
#include "vurozivoze/nodes/node_operation.hpp"
#include "vurozivoze/nodes/node_value.hpp"
#include "vurozivoze/nodes/port_type.hpp"

namespace vz {

enum class NodeStatus { PENDING, RUNNING, COMPLETED, FAILED, CACHED };

template <>
struct EnumTraits<NodeStatus> {
  static constexpr std::string_view name = "NodeStatus";
  static constexpr std::array values{
      std::pair{NodeStatus::PENDING, std::string_view("pending")},
      std::pair{NodeStatus::RUNNING, std::string_view("running")},
      std::pair{NodeStatus::COMPLETED, std::string_view("completed")},
      std::pair{NodeStatus::FAILED, std::string_view("failed")},
      std::pair{NodeStatus::CACHED, std::string_view("cached")}};
};

// A node's state as execution summaries show it (WorkflowNode::get_status_info).
struct NodeStatusInfo {
  std::string node_id;
  std::string name;
  NodeStatus status = NodeStatus::PENDING;
  std::optional<std::string> error_message;
  std::optional<double> execution_time;
  bool has_outputs = false;
  bool cache_enabled = true;
  std::int64_t cache_size = 0;

  static constexpr std::string_view record_name = "NodeStatusInfo";
  static constexpr std::string_view record_description = "A node's state after its last execution.";
  static auto record_fields() {
    return std::tuple{required_field(&NodeStatusInfo::node_id, "node_id", "The node's ID"),
                      required_field(&NodeStatusInfo::name, "name", "The configured node name"),
                      required_field(&NodeStatusInfo::status, "status", "Node status"),
                      required_field(&NodeStatusInfo::error_message, "error_message",
                                     "Message of the node's last failure"),
                      required_field(&NodeStatusInfo::execution_time, "execution_time",
                                     "Seconds taken by the node's last execution"),
                      required_field(&NodeStatusInfo::has_outputs, "has_outputs",
                                     "Whether the node holds outputs"),
                      required_field(&NodeStatusInfo::cache_enabled, "cache_enabled",
                                     "Whether caching is enabled"),
                      required_field(&NodeStatusInfo::cache_size, "cache_size",
                                     "Number of entries in the node's output cache")};
  }
};

// One incoming connection of an input port.
struct NodeInput {
  std::string source_node_id;
  std::string output_key = "output";

  static constexpr std::string_view record_name = "NodeInput";
  static auto record_fields() {
    return std::tuple{required_field(&NodeInput::source_node_id, "source_node_id"),
                      field(&NodeInput::output_key, "output_key")};
  }
  friend bool operator==(const NodeInput&, const NodeInput&) = default;
};

// The base of the typed metadata node types attach to their outputs. A
// derived record declares its fields with the record layer and rejects keys
// it does not declare (`record_forbid_extra`).
class NodeMetadataBase {
 public:
  NodeMetadataBase() : created_at(now_timestamp()) {}
  virtual ~NodeMetadataBase() = default;
  // Every field, `created_at` first.
  virtual void write_json(JsonWriter& w) const = 0;
  // The record's type name, kept beside its JSON in the portable form.
  virtual std::string_view metadata_type_name() const = 0;

  Timestamp created_at;

  // The base's fields, for a derived record's `record_fields()`.
  static auto record_fields() {
    return std::tuple{field(&NodeMetadataBase::created_at, "created_at")};
  }
};

// Helper base of a node type's output metadata record:
//
//   struct FilterMetadata : vz::NodeMetadataOf<FilterMetadata> {
//     std::int64_t rows_removed = 0;
//     static constexpr std::string_view record_name = "FilterMetadata";
//     static auto record_fields() {
//       return std::tuple_cat(NodeMetadataBase::record_fields(),
//                             std::tuple{vz::field(&FilterMetadata::rows_removed,
//                             "rows_removed")});
//     }
//   };
template <class Derived>
class NodeMetadataOf : public NodeMetadataBase {
 public:
  static constexpr bool record_forbid_extra = true;
  void write_json(JsonWriter& w) const override {
    write_record(w, static_cast<const Derived&>(*this));
  }
  std::string_view metadata_type_name() const override { return Derived::record_name; }
};

// One output value of a node.
struct NodeOutput {
  NodeValue data;
  std::shared_ptr<const NodeMetadataBase> metadata;
  Timestamp created_at = now_timestamp();

  void write_json(JsonWriter& w) const;
};

using InputMap = OrderedMap<std::string, NodeValue>;
using NodeOutputs = OrderedMap<std::string, NodeOutput>;
using OutputsPtr = std::shared_ptr<const NodeOutputs>;
using PortSchema = OrderedMap<std::string, PortType>;

// One HTTP endpoint a node type serves below each of its nodes.
struct NodeEndpointDefinition {
  std::string path;
  std::string method;
  std::string handler_name;
  std::optional<RecordModel> response_model;  // shapes and documents the answer
  std::optional<RecordModel> request_model;   // the JSON body, checked before the call
  // The body is a file (any media type), taken by the node type's file
  // operation `handler_name` (NodeFileOperation) rather than as JSON; its
  // query parameters are the fields of `query_model`.
  bool file_body = false;
  // The answer is a file (a download), given by the node type's download
  // operation `handler_name` (NodeDownloadOperation) rather than as JSON;
  // its query parameters, if any, are the fields of `query_model`.
  bool file_answer = false;
  std::optional<RecordModel> query_model;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::vector<std::string> tags;
};

}  // namespace vz
