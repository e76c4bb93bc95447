/*
 * Judges proposed connections and reports the outcome as lists of issues. validate_connection
 * works in stages: identity of the nodes, their schemas, the port keys, the port types, and last
 * the connections the target already has. A stage whose failure leaves the next one nothing to
 * work on returns early; a type mismatch doesn't. The two bulk methods build on it, one for a
 * batch of proposals given by node id, the other searching all port pairs between a source and a
 * list of targets. None of them changes a node.
 */
#include "workflow/connection_validator.hpp"

#include <exception>

#include "vurozivoze/core/json_writer.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz {

namespace {

boost::json::array string_array(const std::vector<std::string>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

ValidationIssue error_issue(std::string code, std::string message, boost::json::object details) {
  return ValidationIssue{ValidationSeverity::ERROR, std::move(code), std::move(message),
                         std::move(details)};
}

// Derives is_valid from the issues: it starts true and one ERROR turns it false. An empty list, or
// one holding only INFO and WARNING, therefore counts as valid.
ConnectionValidationResult make_result(std::vector<ValidationIssue> issues) {
  ConnectionValidationResult result;
  result.issues = std::move(issues);
  for (const auto& issue : result.issues)
    if (issue.severity == ValidationSeverity::ERROR) result.is_valid = false;
  return result;
}

// For the early exits, where one failure makes further checks pointless; the result is always
// invalid.
ConnectionValidationResult single_error(std::string code, std::string message,
                                        boost::json::object details) {
  std::vector<ValidationIssue> issues;
  issues.push_back(error_issue(std::move(code), std::move(message), std::move(details)));
  return make_result(std::move(issues));
}

// Returns copies, so the caller may keep them after the result is gone.
std::vector<ValidationIssue> with_severity(const std::vector<ValidationIssue>& issues,
                                           ValidationSeverity severity) {
  std::vector<ValidationIssue> out;
  for (const auto& issue : issues)
    if (issue.severity == severity) out.push_back(issue);
  return out;
}

}  // namespace

void ValidationIssue::write_json(JsonWriter& w) const { write_record(w, *this); }

std::vector<ValidationIssue> ConnectionValidationResult::errors() const {
  return with_severity(issues, ValidationSeverity::ERROR);
}

std::vector<ValidationIssue> ConnectionValidationResult::warnings() const {
  return with_severity(issues, ValidationSeverity::WARNING);
}

void ConnectionValidationResult::write_json(JsonWriter& w) const { write_record(w, *this); }

ConnectionValidationResult ConnectionValidator::validate_connection(
    const WorkflowNode& source_node, const WorkflowNode& target_node,
    const std::string& source_output_key, const std::string& target_input_key) const {
  // Compares ids, not addresses, and comes before the schema getters, so a self-connection is
  // reported even when the node's schema would fail.
  if (source_node.node_id == target_node.node_id)
    return single_error("SELF_CONNECTION", "Cannot connect a node to itself",
                        {{"node_id", source_node.node_id}});

  // A node type's schema may depend on its configuration and so may fail;
  // that is reported, not thrown, so that a bad node never breaks the caller.
  PortSchema output_schema;
  // Each getter has its own try block so that the issue names the right node. If both would fail,
  // only the source is reported, because the target's schema is then never read.
  try {
    output_schema = source_node.get_output_schema();
  } catch (const std::exception& e) {
    return single_error(
        "SOURCE_SCHEMA_ERROR",
        std::string("Failed to get output schema from source node: ") + e.what(),
        {{"node_id", source_node.node_id}, {"node_type", source_node.node_class_name()}});
  }
  PortSchema input_schema;
  try {
    input_schema = target_node.get_input_schema();
  } catch (const std::exception& e) {
    return single_error(
        "TARGET_SCHEMA_ERROR",
        std::string("Failed to get input schema from target node: ") + e.what(),
        {{"node_id", target_node.node_id}, {"node_type", target_node.node_class_name()}});
  }

  // Both keys are looked up before returning, so a proposal with a wrong output and a wrong input
  // gets two issues in one answer.
  std::vector<ValidationIssue> issues;
  auto source_it = output_schema.find(source_output_key);
  auto target_it = input_schema.find(target_input_key);
  if (source_it == output_schema.end()) {
    boost::json::object details;
    details["source_node_id"] = source_node.node_id;
    details["requested_output"] = source_output_key;
    details["available_outputs"] = string_array(output_schema.keys());
    issues.push_back(error_issue("SOURCE_OUTPUT_NOT_FOUND",
                                 "Source node does not have output key '" + source_output_key + "'",
                                 std::move(details)));
  }
  if (target_it == input_schema.end()) {
    boost::json::object details;
    details["target_node_id"] = target_node.node_id;
    details["requested_input"] = target_input_key;
    // Lists all keys the input schema declares, in the schema's order.
    details["required_inputs"] = string_array(input_schema.keys());
    issues.push_back(error_issue(
        "TARGET_INPUT_NOT_FOUND",
        "Target node does not require input key '" + target_input_key + "'", std::move(details)));
  }
  // This return guards the dereferences below: past it, neither iterator is the end iterator.
  if (!issues.empty()) return make_result(std::move(issues));

  const SchemaAnalyzer& analyzer = *compatibility_checker.schema_analyzer;
  const PortType& source_type = source_it->second;
  const PortType& target_type = target_it->second;
  // Each connection into a list input delivers one element of the list, so
  // the output is compared with the element type, not the list.
  const bool list_input = analyzer.is_list_type(target_type);
  // For an input declared as a list of strings, a string output is compared with string, and the
  // score and conversion path below are for that pair too. The list type itself only appears in
  // the texts and details.
  const PortType compared = list_input ? analyzer.get_list_element_type(target_type) : target_type;

  const std::string source_name = compatibility_checker.get_type_name(source_type);
  const std::string target_name = compatibility_checker.get_type_name(target_type);
  const std::string compared_name = compatibility_checker.get_type_name(compared);
  const std::string suffix = list_input ? "(element type of " + target_name + ")" : "";

  const bool compatible = compatibility_checker.are_types_compatible(source_type, compared);
  const double score = compatibility_checker.get_compatibility_score(source_type, compared);
  const auto path = compatibility_checker.get_conversion_path(source_type, compared);

  // Captures by reference, so it may only be called while this function's locals live. The
  // mismatch asks for the port keys as well; the conversion remark leaves them out.
  auto type_details = [&](bool with_keys) {
    boost::json::object details;
    details["source_type"] = source_name;
    details["target_type"] = target_name;
    // Kept as if/else: a conditional expression would try to make a std::string from nullptr
    // instead of storing a JSON null.
    if (list_input)
      details["target_element_type"] = compared_name;
    else
      details["target_element_type"] = nullptr;
    if (with_keys) {
      details["source_output_key"] = source_output_key;
      details["target_input_key"] = target_input_key;
    }
    details["compatibility_score"] = score;
    details["conversion_path"] = string_array(path);
    return details;
  };

  // Compatibility alone decides validity; the score only grades compatible pairs. A compatible
  // pair scoring 0.8 gets an INFO and stays valid, one scoring 1.0 gets no remark, and an
  // incompatible pair is an error whatever its score.
  if (!compatible) {
    issues.push_back(error_issue("TYPE_MISMATCH",
                                 "Type mismatch: source outputs " + source_name +
                                     " but target expects " + compared_name + suffix,
                                 type_details(true)));
  } else if (score < 1.0) {
    issues.push_back(ValidationIssue{
        ValidationSeverity::INFO, "TYPE_CONVERSION",
        "Type conversion may be needed: " + source_name + " \xE2\x86\x92 " + compared_name + suffix,
        type_details(false)});
  }

  // Runs after a type mismatch too, so one answer names every reason.
  _check_additional_constraints(source_node, target_node, source_output_key, target_input_key,
                                issues);
  return make_result(std::move(issues));
}

void ConnectionValidator::_check_additional_constraints(
    const WorkflowNode& source_node, const WorkflowNode& target_node,
    const std::string& source_output_key, const std::string& target_input_key,
    std::vector<ValidationIssue>& issues) const {
  // An input without an entry and one with an empty list both count as free, which also makes
  // front() below valid.
  auto existing_it = target_node.inputs.find(target_input_key);
  if (existing_it == target_node.inputs.end() || existing_it->second.empty()) return;
  const auto& existing = existing_it->second;

  // Deliberately not guarded: it succeeded moments ago in validate_connection.
  const PortSchema input_schema = target_node.get_input_schema();
  // Stays empty if the schema lacks the key. validate_connection has returned before this point in
  // that case, so it concerns direct callers only.
  std::optional<PortType> declared;
  if (auto it = input_schema.find(target_input_key); it != input_schema.end())
    declared = it->second;
  const bool list_input = compatibility_checker.schema_analyzer->is_list_type(declared);

  // Runs before the list test because a list input takes many sources but not the same output
  // twice. A match needs both the source node and the output key: two different outputs of one
  // node are no duplicate.
  for (const auto& entry : existing) {
    if (entry.source_node_id == source_node.node_id && entry.output_key == source_output_key) {
      boost::json::object details;
      details["source_node_id"] = source_node.node_id;
      details["target_node_id"] = target_node.node_id;
      details["source_output_key"] = source_output_key;
      details["target_input_key"] = target_input_key;
      issues.push_back(error_issue("DUPLICATE_CONNECTION",
                                   "Connection from node '" + source_node.node_id + "' output '" +
                                       source_output_key + "' to input '" + target_input_key +
                                       "' already exists",
                                   std::move(details)));
      // Stops here so that repeating a connection on a single-valued input is reported as a
      // duplicate only, not also as an occupied input.
      return;
    }
  }

  if (list_input) return;  // a list input collects one value per connection
  // Only the first existing connection is named, even if the input holds more.
  const NodeInput& first = existing.front();
  boost::json::object details;
  details["target_input_key"] = target_input_key;
  details["existing_source"] = first.source_node_id;
  details["existing_output_key"] = first.output_key;
  details["target_type"] = compatibility_checker.get_type_name(declared);
  details["is_list_input"] = false;
  issues.push_back(error_issue("INPUT_ALREADY_CONNECTED",
                               "Target input '" + target_input_key +
                                   "' is already connected and does not accept multiple "
                                   "connections. It is connected to node '" +
                                   first.source_node_id + "'",
                               std::move(details)));
}

// Results don't influence each other. If two proposals target the same free single-valued input,
// both can come back valid, although making the first would rule out the second; a caller that
// applies several must validate again after each one.
OrderedMap<std::string, ConnectionValidationResult>
ConnectionValidator::validate_multiple_connections(
    const std::vector<std::map<std::string, std::string>>& connections,
    const std::map<std::string, std::shared_ptr<WorkflowNode>>& nodes) const {
  // A proposal that lacks a node ID is written with an empty ID (and a null
  // `node_id` detail) and never matches a node.
  auto read = [](const std::map<std::string, std::string>& m,
                 const char* key) -> std::optional<std::string> {
    // Absent and empty are kept apart: a missing key gives nullopt, an empty string is returned as
    // it is.
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  auto find_node = [&nodes](const std::optional<std::string>& id) -> const WorkflowNode* {
    if (!id) return nullptr;
    auto it = nodes.find(*id);
    // A null pointer stored in the map yields null as well, so it is reported as a node not found.
    return it == nodes.end() ? nullptr : it->second.get();
  };
  auto id_detail = [](const std::optional<std::string>& id) {
    boost::json::object details;
    // Two branches for the same reason as the element type above: the missing id has to become a
    // JSON null.
    if (id)
      details["node_id"] = *id;
    else
      details["node_id"] = nullptr;
    return details;
  };

  OrderedMap<std::string, ConnectionValidationResult> results;
  for (const auto& conn : connections) {
    const auto source_id = read(conn, "source_node_id");
    const auto target_id = read(conn, "target_node_id");
    // The default names stand in only for an absent key; an empty string that was sent is looked
    // up as an empty key.
    const std::string output_key = read(conn, "source_output_key").value_or("output");
    const std::string input_key = read(conn, "target_input_key").value_or("dataset");
    const std::string source_text = source_id.value_or("");
    const std::string target_text = target_id.value_or("");
    // Ids "a" and "b" without port keys give "a->b[output:dataset]"; with the source id missing it
    // is "->b[output:dataset]".
    std::string key = source_text + "->" + target_text + "[" + output_key + ":" + input_key + "]";

    const WorkflowNode* source = find_node(source_id);
    const WorkflowNode* target = find_node(target_id);
    ConnectionValidationResult result;
    // The source is tested first, so when both nodes are missing only the source is reported.
    if (source == nullptr)
      result = single_error("SOURCE_NODE_NOT_FOUND", "Source node '" + source_text + "' not found",
                            id_detail(source_id));
    else if (target == nullptr)
      result = single_error("TARGET_NODE_NOT_FOUND", "Target node '" + target_text + "' not found",
                            id_detail(target_id));
    else
      result = validate_connection(*source, *target, output_key, input_key);
    results.insert_or_assign(key, std::move(result));
  }
  return results;
}

std::vector<CompatibleConnection> ConnectionValidator::get_compatible_connections(
    const WorkflowNode& source_node,
    const std::vector<std::shared_ptr<WorkflowNode>>& target_nodes) const {
  const SchemaAnalyzer& analyzer = *compatibility_checker.schema_analyzer;
  // Read once and outside any try block, so a failing getter ends the whole search instead of
  // becoming an issue.
  const PortSchema output_schema = source_node.get_output_schema();
  std::vector<CompatibleConnection> records;
  for (const auto& target : target_nodes) {
    // Skips null entries and the source itself, which could only end in SELF_CONNECTION; its input
    // schema is then not read either.
    if (!target || target->node_id == source_node.node_id) continue;
    const PortSchema input_schema = target->get_input_schema();
    for (const auto& [output_key, source_type] : output_schema) {
      for (const auto& [input_key, target_type] : input_schema) {
        // Has to follow the same element rule as validate_connection. Comparing with the list type
        // here could drop pairs that the full validation accepts.
        const PortType compared = analyzer.is_list_type(target_type)
                                      ? analyzer.get_list_element_type(target_type)
                                      : target_type;
        // The cheap type test first; the full validation adds the rules
        // about existing connections.
        if (!compatibility_checker.are_types_compatible(source_type, compared)) continue;
        const auto result = validate_connection(source_node, *target, output_key, input_key);
        // Drops pairs whose types fit but whose input is taken, or which are connected already.
        if (!result.is_valid) continue;
        // The reference is used only until the next emplace_back, which may move the vector's
        // elements. target_type names the declared type, so a list input shows as the list, not
        // its element.
        CompatibleConnection& record = records.emplace_back(
            CompatibleConnection{.source_node_id = source_node.node_id,
                                 .target_node_id = target->node_id,
                                 .source_output_key = output_key,
                                 .target_input_key = input_key,
                                 .source_type = compatibility_checker.get_type_name(source_type),
                                 .target_type = compatibility_checker.get_type_name(target_type)});
        // INFO remarks are not carried over, so a pair that may need a type conversion is listed
        // without a hint of it.
        for (const auto& w : result.warnings()) record.warnings.push_back(w.message);
      }
    }
  }
  return records;
}

}  // namespace vz
