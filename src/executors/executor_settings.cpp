#include "executors/executor_settings.hpp"

#include <unistd.h>

#include "executors/inline_executor.hpp"
#include "executors/process_executor.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz::executors {

std::filesystem::path work_directory(const ExecutorSettings& settings) {
  if (!settings.work_dir.empty()) return std::filesystem::absolute(settings.work_dir);
  return std::filesystem::temp_directory_path() / ("vurozivoze-work-" + std::to_string(::getuid()));
}

std::shared_ptr<ExecutorSet> build_executors(const NodeRegistry& registry,
                                             const ExecutorSettings& settings) {
  auto set = std::make_shared<ExecutorSet>(registry, settings.executor);
  set->add(std::make_shared<InlineExecutor>());
  const std::filesystem::path work_dir = work_directory(settings);
  std::shared_ptr<StoredOutputs> stored;
  if (settings.stored_outputs_mb > 0)
    stored =
        std::make_shared<StoredOutputs>(work_dir / "outputs", settings.stored_outputs_mb << 20);
  set->add(std::make_shared<ProcessExecutor>(
      registry, work_dir,
      WorkerLimits{.memory_mb = settings.worker_memory_mb,
                   .time = std::chrono::seconds(settings.worker_time_limit_s)},
      std::move(stored), std::filesystem::path(), settings.warm_workers));
  if (!set->find(settings.executor))
    throw InvalidArgument("Unknown executor '" + settings.executor + "'");
  for (const auto& [type, name] : settings.per_node_type) set->set_type_choice(type, name);
  return set;
}

}  // namespace vz::executors
