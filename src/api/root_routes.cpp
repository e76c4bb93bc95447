// GET / and GET /health.
#include "api/routers.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"

namespace vz::api {
namespace {

// record_fields pairs each member with its name in the answer; a new member needs an entry there
// too.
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
  static auto record_fields() {
    return std::tuple{required_field(&HealthStatus::status, "status")};
  }
};

}  // namespace

// The root handler captures `app` by reference, so the application must outlive its routes.
void mount_root_routes(http::App& app) {
  app.add(http::endpoint<http::NoParams, http::NoBody, RootInfo>(
      {.method = "GET",
       .path = "/",
       .name = "root",
       .summary = "Root",
       .description = "Names the service and where its documentation is."},
      [&app] {
        // The values are matched by position: the title becomes `message`, followed by the two
        // documentation URLs. They are read from app.info() on each request, not copied at
        // mounting.
        return RootInfo{app.info().title, app.info().docs_url, app.info().redoc_url};
      }));
  app.add(http::endpoint<http::NoParams, http::NoBody, HealthStatus>(
      {.method = "GET",
       .path = "/health",
       .name = "health_check",
       .summary = "Health Check",
       .description = "Answers whenever the server is serving."},
      [] { return HealthStatus{"healthy"}; }));
}

}  // namespace vz::api
