#pragma once

// What the application knows of one route: its method and path template, its
// documentation, how its failures are answered, and the function that turns
// a matched request into a response. Routes of the API are declared typed
// with `endpoint<...>` (http/endpoint.hpp), which fills in the handler and
// the documentation from one set of record types.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/record.hpp"

namespace vz::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A handler that answers without waiting on anything; nullopt when this
// request needs the route's `handler` after all (a body to read off the loop).
using ImmediateHandler = std::function<std::optional<Response>(Request&)>;

// Where a request body goes when its route takes it as it arrives instead of
// whole in memory (an upload of many megabytes). The server hands it the
// pieces in order, one at a time, then calls `finish` once; a sink
// destroyed before `finish` (the client left or stopped sending, the body
// grew too large, the server stopped) must leave nothing behind. Called on
// the event loop; `write` may suspend while it stores the piece elsewhere.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next piece. A failure refuses the body; it is answered as a
  // failure of the route's handler.
  virtual boost::asio::awaitable<void> write(std::string piece) = 0;
  // The whole body, `bytes` long, is in: the answer.
  virtual boost::asio::awaitable<Response> finish(std::uint64_t bytes) = 0;
};

// What a route decides from the request line and headers, before any of the
// body is read: either an answer that refuses the request (the body is then
// not read), or the sink and the most bytes it takes. A longer body, or a
// Content-Length above the limit, answers 413 with `too_large` as detail.
struct BodyIntake {
  std::optional<Response> answer;
  std::shared_ptr<BodySink> sink;
  std::uint64_t limit = 0;
  std::string too_large;
};

using BodyOpener = std::function<boost::asio::awaitable<BodyIntake>(Request&)>;
using SchemaFn = std::function<boost::json::object(SchemaContext&)>;

enum class ParamIn { Path, Query, Header };

// One documented path or query parameter.
struct ParamDoc {
  std::string name;
  ParamIn in = ParamIn::Query;
  bool required = true;
  boost::json::value default_json;  // for an optional parameter
  std::string description;
  boost::json::object schema;
};

// How a failure of the route's handler is answered: a failure of `kind` (any
// failure when absent) answers `status` with `prefix` + its message as the
// detail. A status of 0 takes an upstream failure's own status, or 502.
// An invalid-argument rule also covers conflict failures, which are invalid
// arguments too. Not-found failures always answer 404 and internal failures
// are never answered by a rule (see App).
struct OnError {
  std::optional<ErrorKind> kind;
  int status = 0;
  std::string prefix;
  // Answers only a ValidationError, with every problem it lists, in the
  // shape of a request-validation answer.
  bool problems = false;
};

inline OnError on_error(ErrorKind kind, int status, std::string prefix = {}) {
  return OnError{kind, status, std::move(prefix)};
}
inline OnError on_any_error(int status, std::string prefix = {}) {
  return OnError{std::nullopt, status, std::move(prefix)};
}
// A refused document (a ValidationError) answers `status` listing each problem.
inline OnError on_validation_problems(int status = 422) {
  return OnError{std::nullopt, status, {}, true};
}

// The parameter names of a path template, in order ("{workflow_id}" gives
// "workflow_id").
std::vector<std::string> template_parameter_names(std::string_view path);

struct Route {
  std::string method;  // GET, POST, ...
  std::string path;    // template: "/workflows/{workflow_id}"
  std::string name;    // the endpoint's name, for the operation id
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
  int status_code = 200;  // of a successful answer
  bool include_in_schema = true;
  // The handler is cancelled when its client leaves before the answer: for
  // handlers that only wait on others' work (a proxy), never for ones that
  // change state.
  bool cancel_when_client_leaves = false;
  // Failure answers of this route, tried in order before the application's
  // own mapping (NotFound is 404; anything else unmapped is 500).
  std::vector<OnError> errors;

  // Documentation, filled by endpoint<>.
  std::function<std::vector<ParamDoc>(SchemaContext&)> params_doc;
  SchemaFn body_schema;      // empty for a route without a body
  SchemaFn response_schema;  // empty for a response without a body
  // Shown in the documentation next to the schemas; null for none.
  boost::json::value body_example;
  boost::json::value response_example;
  std::string response_content_type = "application/json";
  std::string response_description = "Successful Response";

  Handler handler;
  // Set beside `handler` for a route that never waits: the server calls it
  // in place of the handler, which saves the coroutine frames of a request.
  ImmediateHandler immediate;
  // Set for a route that takes its body as it arrives (BodySink); `handler`
  // is then unused. Path parameters are filled when it is called.
  BodyOpener open_body;
  // The documented media type of the body (body_schema).
  std::string body_content_type = "application/json";
};

}  // namespace vz::http
