/*
 * Builds the HTTP application that serves the API. build_app sets CORS and docs from the settings,
 * has the process services assembled, then hands those same services to the routers it mounts.
 * create_app keeps one result of build_app for the process, while a direct call to build_app gives
 * a separate application. Two path helpers look in the resource directory first, when there is
 * one, and fall back to other places.
 */
#include "api/application.hpp"

#include "api/process_services.hpp"
#include "api/routers.hpp"
#include "core/paths.hpp"

namespace vz::api {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFrontendSubdir = "frontend/zozirezarizozodizo";

// Passing an error_code makes a failed directory check count as "not there" instead of throwing.
// The fallback under the framework directory is returned without a check.
fs::path docs_assets_directory() {
  std::error_code ec;
  if (auto resources = resource_directory();
      resources && fs::is_directory(*resources / "docs-assets", ec))
    return *resources / "docs-assets";
  return framework_directory() / "docs-assets";
}

}  // namespace

// Only the path inside the resources is checked. Both fallbacks are returned untested, so a caller
// has to check the result, as build_app does before mounting it.
fs::path locate_frontend() {
  std::error_code ec;
  if (auto resources = resource_directory()) {
    fs::path in_resources = *resources / kFrontendSubdir;
    if (fs::is_directory(in_resources, ec)) return in_resources;
    return executable_directory() / kFrontendSubdir;
  }
  return fs::current_path() / kFrontendSubdir;
}

std::unique_ptr<http::App> build_app(const ServiceSettings& settings) {
  auto app = std::make_unique<http::App>(
      http::AppInfo{.title = "Viruvi Vuro Zivoze API",
                    .description = "REST API for managing engineering design data",
                    .version = "1.0.0"});

  app->set_cors(http::CorsPolicy::from_setting(settings.cors_origins));
  app->enable_docs(docs_assets_directory());

  // The process's services are assembled by the first application built:
  // plug-ins discovered, stores opened, engine and event manager made.
  const Services& services = assemble_process_services(settings);

  // Routers, in their fixed mounting order, join here.
  mount_viruvi_proxy_routes(*app, services);
  mount_workflow_routes(*app, services);
  mount_workflow_file_routes(*app, services);
  mount_node_routes(*app, services);
  mount_connection_routes(*app, services);
  mount_execution_routes(*app, services);
  mount_run_control_routes(*app, services);
  mount_surrogate_routes(*app, services);
  mount_cache_routes(*app, services);
  mount_executor_routes(*app, services);
  mount_event_routes(*app, services);
  mount_node_registry_routes(*app, services);
  mount_ui_store_routes(*app, services);
  mount_node_extension_routes(*app, services);

  mount_root_routes(*app);

  std::error_code ec;
  if (const fs::path frontend = locate_frontend(); fs::is_directory(frontend, ec))
    app->mount_static("/frontend", frontend, "frontend", /*html=*/true);
  return app;
}

http::App& create_app(const ServiceSettings& settings) {
  // Initialised once, even when first calls race. If build_app throws, the static stays unset and
  // the next call tries again.
  static std::unique_ptr<http::App> app = build_app(settings);
  return *app;
}

}  // namespace vz::api
