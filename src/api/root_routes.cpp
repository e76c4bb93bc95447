// GET / and GET /health.
#include "api/routers.hpp"
#include "http/app.hpp"

namespace vz::api {
namespace {

struct RootInfo {
  std::string message;
  std::string docs;
  std::string redoc;
  static constexpr std::string_view record_name = "RootInfo";
  static auto record_fields() {
    return std::tuple{required_field(&RootInfo::message, "message"),
                      required_field(&RootInfo::docs, "docs"),
                      required_field(&RootInfo::redoc, "redoc")};
  }
};

struct HealthStatus {
  std::string status;
  static constexpr std::string_view record_name = "HealthStatus";
  static auto record_fields() { return std::tuple{required_field(&HealthStatus::status, "status")}; }
};

}  // namespace

void mount_root_routes(http::App& app) {
  app.add({.method = "GET",
           .path = "/",
           .name = "root",
           .summary = "Root",
           .description = "Names the service and where its documentation is.",
           .response = http::response_model<RootInfo>(),
           .handler = [&app](http::Request&) -> boost::asio::awaitable<http::Response> {
             co_return http::Response::record(
                 RootInfo{app.info().title, app.info().docs_url, app.info().redoc_url});
           }});
  app.add({.method = "GET",
           .path = "/health",
           .name = "health_check",
           .summary = "Health Check",
           .description = "Answers whenever the server is serving.",
           .response = http::response_model<HealthStatus>(),
           .handler = [](http::Request&) -> boost::asio::awaitable<http::Response> {
             co_return http::Response::json(R"({"status":"healthy"})");
           }});
}

}  // namespace vz::api
