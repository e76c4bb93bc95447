#pragma once

// Typed endpoints. A route declares its path and query parameters as one
// record, its body as a record and its response as a record (or a list or map
// of them), and its handler takes and returns exactly those types:
//
//   struct RunPath {
//     std::int64_t runid = 0;
//     static constexpr std::string_view record_name = "RunPath";
//     static auto record_fields() { return std::tuple{vz::required_field(&RunPath::runid, "runid",
//     "The run's id")}; }
//   };
//   awaitable<DesignPoolInfo> get_info(const RunPath& path);
//
//   app.add(http::endpoint(
//       {.method = "GET", .path = "/designpool/{runid}/info", .name = "get_design_pool_info"},
//       &get_info));
//
// The three types are read off the handler's signature: the parameters are
// taken by const reference, the body by value, and the result is what the
// awaitable yields. A handler that never waits returns its result directly
// (DesignPoolInfo get_info(const RunPath&)): the server then answers with no
// coroutine frame per request. A handler that is not a plain function (a
// lambda with captures) names the types:
// http::endpoint<RunPath, http::NoBody, DesignPoolInfo>.
//
// A parameter field named in the path template ("{runid}") is read from the
// path, every other one from the query; a field the record also names in its
// header_fields is read from that request header when it is sent (the header
// wins over the query):
//
//   static constexpr std::array header_fields{
//       http::HeaderField{"last_event_id", "Last-Event-ID"}};
// Parameters and body are read and
// checked before the handler runs; any failure answers 422 listing each
// offending field. The answer is written through the response type's codec,
// which also gives its schema to /openapi.json, so the two cannot drift.
// A template name that is not a required field of the parameter record is
// refused when the route is declared (at start-up), naming the route.

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "http/route.hpp"

