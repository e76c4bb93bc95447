#pragma once

#include "executors/warm_workers.hpp"
#include "executors/worker_executor.hpp"

namespace vz::executors {

// Runs each node execution in a worker process on this machine.
//
// A few workers are started ahead (`warm_workers`, see WarmWorkers), so a
// job waits neither for the program's start nor for its linking; each runs
// one job and ends, and a replacement is made once the job is handed over.
// With none kept, each job starts the program afresh.
//
// The worker is started with posix_spawn and every descriptor of the service
// beyond the three standard ones closed (Asio's sockets are not
// close-on-exec, and a worker must not hold the listening socket or any event
// stream open); its error output goes to the job's stderr.log. Its end is
// awaited on the event loop through a process descriptor, never by blocking.
//
// Faults end the node's execution with a message, never the service: a
// signal ("Node process ended by signal 11 (SIGSEGV)" and the last lines of
// its error output), the memory limit, the time limit, a plug-in the worker
// cannot load. A stop request kills the worker at once. Workers still
// waiting for a job end with the executor.
class ProcessExecutor final : public WorkerExecutor {
 public:
  static constexpr std::size_t kDefaultWarmWorkers = 2;

  ProcessExecutor(const NodeRegistry& registry, std::filesystem::path work_dir, WorkerLimits limits,
                  std::shared_ptr<StoredOutputs> stored = nullptr,
                  std::filesystem::path worker_program = {},
                  std::size_t warm_workers = kDefaultWarmWorkers)
      : WorkerExecutor(registry, std::move(work_dir), limits, std::move(stored),
                       std::move(worker_program)),
        warm_(std::make_shared<WarmWorkers>(this->worker_program(), warm_workers)) {}

  std::string_view name() const override { return "process"; }

 private:
  boost::asio::awaitable<void> run_job(const WorkflowNode& node,
                                       const std::filesystem::path& job_dir,
                                       std::stop_token stop) override;
  // A worker that took the job in `job_dir`, its output going to the job's
  // stderr.log.
  boost::asio::awaitable<WaitingWorker> hand_over(const WorkflowNode& node,
                                                  const std::filesystem::path& job_dir);

  // Shared with the refills posted to the loop, which may run after this
  // executor is gone.
  std::shared_ptr<WarmWorkers> warm_;
};

}  // namespace vz::executors
