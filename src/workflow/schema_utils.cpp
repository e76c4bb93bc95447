/*
 * Decides whether a value of one declared port type may feed another and how good the match is,
 * and describes types and node schemas as text and JSON. analyze_type breaks a type down into a
 * TypeInfo, which supplies the names used in messages, the base types used to compare containers
 * and the fields of the schema summaries. are_types_compatible is the recursive gate: the score
 * consults it before grading a match, while the conversion path is worked out without it. A fixed
 * table of plain type names adds conversions beyond equality and derivation.
 */
#include "workflow/schema_utils.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <exception>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz {

namespace {

std::string join_display_names(const std::vector<PortType>& types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ", ";
    out += types[i].display_name();
  }
  return out;
}

// Directional: the source must derive from the target, not the reverse. Requiring both to be plain
// keeps generics, optionals and unions out of the name comparison.
bool both_plain_and_derived(const PortType& source, const PortType& target) {
  return source.is_plain() && target.is_plain() && source.derives_from(target.name());
}

boost::json::array string_array(const std::vector<std::string>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

}  // namespace

// Each row begins with the type itself, so real conversions start at position 1. Rows are not
// chained: "bool" lists "int" and "int" lists "float", but the table alone gives no step from
// "bool" to "float". Reordering a row changes scores.
SchemaAnalyzer::SchemaAnalyzer()
    : type_hierarchies{{"DataSet", {"DataSet"}},  {"Parameter", {"Parameter"}},
                       {"int", {"int", "float"}}, {"float", {"float"}},
                       {"str", {"str"}},          {"bool", {"bool", "int"}},
                       {"list", {"list"}},        {"dict", {"dict"}}} {}

// The pointer refers into type_hierarchies, so it stays valid only as long as this analyzer does.
// Null covers both a type that is not plain and a plain type without a row.
const std::vector<std::string>* SchemaAnalyzer::hierarchy_row(const PortType& type) const {
  // Only plain types are keyed: a generic "list[int]" is not the plain "list".
  if (!type.is_plain()) return nullptr;
  auto it = type_hierarchies.find(type.name());
  return it == type_hierarchies.end() ? nullptr : &it->second;
}

// Position 0 is a real match, so callers must test whether the optional holds a value, not whether
// the number is nonzero.
std::optional<std::size_t> SchemaAnalyzer::hierarchy_position(const PortType& source,
                                                              const PortType& target) const {
  const auto* row = hierarchy_row(source);
  if (row == nullptr || !target.is_plain()) return std::nullopt;
  auto it = std::find(row->begin(), row->end(), target.name());
  if (it == row->end()) return std::nullopt;
  return static_cast<std::size_t>(it - row->begin());
}

TypeInfo SchemaAnalyzer::analyze_type(const std::optional<PortType>& type) const {
  TypeInfo info;
  if (!type) {
    info.type_obj = PortType::null();
    info.name = std::string(kMissingTypeName);
    return info;
  }
  const PortType& t = *type;
  info.type_obj = t;
  switch (t.kind()) {
    case PortType::Kind::Optional:
      // Recursion gives the inner type its analysed name, so nested types are spelled out in full.
      // base_type keeps the whole inner type: for an optional list[int] it is list[int], not list.
      info.name = "Optional[" + analyze_type(t.inner()).name + "]";
      info.is_optional = true;
      info.base_type = t.inner();
      break;
    case PortType::Kind::Union:
      info.name = "Union[" + join_display_names(t.members()) + "]";
      info.is_union = true;
      info.union_types = t.members();
      break;
    case PortType::Kind::Generic:
      // Named after the origin, not the generic's own display name, so that
      // "List" of DataSet reads "list[DataSet]".
      info.name = t.origin().display_name();
      // A generic without arguments keeps the bare origin name, with no empty brackets.
      if (!t.args().empty()) info.name += "[" + join_display_names(t.args()) + "]";
      info.base_type = t.origin();
      break;
    default:
      info.name = t.display_name();
      break;
  }
  return info;
}

std::string SchemaAnalyzer::get_type_name(const std::optional<PortType>& type) const {
  return type ? type->display_name() : std::string(kMissingTypeName);
}

bool SchemaAnalyzer::is_list_type(const std::optional<PortType>& type) const {
  return type && type->is_generic() && type->origin() == PortType::list();
}

PortType SchemaAnalyzer::get_list_element_type(const PortType& type) const {
  // The guard must come first, because origin and arguments are read only once the type is known
  // to be a generic list.
  if (!is_list_type(type))
    throw InvalidArgument("Type " + analyze_type(type).name + " is not a List type");
  return type.args().empty() ? PortType::any() : type.args().front();
}

