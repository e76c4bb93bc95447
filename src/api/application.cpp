#include "api/application.hpp"

#include <mutex>

#include "api/routers.hpp"
#include "api/workflow_models.hpp"
#include "core/paths.hpp"
#include "nodes/registry.hpp"
#include "storage/factory.hpp"

namespace vz::api {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFrontendSubdir = "frontend/zozirezarizozodizo";

fs::path docs_assets_directory() {
  std::error_code ec;
  if (auto resources = resource_directory();
      resources && fs::is_directory(*resources / "docs-assets", ec))
    return *resources / "docs-assets";
  return framework_directory() / "docs-assets";
}

}  // namespace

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

  // Loading the node framework discovers the plug-ins, once per process,
  // before any router that reads the registry is built.
  static std::once_flag discovered;
  std::call_once(discovered, [&settings] {
    discover_and_register_nodes(settings.nodes_dir);
    configure_viruvi_client(settings.viruvi);
    configure_storage(settings.storage);
    // The database is locked now: a second service on it stops here.
    open_storage();
    // The engine and the dataset store exist before the first request.
    get_execution_engine();
    get_storage();
  });

  // Routers, in their fixed mounting order, join here.
  mount_viruvi_proxy_routes(*app);
  mount_workflow_routes(*app);
  mount_workflow_file_routes(*app);
  mount_node_routes(*app);
  mount_connection_routes(*app);
  mount_execution_routes(*app);
  mount_run_control_routes(*app);
  mount_surrogate_routes(*app);
  mount_cache_routes(*app);
  mount_event_routes(*app);
  mount_node_registry_routes(*app);
  mount_ui_store_routes(*app);
  mount_node_extension_routes(*app);

  mount_root_routes(*app);

  std::error_code ec;
  if (const fs::path frontend = locate_frontend(); fs::is_directory(frontend, ec))
    app->mount_static("/frontend", frontend, "frontend", /*html=*/true);
  return app;
}

http::App& create_app(const ServiceSettings& settings) {
  static std::unique_ptr<http::App> app = build_app(settings);
  return *app;
}

}  // namespace vz::api
