#pragma once

// Checks a JSON value against a schema of /openapi.json: the subset the
// service's documents use ($ref into components, type, properties, required,
// additionalProperties, items, anyOf, enum).

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

namespace vz::testing {

// Every place where `instance` does not fit `schema`, as "path: reason";
// empty when it fits. `document` is the whole OpenAPI document, for $ref.
std::vector<std::string> schema_mismatches(const boost::json::value& instance,
                                           const boost::json::value& schema,
                                           const boost::json::object& document);

// The documented schema of the success answer of `method path` ("get",
// "/health"), with the status it is documented under.
const boost::json::value& documented_response_schema(const boost::json::object& document,
                                                     const std::string& path,
                                                     const std::string& method);

}  // namespace vz::testing
