#pragma once

#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/cors.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"

namespace vz::http {

// What the generated documentation shows about the application.
struct AppInfo {
  std::string title;
  std::string description;
  std::string version;
  std::string docs_url = "/docs";
  std::string redoc_url = "/redoc";
  std::string openapi_url = "/openapi.json";
};

// The HTTP application: routes, static mounts, the CORS policy and the
// generated documentation. `handle` turns one request into one response and
// never throws; it is the whole behaviour the server exposes, so it can be
// exercised without sockets. It is also the one place where failures become
// answers, in this order of precedence:
//   1. an HTTPError gives its status and detail;
//   2. a NotFound gives 404 with its message, whatever the route declares,
//      so that no route has to say it;
//   3. a failure a route declares (Route::errors) gives the declared answer
//      (never an internal fault or an unavailable store: those are the
//      service's state, not the request's);
//   4. an unavailable store gives 503 with its message;
//   5. anything else gives 500 "Internal Server Error" and a log line.
class App {
 public:
  // Adds routes under one path prefix with one documentation tag.
  class Group {
   public:
    Group(App& app, std::string prefix, std::vector<std::string> tags)
        : app_(app), prefix_(std::move(prefix)), tags_(std::move(tags)) {}
    void add(Route route);

   private:
    App& app_;
    std::string prefix_;
    std::vector<std::string> tags_;
  };

  explicit App(AppInfo info);
  // Routes refer to the application (docs pages, handlers capture it).
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void add(Route route);
  Group group(std::string prefix, std::vector<std::string> tags) {
    return Group(*this, std::move(prefix), std::move(tags));
  }
  void set_cors(CorsPolicy policy) { cors_ = std::move(policy); }
  void mount_static(std::string prefix, std::filesystem::path directory, std::string name,
                    bool html);
  // Serves the OpenAPI description and the two documentation pages, whose
  // scripts come from `assets_dir` (swagger-ui/ and redoc/ inside it).
  void enable_docs(const std::filesystem::path& assets_dir);

  boost::asio::awaitable<Response> handle(Request& request) const;
  // The same for a request already routed (by the server, which routes
  // before it reads the body): `match` is router().match(request.method,
  // request.path).
  boost::asio::awaitable<Response> handle(Request& request, Router::Match match) const;
  // The answer of a routed request whose route answers at once
  // (Route::immediate), given as `handle` would give it; nullopt, with
  // `match` untouched, for every other request, which goes to `handle`.
  std::optional<Response> answer_now(Request& request, Router::Match& match) const;

  // A route that takes its body as it arrives (Route::open_body) is served
  // by the server in steps, each answering failures as `handle` does, CORS
  // included: `open_body` before any of the body is read (a set answer
  // refuses the request), `finish_body` once the sink has all of it, and
  // `refuse_body` for a body that failed on its way (a failed write, or one
  // too large).
  boost::asio::awaitable<BodyIntake> open_body(Request& request, const Route& route) const;
  boost::asio::awaitable<Response> finish_body(Request& request, const Route& route, BodySink& sink,
                                               std::uint64_t bytes) const;
  Response refuse_body(const Request& request, const Route& route,
                       std::exception_ptr failure) const;

  // The OpenAPI 3.1 description of every documented route.
  boost::json::object openapi() const;

  const AppInfo& info() const { return info_; }
  const Router& router() const { return router_; }
  const CorsPolicy& cors() const { return cors_; }

 private:
  // `matched` is set to the route that handles the request, if any. Not a
  // coroutine itself: a routed request goes straight to its handler, with no
  // frame of its own in between.
  boost::asio::awaitable<Response> dispatch(Request& request, Router::Match match,
                                            const Route*& matched) const;
  // A route that reads its body piece by piece, given the whole body.
  boost::asio::awaitable<Response> feed_whole_body(Request& request, const Route& route) const;
  // The answer when no route takes the request: 405, a static file, a
  // redirect to the path with or without its final slash, or 404.
  boost::asio::awaitable<Response> answer_unrouted(Request& request, Router::Match match) const;
  // The answer to a failure that escaped a handler: the route's own failure
  // answers first, then the mapping of the error family, else 500.
  Response answer_failure(std::exception_ptr failure, const Route* route,
                          const Request& request) const;

  AppInfo info_;
  Router router_;
  CorsPolicy cors_;
  std::vector<StaticMount> mounts_;
  mutable std::shared_ptr<const std::string> openapi_text_;  // built on first request
};

}  // namespace vz::http
