/*
 * Turns request bodies into JSON or field errors, stops bad route declarations with an exception,
 * and wraps work for the worker pool. The endpoint templates call these helpers while declaring a
 * route and while serving it.
 */
#include "http/endpoint.hpp"

#include <stdexcept>

#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/off_loop.hpp"

namespace vz::http {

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

namespace detail {

void refuse_route(const Route& route, const std::string& why) {
  throw std::logic_error("Route " + route.method + " " + route.path + ": " + why);
}

boost::json::object streamed_schema() { return {{"type", "string"}}; }

boost::asio::awaitable<std::string> write_off_loop(std::function<void(std::string&)> write) {
  // The callable is moved into the job, but whatever it captured by reference must live until the
  // await ends.
  auto written = run_off_loop([write = std::move(write)] {
    std::string text;
    write(text);
    return text;
  });
  co_return co_await std::move(written);
}

boost::asio::awaitable<void> run_on_pool(std::function<void()> work) {
  auto done = run_off_loop([work = std::move(work)] {
    work();
    return true;
  });
  co_await std::move(done);
}

Handler awaiting(ImmediateHandler immediate) {
  // The coroutine starts lazily and reads `immediate` through this closure, so the Handler must
  // outlive the awaitable.
  return [immediate = std::move(immediate)](Request& request) -> boost::asio::awaitable<Response> {
    std::optional<Response> response = immediate(request);
    // endpoint() wraps only NoBody routes, whose immediate form never returns nullopt.
    if (!response) throw std::logic_error("a route without a body answered nothing at once");
    co_return std::move(*response);
  };
}

}  // namespace detail
}  // namespace vz::http
