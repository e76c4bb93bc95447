#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "executors/executor_set.hpp"

namespace vz::executors {

// Where node work runs, as the service's settings give it.
struct ExecutorSettings {
  // VUROZIVOZE_EXECUTOR: "inline" (the default), "process" or "slurm".
  std::string executor = "inline";
  // VUROZIVOZE_WORK_DIR: job directories and stored outputs; empty: a folder
  // of the service's user below the system's temporary directory. Under
  // "slurm" it must be a directory the cluster's nodes share.
  std::filesystem::path work_dir;
  // VUROZIVOZE_WORKER_MEMORY_MB and VUROZIVOZE_WORKER_TIME_LIMIT (seconds):
  // the limits of each worker; 0: none.
  std::uint64_t worker_memory_mb = 0;
  std::uint64_t worker_time_limit_s = 0;
  // VUROZIVOZE_WARM_WORKERS: workers of the process executor started ahead
  // of their jobs; 0: each job starts its own.
  std::uint64_t warm_workers = 2;
  // VUROZIVOZE_WORK_DIR_MAX_MB: the budget of the outputs kept in the work
  // directory; 0: none are kept.
  std::uint64_t stored_outputs_mb = 1024;
  // VUROZIVOZE_SLURM_PARTITION and VUROZIVOZE_SLURM_OPTIONS (sbatch options,
  // whitespace-separated, each one argument).
  std::string slurm_partition;
  std::vector<std::string> slurm_options;
  // VUROZIVOZE_NODE_EXECUTORS: "node_type=executor" pairs, comma-separated.
  std::vector<std::pair<std::string, std::string>> per_node_type;
};

// The work directory the settings name, or the default one.
std::filesystem::path work_directory(const ExecutorSettings& settings);

// The names of the executors a service has.
inline constexpr const char* kExecutorNames[] = {"inline", "process", "slurm"};

// The service's executors: inline, process and (where sbatch is on PATH)
// slurm, the default and the node types' choices as set. Throws
// InvalidArgument for an executor name that is not one of them.
std::shared_ptr<ExecutorSet> build_executors(const NodeRegistry& registry,
                                             const ExecutorSettings& settings);

}  // namespace vz::executors
