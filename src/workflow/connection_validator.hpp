#pragma once

// Deciding whether a connection from one node's output to another node's
// input may be made, and with which remarks. Only the two nodes' declared
// schemas and the target's existing connections are looked at; no node code
// beyond the schema getters runs.

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vurozivoze/core/enum_traits.hpp"
#include "vurozivoze/core/ordered_map.hpp"
#include "vurozivoze/core/record.hpp"
#include "vurozivoze/nodes/port_type.hpp"
#include "workflow/schema_utils.hpp"

namespace vz {

class JsonWriter;
class WorkflowNode;

enum class ValidationSeverity { ERROR, WARNING, INFO };

template <>
struct EnumTraits<ValidationSeverity> {
  static constexpr std::string_view name = "ValidationSeverity";
  static constexpr std::array values{
      std::pair{ValidationSeverity::ERROR, std::string_view("error")},
      std::pair{ValidationSeverity::WARNING, std::string_view("warning")},
      std::pair{ValidationSeverity::INFO, std::string_view("info")},
  };
};

// One remark about a proposed connection. `details` holds only JSON scalars
// and arrays of strings, with its keys in a fixed order per code.
struct ValidationIssue {
  ValidationSeverity severity;
  std::string code;
  std::string message;
  std::optional<boost::json::object> details;

  // {severity, code, message, details}; absent details as null.
  void write_json(JsonWriter& w) const;

  static constexpr std::string_view record_name = "ValidationIssue";
  static auto record_fields() {
    return std::tuple{required_field(&ValidationIssue::severity, "severity"),
                      required_field(&ValidationIssue::code, "code"),
                      required_field(&ValidationIssue::message, "message"),
                      field(&ValidationIssue::details, "details")};
  }
};

// A connection that could be made from a node: its four keys, the two port
// types by name, and the messages of the validator's warnings about it.
struct CompatibleConnection {
  std::string source_node_id;
  std::string target_node_id;
  std::string source_output_key;
  std::string target_input_key;
  std::string source_type;
  std::string target_type;
  std::vector<std::string> warnings;

  static constexpr std::string_view record_name = "CompatibleConnection";
  static auto record_fields() {
    return std::tuple{required_field(&CompatibleConnection::source_node_id, "source_node_id"),
                      required_field(&CompatibleConnection::target_node_id, "target_node_id"),
                      required_field(&CompatibleConnection::source_output_key, "source_output_key"),
                      required_field(&CompatibleConnection::target_input_key, "target_input_key"),
                      required_field(&CompatibleConnection::source_type, "source_type"),
                      required_field(&CompatibleConnection::target_type, "target_type"),
                      field(&CompatibleConnection::warnings, "warnings")};
  }
  friend bool operator==(const CompatibleConnection&, const CompatibleConnection&) = default;
};

struct ConnectionValidationResult {
  bool is_valid = true;  // no issue of severity error
  std::vector<ValidationIssue> issues;

  // The issues of one severity, in issue order.
  std::vector<ValidationIssue> errors() const;
  std::vector<ValidationIssue> warnings() const;

  // {is_valid, issues}.
  void write_json(JsonWriter& w) const;

  static constexpr std::string_view record_name = "ConnectionValidationResult";
  static auto record_fields() {
    return std::tuple{required_field(&ConnectionValidationResult::is_valid, "is_valid"),
                      field(&ConnectionValidationResult::issues, "issues")};
  }
};

// The type rules as the validator sees them: forwards to an analyzer
// (the process-wide one unless another is given).
class SchemaCompatibilityChecker {
 public:
  explicit SchemaCompatibilityChecker(const SchemaAnalyzer& analyzer = get_schema_analyzer())
      : schema_analyzer(&analyzer) {}

  bool are_types_compatible(const PortType& source_type, const PortType& target_type) const {
    return schema_analyzer->are_types_compatible(source_type, target_type);
  }
  std::string get_type_name(const std::optional<PortType>& type) const {
    return schema_analyzer->get_type_name(type);
  }
  double get_compatibility_score(const PortType& source_type, const PortType& target_type) const {
    return schema_analyzer->get_compatibility_score(source_type, target_type);
  }
  std::vector<std::string> get_conversion_path(const PortType& source_type,
                                               const PortType& target_type) const {
    return schema_analyzer->find_conversion_path(source_type, target_type);
  }

  // Not owned; the process-wide analyzer lives for the whole process.
  const SchemaAnalyzer* schema_analyzer;
};

// Checks proposed connections. Holds no state besides its checker, so one
// instance per graph costs nothing and may be copied freely.
class ConnectionValidator {
 public:
  ConnectionValidator() = default;
  explicit ConnectionValidator(SchemaCompatibilityChecker checker)
      : compatibility_checker(checker) {}

  // Every problem becomes an issue; never throws, except when the target's
  // input schema fails on the second read in `_check_additional_constraints`.
  ConnectionValidationResult validate_connection(
      const WorkflowNode& source_node, const WorkflowNode& target_node,
      const std::string& source_output_key = "output",
      const std::string& target_input_key = "dataset") const;

  // Rules about the target's existing connections on the input: a duplicate
  // of an existing connection, or a second source on a single-valued input.
  // Appends to `issues`.
  void _check_additional_constraints(const WorkflowNode& source_node,
                                     const WorkflowNode& target_node,
                                     const std::string& source_output_key,
                                     const std::string& target_input_key,
                                     std::vector<ValidationIssue>& issues) const;

  // Each proposal ({source_node_id, target_node_id, source_output_key,
  // target_input_key}) checked alone against the nodes as they are, keyed
  // "{source}->{target}[{output}:{input}]"; a repeated key keeps its first
  // position and the last result.
  OrderedMap<std::string, ConnectionValidationResult> validate_multiple_connections(
      const std::vector<std::map<std::string, std::string>>& connections,
      const std::map<std::string, std::shared_ptr<WorkflowNode>>& nodes) const;

  // Every valid connection from `source_node` to the targets, by target, then
  // output key, then input key. Failures of the schema getters propagate.
  std::vector<CompatibleConnection> get_compatible_connections(
      const WorkflowNode& source_node,
      const std::vector<std::shared_ptr<WorkflowNode>>& target_nodes) const;

  SchemaCompatibilityChecker compatibility_checker;
};

}  // namespace vz
