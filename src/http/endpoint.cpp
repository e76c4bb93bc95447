#include "http/endpoint.hpp"

#include <stdexcept>

#include "core/json_reader.hpp"

namespace vz::http::detail {

bool parse_body(const Request& request, boost::json::value& out, FieldErrors& errors) {
  if (request.body.empty()) {
    errors.push_back({{std::string("body")}, "Field required", "missing"});
    return false;
  }
  try {
    out = parse_json(request.body);
    return true;
  } catch (const JsonParseError& e) {
    errors.push_back(
        {{std::string("body")}, std::string("JSON decode error: ") + e.what(), "json_invalid"});
    return false;
  }
}

void refuse_route(const Route& route, const std::string& why) {
  throw std::logic_error("Route " + route.method + " " + route.path + ": " + why);
}

boost::json::object streamed_schema() { return {{"type", "string"}}; }

}  // namespace vz::http::detail
