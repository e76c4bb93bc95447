#pragma once

// One function per router; each adds its routes to the application under its
// prefix and tag, its handlers bound to the services they use. Application
// assembly calls them in the fixed mounting order.

namespace vz::http {
class App;
}

namespace vz::api {

struct Services;

void mount_viruvi_proxy_routes(http::App& app, const Services& services);
void mount_workflow_routes(http::App& app, const Services& services);
// Additions beside the workflow routes: export to and import from one document.
void mount_workflow_file_routes(http::App& app, const Services& services);
void mount_node_routes(http::App& app, const Services& services);
void mount_connection_routes(http::App& app, const Services& services);
void mount_execution_routes(http::App& app, const Services& services);
// Additions beside the execution routes: cancelling a run.
void mount_run_control_routes(http::App& app, const Services& services);
void mount_surrogate_routes(http::App& app, const Services& services);
// Additions: the node caches' budget and statistics.
void mount_cache_routes(http::App& app, const Services& services);
// Additions: where a node's work runs (its own executor choice).
void mount_executor_routes(http::App& app, const Services& services);
void mount_event_routes(http::App& app, const Services& services);
void mount_node_registry_routes(http::App& app, const Services& services);
void mount_ui_store_routes(http::App& app, const Services& services);
// Built from the node types registered at the time of the call.
void mount_node_extension_routes(http::App& app, const Services& services);
void mount_root_routes(http::App& app);

}  // namespace vz::api
