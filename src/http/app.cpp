#include "http/app.hpp"

#include "core/json_reader.hpp"
#include "core/log.hpp"

namespace vz::http {
namespace {

constexpr std::string_view kLogger = "vurozivoze.http";

// A path with its trailing slash added, or removed.
std::string toggled_slash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + "/";
}

}  // namespace

void App::Group::add(Route route) {
  route.path = prefix_ + route.path;
  if (route.tags.empty()) route.tags = tags_;
  app_.add(std::move(route));
}

App::App(AppInfo info) : info_(std::move(info)) {}

void App::add(Route route) {
  router_.add(std::move(route));
  openapi_text_.reset();
}

void App::mount_static(std::string prefix, std::filesystem::path directory, std::string name,
                       bool html) {
  mounts_.emplace_back(std::move(prefix), std::move(directory), std::move(name), html);
}

FieldErrors App::validate(const Route& route, Request& request) const {
  FieldErrors errors;
  for (const auto& spec : route.params) {
    const char* where = spec.in == ParamIn::Path ? "path" : "query";
    Location loc{std::string(where), spec.name};
    std::optional<std::string_view> raw;
    if (spec.in == ParamIn::Path) {
      if (auto it = request.path_params.find(spec.name); it != request.path_params.end())
        raw = it->second;
    } else {
      raw = request.query_value(spec.name);
    }
    if (!raw) {
      if (spec.required)
        errors.push_back({loc, "Field required", "missing"});
      else
        request.values[spec.name] = spec.default_value;
      continue;
    }
    std::any value;
    if (spec.read(boost::json::value(boost::json::string_view(raw->data(), raw->size())), value,
                  loc, errors))
      request.values[spec.name] = std::move(value);
  }
  if (route.body) {
    if (request.body.empty()) {
      if (route.body->required) errors.push_back({{std::string("body")}, "Field required", "missing"});
    } else {
      try {
        const boost::json::value parsed = parse_json(request.body);
        route.body->read(parsed, request.body_value, {std::string("body")}, errors);
      } catch (const JsonParseError& e) {
        errors.push_back({{std::string("body")}, std::string("JSON decode error: ") + e.what(),
                          "json_invalid"});
      }
    }
  }
  return errors;
}

boost::asio::awaitable<Response> App::dispatch(Request& request) const {
  auto match = router_.match(request.method, request.path);
  if (match.outcome == Router::Outcome::Matched) {
    const Route& route = *match.route;
    request.path_params = std::move(match.params);
    if (FieldErrors errors = validate(route, request); !errors.empty())
      co_return Response::json(validation_error_body(errors), 422);
    Response response = co_await route.handler(request);
    co_return response;
  }
  if (match.outcome == Router::Outcome::WrongMethod) {
    Response r = Response::error(405, "Method Not Allowed");
    std::string allow;
    for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
    r.headers["Allow"] = allow;
    co_return r;
  }
  for (const auto& mount : mounts_)
    if (mount.covers(request.path)) co_return mount.serve(request);

  if (request.path != "/" && router_.matches_any_method(toggled_slash(request.path))) {
    std::string location = toggled_slash(request.raw_path);
    if (!request.query_string.empty()) location += "?" + request.query_string;
    co_return Response::redirect(location);
  }
  co_return Response::error(404, "Not Found");
}

boost::asio::awaitable<Response> App::handle(Request& request) const {
  if (auto preflight = cors_.preflight(request)) co_return *preflight;
  Response response;
  try {
    response = co_await dispatch(request);
  } catch (const HTTPError& e) {
    response = Response::error(e.status(), e.detail());
  } catch (const std::exception& e) {
    log_error(kLogger, "Unhandled error in " + request.method + " " + request.path + ": " +
                           e.what());
    response = Response::error(500, "Internal Server Error");
  } catch (...) {
    log_error(kLogger, "Unhandled error in " + request.method + " " + request.path);
    response = Response::error(500, "Internal Server Error");
  }
  cors_.decorate(request, response);
  co_return response;
}

}  // namespace vz::http