namespace vz::http {

// A parameter field that a request header may give (see the top of the file).
struct HeaderField {
  std::string_view field;
  std::string_view header;
};

// Parameters of a route that has none.
struct NoParams {
  static constexpr std::string_view record_name = "NoParams";
  static auto record_fields() { return std::tuple{}; }
};

// The body of a route that takes none.
struct NoBody {};

// A successful answer without a body; the route answers 204 unless it
// declares another status.
struct NoContent {};

// A response type that declares `static constexpr bool write_off_loop =
// true` (a dataset of many megabytes) is written on the worker pool, so
// formatting it does not hold the event loop; so is a variant of which any
// alternative is. Such a type holds only values that nothing changes
// meanwhile (shared, immutable datasets, copies).
template <class T>
    struct written_off_loop : std::bool_constant < requires {
  requires T::write_off_loop;
} > {};
template <class... Ts>
struct written_off_loop<std::variant<Ts...>>
    : std::bool_constant<(written_off_loop<Ts>::value || ...)> {};
template <class T>
concept WrittenOffLoop = written_off_loop<T>::value;

// Request bodies above this size are parsed and read into their record on
// the worker pool: a document of many megabytes must not hold the loop.
inline constexpr std::size_t kOffLoopBodyBytes = 256 * 1024;

// A body sent piece by piece as it is produced (an event stream), with the
// headers it needs. The route declares the content type with
// `response_content_type`.
struct Streamed {
  std::shared_ptr<ResponseStream> stream;
  Headers headers;
};

// A stream of Server-Sent Events whose data lines are `Data` records (a
// variant when there are several kinds). /openapi.json documents them beside
// the text body, as the body schema's "x-sse-data", so that clients take the
// messages' types from the records the stream writes.
template <class Data>
struct EventStream : Streamed {};

namespace detail {

// Refuses a declaration whose handler could never receive its parameters.
[[noreturn]] void refuse_route(const Route& route, const std::string& why);
// Adds the response schema of a streamed body.
boost::json::object streamed_schema();

// The records of an event stream's data lines; void for a plain stream.
template <class T>
struct stream_data {
  using type = void;
};
template <class Data>
struct stream_data<EventStream<Data>> {
  using type = Data;
};
// Runs `write` on the worker pool and resumes on the caller's loop with the
// text it wrote.
boost::asio::awaitable<std::string> write_off_loop(std::function<void(std::string&)> write);
// Runs `work` on the worker pool and resumes on the caller's loop when it
// is done, with the exception it threw.
boost::asio::awaitable<void> run_on_pool(std::function<void()> work);
// The coroutine form of a route that answers at once (Route::immediate),
// for callers that await every route alike; made once, for every route.
Handler awaiting(ImmediateHandler immediate);

template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<boost::asio::awaitable<T>> : std::true_type {};

// The request header that gives the field `name` of Params, if any.
template <class Params>
constexpr std::optional<std::string_view> header_of(std::string_view name) {
  if constexpr (requires { Params::header_fields; }) {
    for (const HeaderField& h : Params::header_fields)
      if (h.field == name) return h.header;
  }
  return std::nullopt;
}

inline bool is_path_name(const std::vector<std::string>& path_names, std::string_view name) {
  return std::find(path_names.begin(), path_names.end(), name) != path_names.end();
}

// Query parameters that may be repeated, read as a list of their values.
template <class M>
struct is_query_list : std::false_type {};
template <class T>
struct is_query_list<std::vector<T>> : std::true_type {};
template <class T>
struct is_query_list<std::optional<std::vector<T>>> : std::true_type {};

template <class Params>
void check_path_names(const Route& route, const std::vector<std::string>& path_names) {
  for (const auto& name : path_names) {
    bool declared = false;
    bool required = false;
    for_each_field<Params>([&](const auto& spec) {
      if (spec.name != name) return;
      declared = true;
      required = spec.required;
    });
    if (!declared)
      refuse_route(route, "path parameter '" + name + "' is not a field of " +
                              std::string(Params::record_name));
    if (!required)
      refuse_route(route, "path parameter '" + name + "' must be a required field of " +
                              std::string(Params::record_name));
  }
}

template <class Params, class Body, class Fn>
auto invoke_handler(Fn& fn, const Params& params, Body&& body) {
  if constexpr (std::is_invocable_v<Fn&, const Params&, Body&&>)
    return fn(params, std::forward<Body>(body));
  else if constexpr (std::is_invocable_v<Fn&, const Params&>)
    return fn(params);
  else if constexpr (std::is_same_v<Params, NoParams> && std::is_invocable_v<Fn&, Body&&>)
    return fn(std::forward<Body>(body));
  else if constexpr (std::is_invocable_v<Fn&>)
    return fn();
  else
    static_assert(std::is_invocable_v<Fn&, const Params&, Body&&>,
                  "the handler must take (const Params&, Body&&), (const Params&), or nothing");
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The pieces endpoint() is made of, for routes whose records are known only
// at run time (a node type's own routes): reading and documenting a parameter
// record, parsing a JSON body, and the records a handler's signature names.

// Parses the request body as JSON; records a failure under "body".
bool parse_body(const Request& request, boost::json::value& out, FieldErrors& errors);

template <class Params>
void read_params(const Request& request, const std::vector<std::string>& path_names, Params& out,
                 FieldErrors& errors) {
  for_each_field<Params>([&](const auto& spec) {
    using M = typename std::decay_t<decltype(spec)>::member_type;
    const bool in_path = detail::is_path_name(path_names, spec.name);
    Location loc{std::string(in_path ? "path" : "query"), std::string(spec.name)};
    if constexpr (detail::is_query_list<M>::value) {
      // A list parameter is given by repeating it: tags=a&tags=b.
      if (!in_path) {
        boost::json::array values;
        for (const auto& [name, value] : request.query)
          if (name == spec.name) values.emplace_back(boost::json::string_view(value));
        if (values.empty()) {
          if (spec.required) errors.push_back({std::move(loc), "Field required", "missing"});
          return;
        }
        JsonCodec<M>::read(boost::json::value(std::move(values)), out.*spec.member, loc, errors);
        return;
      }
    }
    std::optional<std::string_view> raw;
    if (in_path) {
      if (auto it = request.path_params.find(std::string(spec.name));
          it != request.path_params.end())
        raw = it->second;
    } else {
      if (const auto header = detail::header_of<Params>(spec.name)) {
        raw = request.header(*header);
        if (raw) loc = Location{std::string("header"), std::string(*header)};
      }
      if (!raw) raw = request.query_value(spec.name);
    }
    if (!raw) {
      if (spec.required) errors.push_back({std::move(loc), "Field required", "missing"});
      return;
    }
    const boost::json::value text(boost::json::string_view(raw->data(), raw->size()));
    if (JsonCodec<M>::read(text, out.*spec.member, loc, errors))
      vz::detail::check_bounds(spec, out.*spec.member, loc, errors);
  });
}

template <class Params>
std::vector<ParamDoc> params_doc(const std::vector<std::string>& path_names, SchemaContext& ctx) {
  std::vector<ParamDoc> docs;
  const Params defaults{};
  for_each_field<Params>([&](const auto& spec) {
    using M = typename std::decay_t<decltype(spec)>::member_type;
    ParamDoc doc{.name = std::string(spec.name),
                 .in = detail::is_path_name(path_names, spec.name) ? ParamIn::Path : ParamIn::Query,
                 .required = spec.required,
                 .default_json = nullptr,
                 .description = std::string(spec.description),
                 .schema = JsonCodec<M>::schema(ctx)};
    if (spec.minimum)
      doc.schema[spec.exclusive_minimum ? "exclusiveMinimum" : "minimum"] = *spec.minimum;
    if (spec.maximum)
      doc.schema[spec.exclusive_maximum ? "exclusiveMaximum" : "maximum"] = *spec.maximum;
    if (!spec.required) doc.default_json = to_json_value<M>(defaults.*spec.member);
    if (const auto header = detail::header_of<Params>(spec.name)) {
      ParamDoc header_doc = doc;
      header_doc.name = std::string(*header);
      header_doc.in = ParamIn::Header;
      header_doc.required = false;
      header_doc.description += " (as the " + std::string(*header) + " header, which wins)";
      docs.push_back(std::move(doc));
      docs.push_back(std::move(header_doc));
      return;
    }
    docs.push_back(std::move(doc));
  });
  return docs;
}

// The parameter and body records of a handler's argument list: parameters
// by const reference, the body by value, either or both left out.
template <class... Args>
struct route_records {
  static_assert(sizeof...(Args) == 0,
                "a handler takes (const Params&, Body), (const Params&), (Body) or nothing");
};
template <>
struct route_records<> {
  using params = NoParams;
  using body = NoBody;
};
template <class Params>
struct route_records<const Params&> {
  using params = Params;
  using body = NoBody;
};
template <class Body>
requires(!std::is_reference_v<Body>) struct route_records<Body> {
  using params = NoParams;
  using body = Body;
};
template <class Params, class Body>
requires(!std::is_reference_v<Body>) struct route_records<const Params&, Body> {
  using params = Params;
  using body = Body;
};

namespace detail {

// Reads a request's parameters and (whole, in-memory) body into their
// records; each failure is added to `errors`.
template <class Params, class Body>
void read_request(const Request& request, const std::vector<std::string>& path_names,
                  Params& params, Body& body, FieldErrors& errors) {
  read_params(request, path_names, params, errors);
  if constexpr (!std::is_same_v<Body, NoBody>) {
    boost::json::value parsed;
    if (parse_body(request, parsed, errors)) {
      Location loc{std::string("body")};
      read_record(parsed, body, loc, errors);
    }
  }
}

// Whether the request's body is large enough to be read on the worker pool.
template <class Body>
bool read_on_pool(const Request& request) {
  return !std::is_same_v<Body, NoBody> && request.body.size() > kOffLoopBodyBytes;
}

// The text of a result written on the worker pool; `result` stays put
// until the text is back.
template <class Result>
boost::asio::awaitable<std::string> write_json_off_loop(const Result& result) {
  return write_off_loop([&result](std::string& text) {
    JsonWriter writer(text);
    JsonCodec<Result>::write(writer, result);
  });
}

// The answer of a successful handler, for a result written on the loop.
template <class Result>
Response answer_with(Result&& result, int status, const std::string& content_type) {
  if constexpr (std::is_same_v<std::decay_t<Result>, NoContent>) {
    return Response::empty(status);
  } else if constexpr (std::is_base_of_v<Streamed, std::decay_t<Result>>) {
    Response response = Response::streaming(std::move(result.stream), content_type);
    response.headers = std::move(result.headers);
    return response;
  } else {
    std::string text;
    JsonWriter writer(text);
    JsonCodec<std::decay_t<Result>>::write(writer, result);
    return Response::json(std::move(text), status);
  }
}

}  // namespace detail

// A route whose handler takes `Params` and `Body` and answers `Result`,
// either as an awaitable (a handler that waits on something) or directly (one
// that never does). A direct handler whose answer is written on the loop is
// also the route's `immediate` form: served with no coroutine frame at all,
// unless its body is large enough to be read on the worker pool.
template <class Params, class Body, class Result, class Fn>
Route endpoint(Route route, Fn fn) {
  static_assert(Record<Params>, "route parameters are declared as one record");
  static_assert(std::is_same_v<Body, NoBody> || Record<Body>, "a route body is a record");
  using Returned =
      decltype(detail::invoke_handler(fn, std::declval<const Params&>(), std::declval<Body&&>()));
  constexpr bool waits = detail::is_awaitable<Returned>::value;
  static_assert(
      std::is_same_v<Returned, boost::asio::awaitable<Result>> || std::is_same_v<Returned, Result>,
      "the handler must return the declared Result, or boost::asio::awaitable of it");

  const std::vector<std::string> path_names = template_parameter_names(route.path);
  detail::check_path_names<Params>(route, path_names);

  route.params_doc = [path_names](SchemaContext& ctx) {
    return params_doc<Params>(path_names, ctx);
  };
  if constexpr (!std::is_same_v<Body, NoBody>)
    route.body_schema = [](SchemaContext& ctx) { return JsonCodec<Body>::schema(ctx); };
  if constexpr (std::is_same_v<Result, NoContent>) {
    if (route.status_code == 200) route.status_code = 204;
  } else if constexpr (std::is_base_of_v<Streamed, Result>) {
    if (route.response_content_type == "application/json")
      detail::refuse_route(route, "a streamed response must declare its content type");
    route.response_schema = [](SchemaContext& ctx) {
      boost::json::object schema = detail::streamed_schema();
      using Data = typename detail::stream_data<Result>::type;
      if constexpr (!std::is_void_v<Data>) schema["x-sse-data"] = JsonCodec<Data>::schema(ctx);
      return schema;
    };
  } else {
    route.response_schema = [](SchemaContext& ctx) { return JsonCodec<Result>::schema(ctx); };
  }

  const int status = route.status_code;
  const std::string content_type = route.response_content_type;
  if constexpr (!waits && !WrittenOffLoop<Result>) {
    route.immediate = [fn, path_names, status,
                       content_type](Request& request) mutable -> std::optional<Response> {
      if (detail::read_on_pool<Body>(request)) return std::nullopt;
      FieldErrors errors;
      Params params{};
      Body body{};
      detail::read_request(request, path_names, params, body, errors);
      if (!errors.empty()) return Response::json(validation_error_body(errors), 422);
      return detail::answer_with(detail::invoke_handler(fn, params, std::move(body)), status,
                                 content_type);
    };
    // Without a body, the immediate form answers every request.
    if constexpr (std::is_same_v<Body, NoBody>) {
      route.handler = detail::awaiting(route.immediate);
      return route;
    }
  }
  route.handler = [fn = std::move(fn), path_names, status,
                   content_type](Request& request) mutable -> boost::asio::awaitable<Response> {
    FieldErrors errors;
    Params params{};
    Body body{};
    if (detail::read_on_pool<Body>(request)) {
      // The request, the body and the errors stay put while the pool reads.
      auto reading = detail::run_on_pool(
          [&] { detail::read_request(request, path_names, params, body, errors); });
      co_await std::move(reading);
    } else {
      detail::read_request(request, path_names, params, body, errors);
    }
    if (!errors.empty()) co_return Response::json(validation_error_body(errors), 422);

    auto operation = detail::invoke_handler(fn, params, std::move(body));
    if constexpr (waits) {
      Result result = co_await std::move(operation);
      if constexpr (WrittenOffLoop<Result>) {
        std::string text = co_await detail::write_json_off_loop(result);
        co_return Response::json(std::move(text), status);
      } else {
        co_return detail::answer_with(std::move(result), status, content_type);
      }
    } else if constexpr (WrittenOffLoop<Result>) {
      std::string text = co_await detail::write_json_off_loop(operation);
      co_return Response::json(std::move(text), status);
    } else {
      co_return detail::answer_with(std::move(operation), status, content_type);
    }
  };
  return route;
}

// A route declared by its handler alone: its parameter, body and result
// types are read off the signature (see the top of this file).
template <class Result, class... Args>
Route endpoint(Route route, boost::asio::awaitable<Result> (*handler)(Args...)) {
  using Records = route_records<Args...>;
  return endpoint<typename Records::params, typename Records::body, Result>(std::move(route),
                                                                            handler);
}
template <class Result, class... Args>
requires(!detail::is_awaitable<Result>::value) Route
    endpoint(Route route, Result (*handler)(Args...)) {
  using Records = route_records<Args...>;
  return endpoint<typename Records::params, typename Records::body, Result>(std::move(route),
                                                                            handler);
}

}  // namespace vz::http
