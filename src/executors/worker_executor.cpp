/*
 * Carries one node execution across a process boundary by means of files in a job directory. `run`
 * first looks for stored outputs. Without usable ones it writes the request and the inputs into a
 * fresh directory, awaits `run_job`, then reads back either the outputs or the failure named in
 * the exit file. The order is fixed: both files must be complete before `run_job` starts a worker
 * on them, and the results must be read before the coroutine ends and the directory is removed.
 * Values are read and written through `run_off_loop`, which keeps that work off the event loop.
 */
#include "executors/worker_executor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/paths.hpp"
#include "executors/job_files.hpp"
#include "vurozivoze/core/off_loop.hpp"
#include "vurozivoze/nodes/node_base.hpp"
#include "vurozivoze/nodes/portable_value.hpp"

namespace vz::executors {
namespace fs = std::filesystem;

namespace {

// The value types of plug-ins among the inputs, nested ones included.
void collect_value_types(const NodeValue& v, std::vector<std::string>& out) {
  if (const auto* c = v.get_if<std::shared_ptr<const CustomValue>>()) {
    // Duplicates are kept here; `write_request` drops repeated plug-in directories.
    out.push_back((*c)->type_name());
  } else if (const auto* list = v.as_list()) {
    for (const auto& item : *list) collect_value_types(item, out);
  } else if (const auto* dict = v.as_dict()) {
    for (const auto& [key, item] : *dict) collect_value_types(item, out);
  }
}

// Removes a job directory however the execution ends.
struct JobDirectory {
  fs::path path;
  ~JobDirectory() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal instead of throwing; an exception
    // leaving a destructor would end the process.
    fs::remove_all(path, ignored);
  }
};

// The request names the node type's plug-in and those of the plug-in value
// types among the inputs, so the worker can read them.
void write_request(const NodeRegistry& registry, const WorkflowNode& node, const InputMap& inputs,
                   const fs::path& job_dir, const WorkerLimits& limits) {
  JobRequest request;
  request.node_type = registry.detect_node_type(node);
  // "unknown" is tested first, so the registry is not asked about a type it does not have.
  if (request.node_type == "unknown" || registry.get_node_info(request.node_type).directory.empty())
    throw ExecutionFailure(
        "Node type of node '" + node.node_id +
        "' was not loaded from a plug-in directory; a node process cannot load it");
  request.node_id = node.node_id;
  request.config = node.run_config().to_json_object();
  request.plugin_dirs.push_back(registry.get_node_info(request.node_type).directory.string());
  std::vector<std::string> types;
  for (const auto& [key, value] : inputs) collect_value_types(value, types);
  // Repeats are dropped by directory, not by type: a node from p/a with inputs of two types from
  // p/b and one from p/a gives the list p/a, p/b. A type without a codec adds nothing.
  for (const auto& type : types)
    if (const ValueTypeCodec* codec = registry.value_codecs().find(type))
      if (std::find(request.plugin_dirs.begin(), request.plugin_dirs.end(), codec->plugin_dir) ==
          request.plugin_dirs.end())
        request.plugin_dirs.push_back(codec->plugin_dir);
  request.memory_limit_mb = limits.memory_mb;
  request.cpu_seconds = static_cast<std::uint64_t>(limits.time.count());
  write_job_request(job_dir, request);
}

void write_inputs(const InputMap& inputs, const fs::path& job_dir, const ValueTypeCodecs* codecs) {
  const fs::path file = job_dir / kInputsFile;
  // Mode 0600 keeps the inputs readable by their owner only, and O_CLOEXEC keeps the descriptor
  // out of programs that another thread starts meanwhile.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw ExecutionFailure("Cannot write " + file.string());
  try {
    PortableWriter writer(fd, PortableContent::Inputs, codecs);
    writer.inputs(inputs);
    writer.finish();
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// A finished job's outputs, or what its exit file says went wrong.
NodeOutputs collect_outputs(const NodeRegistry& registry, const fs::path& job_dir) {
  // The exit file is read first because it decides whether there are outputs to load. Without one
  // the worker ended before it could report, so its last error output is all there is to explain
  // the failure.
  const std::optional<JobExit> exit = read_job_exit(job_dir);
  if (!exit)
    throw ExecutionFailure(with_error_output("Node process wrote no exit status", job_dir));
  if (exit->status == "completed")
    return load_portable_outputs(job_dir / kOutputsFile, &registry.value_codecs());
  // Every status other than "completed" counts as a failure.
  rethrow_job_failure(*exit);
}

}  // namespace

std::string signal_text(int sig) {
  // glibc returns null for a number it has no name for; the text then ends in "(SIG?)".
  const char* abbrev = sigabbrev_np(sig);
  return "Node process ended by signal " + std::to_string(sig) + " (SIG" + (abbrev ? abbrev : "?") +
         ")";
}

std::string with_error_output(std::string message, const fs::path& job_dir) {
  // Takes at most the last ten lines. The text is copied into the message, so it outlasts the job
  // directory.
  const std::string tail = last_lines(job_dir / kStderrFile, 10);
  if (!tail.empty()) message += "; its last error output:\n" + tail;
  return message;
}

WorkerExecutor::WorkerExecutor(const NodeRegistry& registry, fs::path work_dir, WorkerLimits limits,
                               std::shared_ptr<StoredOutputs> stored, fs::path worker_program)
    : registry_(registry),
      work_dir_(std::move(work_dir)),
      limits_(limits),
      stored_(std::move(stored)),
      worker_program_(worker_program.empty() ? default_worker_program()
                                             : std::move(worker_program)) {}

fs::path WorkerExecutor::default_worker_program() {
  return framework_directory() / "vurozivoze_worker";
}

boost::asio::awaitable<NodeOutputs> WorkerExecutor::run(WorkflowNode& node, const InputMap& inputs,
                                                        const std::string& cache_key,
                                                        std::stop_token stop) {
  throw_if_stopped(stop);
  // Outputs a worker computed for the same work before are read instead of
  // starting one.
  std::string stored_key;
  // The key takes in the plug-in's version besides the cache key and the type, to tell apart the
  // outputs of different versions. Without a store the key stays empty and is not used below.
  if (stored_) {
    const std::string node_type = registry_.detect_node_type(node);
    const std::string version = node_type == "unknown"
                                    ? std::string()
                                    : registry_.get_node_info(node_type).metadata.version;
    stored_key = StoredOutputs::key_for(cache_key, node_type, version);
    if (auto file = stored_->find(stored_key)) {
      auto reading = run_off_loop([this, file = *file]() -> std::optional<NodeOutputs> {
        try {
          return load_portable_outputs(file, &registry_.value_codecs());
        } catch (const std::exception&) {
          return std::nullopt;  // damaged or unreadable: computed again below
        }
      });
      if (std::optional<NodeOutputs> outputs = co_await std::move(reading))
        co_return std::move(*outputs);
      // Drops the unreadable entry, so later executions do not try it again. If this one
      // completes, `keep` below files its outputs under the same key.
      stored_->forget(stored_key);
    }
  }
  // Held in the coroutine's frame, so the directory goes away on return, on failure and on a stop
  // alike. Work that uses its path has to be awaited before the frame ends.
  const JobDirectory job{make_job_directory(work_dir_, node.node_id)};

  // The request is made here (it reads the node); the inputs, shared and
  // immutable, are written on the worker pool.
  write_request(registry_, node, inputs, job.path, limits_);
  auto writing =
      run_off_loop([values = inputs, dir = job.path, codecs = &registry_.value_codecs()] {
        write_inputs(values, dir, codecs);
        return 0;
      });
  co_await std::move(writing);
  // Writing large inputs can take a while; a stop that came meanwhile is honoured before a worker
  // is started.
  throw_if_stopped(stop);

  co_await run_job(node, job.path, stop);

  // `collect_outputs` throws for a failed job, so `keep` is reached only with outputs that have
  // just been loaded successfully. It has to run here, while the outputs file still exists.
  auto reading = run_off_loop([this, dir = job.path, stored_key] {
    NodeOutputs outputs = collect_outputs(registry_, dir);
    if (stored_) stored_->keep(stored_key, dir / kOutputsFile);
    return outputs;
  });
  co_return co_await std::move(reading);
}

}  // namespace vz::executors
