/*
 * Walks a JSON value and its schema side by side and collects a line of text for each mismatch.
 * check() resolves references first, then tests anyOf, type and enum, and calls itself for object
 * members and array items with a longer path. Mismatches are gathered in a list, while a document
 * that cannot be followed, such as one with a missing component, raises an exception.
 * documented_response_schema() picks the schema to check an answer against.
 */
#include "support/schema_check.hpp"

#include <stdexcept>

namespace vz::testing {
namespace {

// Follows references until a schema without one is reached; keywords beside a "$ref" are ignored.
// The result refers into `schema` or `document`, so both must outlive its use.
const boost::json::value& resolve(const boost::json::value& schema,
                                  const boost::json::object& document) {
  const boost::json::value* current = &schema;
  while (current->is_object() && current->as_object().contains("$ref")) {
    const std::string ref(current->at("$ref").as_string());
    const std::string prefix = "#/components/schemas/";
    if (ref.rfind(prefix, 0) != 0) throw std::runtime_error("unsupported $ref " + ref);
    current = &document.at("components").at("schemas").at(ref.substr(prefix.size()));
  }
  return *current;
}

bool fits_type(const boost::json::value& v, std::string_view type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_bool();
  if (type == "null") return v.is_null();
  // Goes by how the number is stored: 3 is an integer, 3.0 is held as a double and is not.
  // "number" takes both.
  if (type == "integer") return v.is_int64() || v.is_uint64();
  if (type == "number") return v.is_number();
  return false;
}

void check(const boost::json::value& v, const boost::json::value& raw_schema,
           const boost::json::object& document, const std::string& path,
           std::vector<std::string>& out) {
  const boost::json::value& schema_value = resolve(raw_schema, document);
  if (!schema_value.is_object()) return;
  const auto& schema = schema_value.as_object();
  if (const auto* any = schema.if_contains("anyOf")) {
    for (const auto& option : any->as_array()) {
      // Each option reports into a list of its own, so the complaints of options that do not fit
      // never reach the caller. The first fit ends the check.
      std::vector<std::string> inner;
      check(v, option, document, path, inner);
      if (inner.empty()) return;
    }
    out.push_back(path + ": fits no member of anyOf");
    return;
  }
  if (const auto* type = schema.if_contains("type")) {
    if (!fits_type(v, type->as_string())) {
      out.push_back(path + ": not of type " + std::string(type->as_string()));
      // Stops here, since further complaints about a value of the wrong type would only repeat the
      // cause.
      return;
    }
  }
  if (const auto* values = schema.if_contains("enum")) {
    bool found = false;
    for (const auto& e : values->as_array()) found = found || e == v;
    if (!found) out.push_back(path + ": not one of the enumeration");
  }
  // Depends on the value's kind, so a schema that names no type still has its members checked.
  if (v.is_object()) {
    const auto& obj = v.as_object();
    const auto* props = schema.if_contains("properties");
    if (const auto* required = schema.if_contains("required"))
      for (const auto& name : required->as_array())
        if (!obj.contains(name.as_string()))
          out.push_back(path + ": lacks required " + std::string(name.as_string()));
    for (const auto& member : obj) {
      const std::string where = path + "." + std::string(member.key());
      // A member is looked up in "properties" first, then falls to "additionalProperties". With
      // neither covering it, it is reported if the schema lists properties at all: with only "id"
      // listed, an extra "x" gives "$.x: not documented". An object schema with neither keyword
      // accepts any member.
      if (props && props->as_object().contains(member.key())) {
        check(member.value(), props->as_object().at(member.key()), document, where, out);
      } else if (const auto* extra = schema.if_contains("additionalProperties")) {
        // A plain true goes to check(), which returns at once for a schema that is not an object.
        if (extra->is_bool() && !extra->as_bool())
          out.push_back(where + ": not documented");
        else
          check(member.value(), *extra, document, where, out);
      } else if (props) {
        out.push_back(where + ": not documented");
      }
    }
  }
  if (v.is_array()) {
    if (const auto* items = schema.if_contains("items")) {
      // The index goes into the path, as in "$.items[2].id".
      std::size_t i = 0;
      for (const auto& item : v.as_array())
        check(item, *items, document, path + "[" + std::to_string(i++) + "]", out);
    }
  }
}

}  // namespace

std::vector<std::string> schema_mismatches(const boost::json::value& instance,
                                           const boost::json::value& schema,
                                           const boost::json::object& document) {
  std::vector<std::string> out;
  check(instance, schema, document, "$", out);
  return out;
}

const boost::json::value& documented_response_schema(const boost::json::object& document,
                                                     const std::string& path,
                                                     const std::string& method) {
  // `path` must be spelled as the document's key, with placeholders and not real values; an
  // unknown path or method throws.
  const auto& responses = document.at("paths").at(path).at(method).at("responses").as_object();
  // Takes the first status beginning with 2, in the document's order. The returned reference
  // points into `document`.
  for (const auto& [status, response] : responses)
    if (status.starts_with("2")) return response.at("content").at("application/json").at("schema");
  throw std::runtime_error("no success answer documented for " + method + " " + path);
}

}  // namespace vz::testing
