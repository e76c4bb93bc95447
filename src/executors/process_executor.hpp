#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "executors/stored_outputs.hpp"
#include "nodes/node_executor.hpp"
#include "nodes/registry.hpp"

namespace vz::executors {

struct ProcessLimits {
  std::uint64_t memory_mb = 0;   // the worker's data limit; 0: none
  std::chrono::seconds time{0};  // wall time; 0: none
};

// Runs each node execution in a worker program (vurozivoze_worker): the
// inputs go to a job directory below `work_dir` in the portable form, the
// worker loads the node type's plug-in (and those of its inputs' value
// types), runs the work and writes the outputs back there.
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
//
// With `stored` given, outputs a worker computed are kept there under their
// key, and an execution whose outputs are there reads them instead of
// starting a worker.
//
// Lives on the event loop; `registry` outlives it.
class ProcessExecutor final : public NodeExecutor {
 public:
  ProcessExecutor(const NodeRegistry& registry, std::filesystem::path work_dir,
                  ProcessLimits limits, std::shared_ptr<StoredOutputs> stored = nullptr,
                  std::filesystem::path worker_program = {});

  std::string_view name() const override { return "process"; }
  boost::asio::awaitable<NodeOutputs> run(WorkflowNode& node, const InputMap& inputs,
                                          const std::string& cache_key,
                                          std::stop_token stop) override;

  // The worker program beside the framework library.
  static std::filesystem::path default_worker_program();

 private:
  const NodeRegistry& registry_;
  std::filesystem::path work_dir_;
  ProcessLimits limits_;
  std::shared_ptr<StoredOutputs> stored_;
  std::filesystem::path worker_program_;
};

// Writes the job directory's request and inputs for `node`: shared by the
// executors that hand work to the worker program.
void prepare_job(const NodeRegistry& registry, const WorkflowNode& node, const InputMap& inputs,
                 const std::filesystem::path& job_dir, std::uint64_t memory_limit_mb,
                 std::uint64_t cpu_seconds);

// Reads a finished job's outputs, or throws what its exit file says.
NodeOutputs collect_job(const NodeRegistry& registry, const std::filesystem::path& job_dir);

}  // namespace vz::executors
