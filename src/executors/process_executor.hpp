#pragma once

#include "executors/worker_executor.hpp"

namespace vz::executors {

// Runs each node execution in a worker process on this machine.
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
// cannot load. A stop request kills the worker at once.
class ProcessExecutor final : public WorkerExecutor {
 public:
  ProcessExecutor(const NodeRegistry& registry, std::filesystem::path work_dir, WorkerLimits limits,
                  std::shared_ptr<StoredOutputs> stored = nullptr,
                  std::filesystem::path worker_program = {})
      : WorkerExecutor(registry, std::move(work_dir), limits, std::move(stored),
                       std::move(worker_program)) {}

  std::string_view name() const override { return "process"; }

 private:
  boost::asio::awaitable<void> run_job(const WorkflowNode& node,
                                       const std::filesystem::path& job_dir,
                                       std::stop_token stop) override;
};

}  // namespace vz::executors
