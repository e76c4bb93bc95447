/*
 * Turns a request into a response by way of a route, a static mount, a redirect or an error
 * answer. `handle` keeps a fixed order: CORS preflight, `dispatch`, `answer_failure` for whatever
 * was thrown, and the CORS headers last, so that error answers carry them too. `answer_now`
 * follows the same order without a coroutine, while `open_body`, `finish_body` and `refuse_body`
 * spread it over the arrival of a body. The methods that serve requests are const and read the
 * routes and mounts that `add` and `mount_static` put in place.
 */
#include "http/app.hpp"

#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/log.hpp"

namespace vz::http {
namespace {

constexpr std::string_view kLogger = "vurozivoze.http";

// A path with its trailing slash added, or removed.
std::string toggled_slash(std::string_view path) {
  // "/a/" gives "/a" and "/a" gives "/a/". A lone "/" is not shortened to an empty path but
  // becomes "//", which is why `answer_unrouted` leaves "/" out.
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + "/";
}

}  // namespace

// The prefix is joined as it stands: "/api" and "/nodes" give "/api/nodes", and no slash is put in
// between. A route's own tags replace the group's; the two are not merged.
void App::Group::add(Route route) {
  route.path = prefix_ + route.path;
  if (route.tags.empty()) route.tags = tags_;
  app_.add(std::move(route));
}

App::App(AppInfo info) : info_(std::move(info)) {}

void App::add(Route route) {
  router_.add(std::move(route));
  // The cached description no longer covers every route, so it is dropped.
  openapi_text_.reset();
}

void App::mount_static(std::string prefix, std::filesystem::path directory, std::string name,
                       bool html) {
  mounts_.emplace_back(std::move(prefix), std::move(directory), std::move(name), html);
}

boost::asio::awaitable<Response> App::dispatch(Request& request, Router::Match match,
                                               const Route*& matched) const {
  if (match.outcome != Router::Outcome::Matched) return answer_unrouted(request, std::move(match));
  // Set before the handler is called, so that a failure in it is answered by this route's rules.
  // It stays null for an unrouted request.
  matched = match.route;
  // The parameters move into the request because the handler's coroutine can still be running
  // after this function, and `match` with it, is gone.
  request.path_params = std::move(match.params);
  if (match.route->open_body) return feed_whole_body(request, *match.route);
  return match.route->handler(request);
}

boost::asio::awaitable<Response> App::feed_whole_body(Request& request, const Route& route) const {
  // The body is whole already (a request served without the server): it
  // goes through the route's sink in one piece.
  auto opening = route.open_body(request);
  BodyIntake intake = co_await std::move(opening);
  // A set answer refuses the request, so it is returned before the limit or the sink is looked at.
  if (intake.answer) co_return std::move(*intake.answer);
  // A body of exactly the limit passes: with a limit of 10, 10 bytes are taken and 11 give 413.
  if (request.body.size() > intake.limit) throw HTTPError(413, intake.too_large);
  // Taken before the body is moved into the sink, because `finish` needs the count afterwards. An
  // empty body is not written at all, but the sink is still finished, with 0.
  const std::uint64_t bytes = request.body.size();
  if (bytes > 0) {
    auto writing = intake.sink->write(std::move(request.body));
    co_await std::move(writing);
  }
  auto finishing = intake.sink->finish(bytes);
  co_return co_await std::move(finishing);
}

boost::asio::awaitable<Response> App::answer_unrouted(Request& request, Router::Match match) const {
  // A path that a route knows under another method ends here and is not looked for among the
  // static files. With GET and POST allowed, the header reads "GET, POST".
  if (match.outcome == Router::Outcome::WrongMethod) {
    Response r = Response::error(405, "Method Not Allowed");
    std::string allow;
    for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
    r.headers["Allow"] = allow;
    co_return r;
  }
  // Mounts are asked in the order they were added, and the first that covers the path answers,
  // even if with an error.
  for (const auto& mount : mounts_)
    if (mount.covers(request.path)) co_return mount.serve(request);

  // Redirects only where the other spelling has a route, under whatever method. With a route
  // "/items", a request for "/items/" with the query "p=2" is sent to "/items?p=2".
  if (request.path != "/" && router_.matches_any_method(toggled_slash(request.path))) {
    std::string location = toggled_slash(request.raw_path);
    if (!request.query_string.empty()) location += "?" + request.query_string;
    co_return Response::redirect(location);
  }
  co_return Response::error(404, "Not Found");
}

namespace {

// A rule for InvalidArgument also takes NotFound and Conflict, but not the other way round: a rule
// for Conflict does not take InvalidArgument.
bool kind_covers(ErrorKind rule, ErrorKind actual) {
  if (rule == actual) return true;
  return rule == ErrorKind::InvalidArgument &&
         (actual == ErrorKind::NotFound || actual == ErrorKind::Conflict);
}

}  // namespace

// `failure` must not be null, since rethrowing a null pointer is undefined. `route` may be null,
// and then no declared rules are tried.
Response App::answer_failure(std::exception_ptr failure, const Route* route,
                             const Request& request) const {
  try {
    std::rethrow_exception(failure);
  } catch (const HTTPError& e) {
    return Response::error(e.status(), e.detail());
  } catch (const std::exception& e) {
    // Null for exceptions outside the Error family; they can still meet a rule that names no kind,
    // and their text then comes from `what()`.
    const auto* error = dynamic_cast<const Error*>(&e);
    // Internal faults and an unavailable store are the service's state, not
    // the request's: no route's own rules apply to them.
    const bool own_state = error != nullptr && (error->kind() == ErrorKind::Internal ||
                                                error->kind() == ErrorKind::Unavailable);
    if (error != nullptr && error->kind() == ErrorKind::NotFound)
      return Response::error(404, error->message());
    if (route != nullptr && !own_state) {
      // The first rule that fits gives the answer, so a broad rule hides narrower ones declared
      // after it. A rule with neither `problems` nor a kind fits every failure that gets this far.
      for (const OnError& rule : route->errors) {
        if (rule.problems) {
          if (const auto* refused = dynamic_cast<const ValidationError*>(&e))
            return Response::json(validation_error_body(refused->errors()), rule.status);
          continue;
        }
        if (rule.kind && (error == nullptr || !kind_covers(*rule.kind, error->kind()))) continue;
        // Status 0 passes on the upstream's own: an UpstreamError carrying 429 answers 429. One
        // without a status, or another kind of failure, gives 502.
        int status = rule.status;
        if (status == 0) {
          const auto* upstream = dynamic_cast<const UpstreamError*>(&e);
          status = upstream && upstream->status_code() ? *upstream->status_code() : 502;
        }
        return Response::error(status, rule.prefix + (error ? error->message() : e.what()));
      }
    }
    if (error != nullptr && error->kind() == ErrorKind::Unavailable) {
      log_warning(kLogger, request.method + " " + request.path + ": " + error->message());
      return Response::error(503, error->message());
    }
    // The exception's text goes to the log only; the client gets the fixed message below.
    log_error(kLogger,
              "Unhandled error in " + request.method + " " + request.path + ": " + e.what());
  } catch (...) {
    log_error(kLogger, "Unhandled error in " + request.method + " " + request.path);
  }
  return Response::error(500, "Internal Server Error");
}

boost::asio::awaitable<Response> App::handle(Request& request) const {
  return handle(request, router_.match(request.method, request.path));
}

boost::asio::awaitable<Response> App::handle(Request& request, Router::Match match) const {
  // Returned without `decorate`, because the preflight answer already has its CORS headers and
  // would get "Origin" in Vary twice.
  if (auto preflight = cors_.preflight(request)) co_return *preflight;
  Response response;
  const Route* matched = nullptr;
  std::exception_ptr failure;
  try {
    auto dispatched = dispatch(request, std::move(match), matched);
    response = co_await std::move(dispatched);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) response = answer_failure(failure, matched, request);
  cors_.decorate(request, response);
  co_return std::move(response);
}

std::optional<Response> App::answer_now(Request& request, Router::Match& match) const {
  if (match.outcome != Router::Outcome::Matched || !match.route->immediate ||
      match.route->open_body)
    return std::nullopt;
  if (auto preflight = cors_.preflight(request)) return preflight;
  // The parameters are only lent to the request: if the route declines, they are moved back, so
  // that `handle` can route with the same `match`.
  request.path_params = std::move(match.params);
  std::optional<Response> response;
  try {
    response = match.route->immediate(request);
    if (!response) {
      match.params = std::move(request.path_params);
      return std::nullopt;
    }
  } catch (...) {
    // A throw counts as the answer and is not a reason to fall back to `handle`, which would run
    // the request a second time.
    response = answer_failure(std::current_exception(), match.route, request);
  }
  cors_.decorate(request, *response);
  return response;
}

boost::asio::awaitable<BodyIntake> App::open_body(Request& request, const Route& route) const {
  BodyIntake intake;
  std::exception_ptr failure;
  try {
    auto opening = route.open_body(request);
    intake = co_await std::move(opening);
  } catch (...) {
    failure = std::current_exception();
  }
  // Replaces the whole intake, so nothing half set up by the route remains.
  if (failure) intake = BodyIntake{.answer = answer_failure(failure, &route, request)};
  // A refused request does not reach `finish_body`, so its CORS headers are added here. Without an
  // answer they wait for the final response.
  if (intake.answer) {
    intake.sink.reset();
    cors_.decorate(request, *intake.answer);
  }
  co_return intake;
}

// The request, the route and the sink are held by reference across the wait, so the caller must
// keep them alive until the response is there.
boost::asio::awaitable<Response> App::finish_body(Request& request, const Route& route,
                                                  BodySink& sink, std::uint64_t bytes) const {
  Response response;
  std::exception_ptr failure;
  try {
    auto finishing = sink.finish(bytes);
    response = co_await std::move(finishing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) response = answer_failure(failure, &route, request);
  cors_.decorate(request, response);
  co_return response;
}

// `failure` must be set, as `answer_failure` rethrows it. The route's declared rules apply to a
// broken body just as they do to its handler.
Response App::refuse_body(const Request& request, const Route& route,
                          std::exception_ptr failure) const {
  Response response = answer_failure(failure, &route, request);
  cors_.decorate(request, response);
  return response;
}

}  // namespace vz::http
