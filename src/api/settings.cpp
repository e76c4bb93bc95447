#include "api/settings.hpp"

#include <charconv>
#include <cstdlib>

#include "vurozivoze/core/text.hpp"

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
  if (const char* value = std::getenv("VUROZIVOZE_UI_STORE_MAX_BYTES")) {
    const std::string text = trim(value);
    std::size_t bytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || bytes == 0)
      settings.problems.push_back(
          "VUROZIVOZE_UI_STORE_MAX_BYTES must be a positive whole number of bytes, got '" +
          std::string(value) + "'; using " + std::to_string(settings.storage.ui_store_max_bytes));
    else
      settings.storage.ui_store_max_bytes = bytes;
  }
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