// The order of the tests matters. The target is unwrapped before the source, so null is accepted
// by an optional target before optional sources are turned away. A union target needs one member
// that accepts the source, whereas a union source needs every member to fit: Union[int, float]
// feeds float because int has float in its row and float is equal.
bool SchemaAnalyzer::are_types_compatible(const PortType& source, const PortType& target) const {
  if (source == target) return true;
  if (target.is_any() || source.is_any()) return true;
  if (target.is_optional()) return source.is_null() || are_types_compatible(source, target.inner());
  if (target.is_union()) {
    const auto& members = target.members();
    return std::any_of(members.begin(), members.end(),
                       [&](const PortType& m) { return are_types_compatible(source, m); });
  }
  // An optional may carry null, which nothing below accepts.
  if (source.is_optional()) return false;
  if (source.is_union()) {
    const auto& members = source.members();
    return std::all_of(members.begin(), members.end(),
                       [&](const PortType& m) { return are_types_compatible(m, target); });
  }
  if (both_plain_and_derived(source, target)) return true;
  if (hierarchy_position(source, target)) return true;
  // Containers: only the containers themselves are compared; what they hold
  // is checked when the values arrive.
  auto s = analyze_type(source);
  auto t = analyze_type(target);
  // list[int] therefore fits list[str], as both have the base type list. A plain list has no base
  // type, so it does not match list[int] here.
  if (s.base_type && t.base_type) return are_types_compatible(*s.base_type, *t.base_type);
  return false;
}

// The first rule that applies sets the score, so the order ranks the matches. For example, int
// into Optional[int] gives 0.9 at the optional test. A table match loses 0.1 per position, so a
// type found at position 1 scores 0.9. Compatible pairs that no rule singles out, such as
// list[int] into list[str], end at 0.7.
double SchemaAnalyzer::get_compatibility_score(const PortType& source,
                                               const PortType& target) const {
  if (source == target) return 1.0;
  if (!are_types_compatible(source, target)) return 0.0;
  if (target.is_any()) return 0.8;
  if (target.is_optional() && !source.is_optional()) return 0.9;
  // Checked before the table so that "bool" to "int" counts as a derivation.
  if (both_plain_and_derived(source, target)) return 0.95;
  if (auto pos = hierarchy_position(source, target)) return 1.0 - 0.1 * static_cast<double>(*pos);
  return 0.7;
}

std::vector<std::string> SchemaAnalyzer::find_conversion_path(const PortType& source,
                                                              const PortType& target) const {
  std::vector<std::string> path;
  if (source == target) return path;
  const std::string s = analyze_type(source).name;
  const std::string t = analyze_type(target).name;
  if (target.is_optional() && !source.is_optional()) path.push_back("Wrap " + s + " as Optional");
  // The tests are independent, so one pair can yield several steps: a source that both derives
  // from the target and lists it in its row gets an upcast and a convert entry.
  if (both_plain_and_derived(source, target)) path.push_back("Upcast " + s + " to " + t);
  if (hierarchy_position(source, target)) path.push_back("Convert " + s + " to " + t);
  return path;
}

boost::json::object SchemaAnalyzer::get_schema_summary(const PortSchema& schema) const {
  boost::json::object out;
  for (const auto& [key, type] : schema) {
    const TypeInfo info = analyze_type(type);
    boost::json::object entry;
    entry["type"] = info.name;
    entry["is_optional"] = info.is_optional;
    entry["is_union"] = info.is_union;
    // Absent values are written as explicit nulls, so each entry has the same five keys whatever
    // the kind of type.
    if (info.base_type)
      entry["base_type"] = info.base_type->display_name();
    else
      entry["base_type"] = nullptr;
    if (info.union_types.empty()) {
      entry["union_types"] = nullptr;
    } else {
      boost::json::array names;
      for (const auto& m : info.union_types) names.emplace_back(m.display_name());
      entry["union_types"] = std::move(names);
    }
    out[key] = std::move(entry);
  }
  return out;
}

boost::json::object SchemaAnalyzer::validate_node_schemas(const WorkflowNode& node) const {
  PortSchema input_schema, output_schema;
  // Both getters share one try block, so a failure in either discards both schemas and the reply
  // carries two empty objects. The failure reply has no key lists and no source or sink flags;
  // readers must check "valid" first.
  try {
    input_schema = node.get_input_schema();
    output_schema = node.get_output_schema();
  } catch (const std::exception& e) {
    boost::json::object failed;
    failed["valid"] = false;
    failed["error"] = e.what();
    failed["input_schema"] = boost::json::object{};
    failed["output_schema"] = boost::json::object{};
    return failed;
  }
  boost::json::object out;
  out["valid"] = true;
  out["input_schema"] = get_schema_summary(input_schema);
  out["output_schema"] = get_schema_summary(output_schema);
  out["input_keys"] = string_array(input_schema.keys());
  out["output_keys"] = string_array(output_schema.keys());
  // A node without inputs counts as a source and one without outputs as a sink; a node with
  // neither is both.
  out["is_source_node"] = input_schema.empty();
  out["is_sink_node"] = output_schema.empty();
  return out;
}

const SchemaAnalyzer& get_schema_analyzer() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const SchemaAnalyzer analyzer;
  return analyzer;
}

}  // namespace vz
