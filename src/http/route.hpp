#pragma once

// Declaring routes: a path template, typed path and query parameters, an
// optional JSON body, the response model and the documentation. Every value a
// route declares is read and checked before its handler runs; a failure
// answers 422 listing each offending field.

#include <any>
#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "http/message.hpp"

namespace vz::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using SchemaFn = std::function<boost::json::object(SchemaContext&)>;
// Reads a JSON value into a typed value; records errors under `loc`.
using ReadFn = std::function<bool(const boost::json::value&, std::any&, Location, FieldErrors&)>;

enum class ParamIn { Path, Query };

struct ParamSpec {
  std::string name;
  ParamIn in = ParamIn::Query;
  bool required = true;
  std::any default_value;  // used when an optional query parameter is absent
  boost::json::value default_json;
  std::string description;
  ReadFn read;
  SchemaFn schema;
};

struct BodySpec {
  ReadFn read;
  SchemaFn schema;
  bool required = true;
};

struct ResponseSpec {
  SchemaFn schema;  // empty for a response without a documented model
  std::string description = "Successful Response";
};

template <class T>
ReadFn typed_reader() {
  return [](const boost::json::value& v, std::any& out, Location loc, FieldErrors& errors) {
    T value{};
    if (!JsonCodec<T>::read(v, value, loc, errors)) return false;
    out = std::move(value);
    return true;
  };
}

template <class T>
SchemaFn typed_schema() {
  return [](SchemaContext& ctx) { return JsonCodec<T>::schema(ctx); };
}

template <class T>
ParamSpec path_param(std::string name, std::string description = {}) {
  return ParamSpec{std::move(name), ParamIn::Path, true, {}, nullptr, std::move(description),
                   typed_reader<T>(), typed_schema<T>()};
}

template <class T>
ParamSpec query_param(std::string name, T default_value, std::string description = {}) {
  boost::json::value default_json = to_json_value<T>(default_value);
  return ParamSpec{std::move(name),          ParamIn::Query,          false,
                   std::any(std::move(default_value)), std::move(default_json),
                   std::move(description),  typed_reader<T>(),       typed_schema<T>()};
}

template <class T>
ParamSpec required_query_param(std::string name, std::string description = {}) {
  return ParamSpec{std::move(name), ParamIn::Query, true, {}, nullptr, std::move(description),
                   typed_reader<T>(), typed_schema<T>()};
}

template <class T>
BodySpec json_body() {
  return BodySpec{typed_reader<T>(), typed_schema<T>()};
}

template <class T>
ResponseSpec response_model(std::string description = "Successful Response") {
  return ResponseSpec{typed_schema<T>(), std::move(description)};
}

struct Route {
  std::string method;  // GET, POST, ...
  std::string path;    // template: "/workflows/{workflow_id}"
  std::string name;    // the endpoint's name, for the operation id
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
  std::vector<ParamSpec> params;
  std::optional<BodySpec> body;
  std::optional<ResponseSpec> response;
  int status_code = 200;
  bool include_in_schema = true;
  Handler handler;
};

}  // namespace vz::http
