#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "executors/stored_outputs.hpp"
#include "nodes/node_executor.hpp"
#include "nodes/registry.hpp"

namespace vz::executors {

struct WorkerLimits {
  std::uint64_t memory_mb = 0;   // the worker's data limit; 0: none
  std::chrono::seconds time{0};  // wall time; 0: none
};

// An executor that hands each node execution to the worker program
// (vurozivoze_worker) somewhere else: the inputs go to a job directory below
// `work_dir` in the portable form, the worker loads the node type's plug-in
// (and those of its inputs' value types), runs the work and writes the
// outputs and its exit file back there. What differs between executors is
// only how the worker is started and followed: `run_job`.
//
// With `stored` given, outputs a worker computed are kept there under their
// key, and an execution whose outputs are there reads them instead of
// starting a worker (in this service, after a restart, or in another
// service on the same directory).
//
// Lives on the event loop; `registry` outlives it.
class WorkerExecutor : public NodeExecutor {
 public:
  boost::asio::awaitable<NodeOutputs> run(WorkflowNode& node, const InputMap& inputs,
                                          const std::string& cache_key, std::stop_token stop) final;

  // The worker program beside the framework library.
  static std::filesystem::path default_worker_program();

 protected:
  WorkerExecutor(const NodeRegistry& registry, std::filesystem::path work_dir, WorkerLimits limits,
                 std::shared_ptr<StoredOutputs> stored, std::filesystem::path worker_program);

  // Starts the worker on the prepared `job_dir` and returns once it ended
  // with an exit file to read, or throws what ended it otherwise (a signal,
  // a limit, a cluster's verdict); a stop ends it within about a second with
  // OperationCancelled.
  virtual boost::asio::awaitable<void> run_job(const WorkflowNode& node,
                                               const std::filesystem::path& job_dir,
                                               std::stop_token stop) = 0;

  const NodeRegistry& registry() const { return registry_; }
  const WorkerLimits& limits() const { return limits_; }
  const std::filesystem::path& worker_program() const { return worker_program_; }

 private:
  const NodeRegistry& registry_;
  std::filesystem::path work_dir_;
  WorkerLimits limits_;
  std::shared_ptr<StoredOutputs> stored_;
  std::filesystem::path worker_program_;
};

// "Node process ended by signal 11 (SIGSEGV)".
std::string signal_text(int sig);
// `message` and the last lines of the job's error output, if it wrote any.
std::string with_error_output(std::string message, const std::filesystem::path& job_dir);

}  // namespace vz::executors
