#include "api/settings.hpp"

#include <cstdlib>

namespace vz::api {
namespace {

void read(const char* name, std::string& out) {
  if (const char* value = std::getenv(name)) out = value;
}

}  // namespace

ServiceSettings read_service_settings() {
  ServiceSettings settings;
  read("CORS_ORIGINS", settings.cors_origins);
  read("VUROZIVOZE_NODES_DIR", settings.nodes_dir);
  read("DATASET_STORAGE_TYPE", settings.storage.dataset_storage_type);
  read("WORKFLOW_STORAGE_TYPE", settings.storage.workflow_storage_type);
  read("UI_STORE_STORAGE_TYPE", settings.storage.ui_store_storage_type);
  read("VUROZIVOZE_DB_PATH", settings.storage.db_path);
  try {
    settings.viruvi = ViruviClient::_load_config_from_env();
  } catch (const Error& e) {
    settings.viruvi = std::string(e.what());
    settings.problems.push_back(std::string(e.what()) +
                                "; the design-pool routes fail until it is corrected");
  }
  return settings;
}

}  // namespace vz::api
