#pragma once

// The service's settings, read from the environment once at start-up (after
// the configuration file was loaded into it) and handed to the parts that
// use them. A setting that cannot be used is reported in `problems` at once,
// even when the part that needs it is only built on first use.

#include <string>
#include <variant>
#include <vector>

#include "executors/executor_settings.hpp"
#include "integrations/viruvi_client.hpp"
#include "storage/factory.hpp"

namespace vz::api {

struct ServiceSettings {
  // CORS_ORIGINS: "*" or a comma-separated list of allowed origins.
  std::string cors_origins = "*";
  // VUROZIVOZE_NODES_DIR: colon-separated custom plug-in directories.
  std::string nodes_dir;
  // DATASET_STORAGE_TYPE, WORKFLOW_STORAGE_TYPE, UI_STORE_STORAGE_TYPE,
  // VUROZIVOZE_DB_PATH, VUROZIVOZE_UI_STORE_MAX_BYTES.
  StorageSettings storage;
  // VIRUVI_*: the external tool's client configuration, or why it cannot be
  // built (the proxy routes then fail when first used).
  std::variant<ViruviConfig, std::string> viruvi = ViruviConfig{};
  // VUROZIVOZE_EXECUTOR, VUROZIVOZE_WORK_DIR, VUROZIVOZE_WORKER_MEMORY_MB,
  // VUROZIVOZE_WORKER_TIME_LIMIT, VUROZIVOZE_WARM_WORKERS,
  // VUROZIVOZE_NODE_EXECUTORS, VUROZIVOZE_WORK_DIR_MAX_MB,
  // VUROZIVOZE_SLURM_PARTITION, VUROZIVOZE_SLURM_OPTIONS: where node work runs.
  executors::ExecutorSettings executors;
  // One line per setting that cannot be used, for the start-up log.
  std::vector<std::string> problems;
};

// Reads every setting from the process environment.
ServiceSettings read_service_settings();

}  // namespace vz::api
