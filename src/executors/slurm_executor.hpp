#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "executors/cluster_jobs.hpp"
#include "executors/worker_executor.hpp"

namespace vz::executors {

struct SlurmOptions {
  std::string partition;           // empty: the cluster's default partition
  std::vector<std::string> extra;  // further sbatch options, one argument each
};

// Runs each node execution as a Slurm batch job: the worker program on a
// cluster node, on the job directory below a work directory that the
// service and the cluster share.
//
// The job is submitted with sbatch (with --no-requeue, so a node failure is
// never retried behind the user's back) and a job script the service writes;
// its arguments go as argv, never through a shell. It is followed with
// `scontrol show job` and the exit file the worker writes, so no accounting
// daemon is needed. The clients find the cluster as they always do (their
// slurm.conf, or SLURM_CONF).
//
// A stop becomes scancel, and the execution ends once the job has left the
// queue. A job that ends without the worker's exit status (FAILED, TIMEOUT,
// CANCELLED from outside, NODE_FAIL, ...) fails its node with the job's
// state; a controller that stays out of reach fails it too. The job's id and
// state are kept in `jobs` under the node while it runs and after.
class SlurmExecutor final : public WorkerExecutor {
 public:
  SlurmExecutor(const NodeRegistry& registry, std::filesystem::path work_dir, WorkerLimits limits,
                SlurmOptions options, std::shared_ptr<ClusterJobs> jobs,
                std::shared_ptr<StoredOutputs> stored = nullptr,
                std::filesystem::path worker_program = {});

  std::string_view name() const override { return "slurm"; }

 private:
  boost::asio::awaitable<void> run_job(const WorkflowNode& node,
                                       const std::filesystem::path& job_dir,
                                       std::stop_token stop) override;
  boost::asio::awaitable<void> cancel(const std::string& job_id);
  void show(const WorkflowNode& node, const std::string& job_id, const std::string& state);

  SlurmOptions options_;
  std::shared_ptr<ClusterJobs> jobs_;
};

}  // namespace vz::executors
