#pragma once

// Reading the declared port types of nodes: names, list detection, whether
// one type may feed another and how well, and summaries of a node's schemas.
// Connection validation is built on these rules, and execution uses the list
// test to decide whether an input collects all its connections.

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vurozivoze/core/ordered_map.hpp"
#include "vurozivoze/nodes/node_types.hpp"
#include "vurozivoze/nodes/port_type.hpp"

namespace vz {

class WorkflowNode;

// What the analyzer makes of one declared type.
struct TypeInfo {
  PortType type_obj;  // the null type when no type was given
  std::string name;   // full name: "list[DataSet]", "Optional[int]", "Union[int, str]"
  bool is_optional = false;
  bool is_union = false;  // a union other than an optional
  std::vector<PortType> union_types;
  std::optional<PortType> base_type;  // an optional's inner type or a generic's origin
};

// The type rules of connections. Stateless apart from one read-only table, so
// one instance serves the whole process (`get_schema_analyzer`). "No type"
// (a port key a schema lacks) is an empty std::optional.
class SchemaAnalyzer {
 public:
  SchemaAnalyzer();

  // For some plain type names, the plain types they may be converted to, in
  // order of preference (the position lowers the score).
  const OrderedMap<std::string, std::vector<std::string>> type_hierarchies;

  TypeInfo analyze_type(const std::optional<PortType>& type) const;
  // Display name; the missing type's name when no type is given.
  std::string get_type_name(const std::optional<PortType>& type) const;
  // A generic over the plain "list" (the plain "list" itself is not one).
  bool is_list_type(const std::optional<PortType>& type) const;
  // The first argument of a list type, or Any; throws InvalidArgument for
  // any other type.
  PortType get_list_element_type(const PortType& type) const;

  bool are_types_compatible(const PortType& source, const PortType& target) const;
  // 1.0 for equal types, 0.0 for incompatible ones, in between otherwise.
  double get_compatibility_score(const PortType& source, const PortType& target) const;
  // Human-readable steps that feeding `source` into `target` implies; empty
  // for equal types. Computed whether or not the types are compatible.
  std::vector<std::string> find_conversion_path(const PortType& source,
                                                const PortType& target) const;

  // Per key, in schema order: {type, is_optional, is_union, base_type, union_types}.
  boost::json::object get_schema_summary(const PortSchema& schema) const;
  // Summaries of both schemas and the node's place in a graph, or
  // {valid: false, error, ...} when a schema getter fails.
  boost::json::object validate_node_schemas(const WorkflowNode& node) const;

 private:
  // The row of `type` in `type_hierarchies`, if it is a plain type that has one.
  const std::vector<std::string>* hierarchy_row(const PortType& type) const;
  // Position of `target` in the row of `source`, if both are there.
  std::optional<std::size_t> hierarchy_position(const PortType& source,
                                                const PortType& target) const;
};

// The process-wide analyzer, made on first use.
const SchemaAnalyzer& get_schema_analyzer();

}  // namespace vz
