/*
 * Turns the settings into a ready set of executors. The executors are added first and the names in
 * the settings are checked against them afterwards, so "slurm" counts as known only where its
 * executor could be added. An unknown name ends the build with an exception, and no set is
 * returned.
 */
#include "executors/executor_settings.hpp"

#include <unistd.h>

#include "executors/child_process.hpp"
#include "executors/inline_executor.hpp"
#include "executors/process_executor.hpp"
#include "executors/slurm_executor.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz::executors {

std::filesystem::path work_directory(const ExecutorSettings& settings) {
  if (!settings.work_dir.empty()) return std::filesystem::absolute(settings.work_dir);
  // The user id in the name gives services of different users separate folders.
  return std::filesystem::temp_directory_path() / ("vurozivoze-work-" + std::to_string(::getuid()));
}

std::shared_ptr<ExecutorSet> build_executors(const NodeRegistry& registry,
                                             const ExecutorSettings& settings) {
  auto set = std::make_shared<ExecutorSet>(registry, settings.executor);
  set->add(std::make_shared<InlineExecutor>());
  const std::filesystem::path work_dir = work_directory(settings);
  std::shared_ptr<StoredOutputs> stored;
  // The budget is given in megabytes and shifted to bytes: 1024 << 20 is 1073741824. At 0 the
  // pointer stays null, and the process and slurm executors are built without a store.
  if (settings.stored_outputs_mb > 0)
    stored =
        std::make_shared<StoredOutputs>(work_dir / "outputs", settings.stored_outputs_mb << 20);
  const WorkerLimits limits{.memory_mb = settings.worker_memory_mb,
                            .time = std::chrono::seconds(settings.worker_time_limit_s)};
  set->add(std::make_shared<ProcessExecutor>(registry, work_dir, limits, stored,
                                             std::filesystem::path(), settings.warm_workers));
  // Offered only where Slurm's client is there to submit with.
  if (program_on_path("sbatch"))
    set->add(std::make_shared<SlurmExecutor>(
        registry, work_dir, limits,
        SlurmOptions{.partition = settings.slurm_partition, .extra = settings.slurm_options},
        set->cluster_jobs(), stored));
  const auto chosen = [&](const std::string& name) {
    if (set->find(name)) return;
    if (name == "slurm")
      throw InvalidArgument(
          "The slurm executor needs Slurm's client: sbatch is not on the service's PATH");
    throw InvalidArgument("Unknown executor '" + name + "'");
  };
  chosen(settings.executor);
  // Every name passes here before the first choice is set; set_type_choice() checks too, but its
  // message would not mention sbatch.
  for (const auto& [type, name] : settings.per_node_type) chosen(name);
  for (const auto& [type, name] : settings.per_node_type) set->set_type_choice(type, name);
  return set;
}

}  // namespace vz::executors
