#include "executors/process_executor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/paths.hpp"
#include "executors/job_files.hpp"
#include "vurozivoze/core/off_loop.hpp"
#include "vurozivoze/nodes/node_base.hpp"
#include "vurozivoze/nodes/portable_value.hpp"

extern char** environ;

namespace vz::executors {
namespace fs = std::filesystem;

namespace {

// The value types of plug-ins among the inputs, nested ones included.
void collect_value_types(const NodeValue& v, std::vector<std::string>& out) {
  if (const auto* c = v.get_if<std::shared_ptr<const CustomValue>>()) {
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
    fs::remove_all(path, ignored);
  }
};

std::string signal_text(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return "Node process ended by signal " + std::to_string(sig) + " (SIG" + (abbrev ? abbrev : "?") +
         ")";
}

std::string with_error_output(std::string message, const fs::path& job_dir) {
  const std::string tail = last_lines(job_dir / kStderrFile, 10);
  if (!tail.empty()) message += "; its last error output:\n" + tail;
  return message;
}

pid_t spawn_worker(const fs::path& program, const fs::path& job_dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (job_dir / kStderrFile).string();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  // Nothing of the service's beyond the standard three: not the listening
  // socket, not a client's connection, not the database.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program_text = program.string();
  const std::string job_text = job_dir.string();
  char* argv[] = {const_cast<char*>(program_text.c_str()), const_cast<char*>(job_text.c_str()),
                  nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    throw ExecutionFailure("Cannot start the node process " + program_text + ": " +
                           std::strerror(rc));
  return pid;
}

// What the time limit's timer and the stop request share with the waiting
// execution; the timer's handler may run after the execution ended.
struct WorkerWatch {
  pid_t pid = -1;
  bool ended = false;
  bool timed_out = false;
};

}  // namespace

void prepare_job(const NodeRegistry& registry, const WorkflowNode& node, const InputMap& inputs,
                 const fs::path& job_dir, std::uint64_t memory_limit_mb,
                 std::uint64_t cpu_seconds) {
  JobRequest request;
  request.node_type = registry.detect_node_type(node);
  if (request.node_type == "unknown" || registry.get_node_info(request.node_type).directory.empty())
    throw ExecutionFailure(
        "Node type of node '" + node.node_id +
        "' was not loaded from a plug-in directory; a node process cannot load it");
  request.node_id = node.node_id;
  request.config = node.run_config().to_json_object();
  request.plugin_dirs.push_back(registry.get_node_info(request.node_type).directory.string());
  std::vector<std::string> types;
  for (const auto& [key, value] : inputs) collect_value_types(value, types);
  for (const auto& type : types)
    if (const ValueTypeCodec* codec = registry.value_codecs().find(type))
      if (std::find(request.plugin_dirs.begin(), request.plugin_dirs.end(), codec->plugin_dir) ==
          request.plugin_dirs.end())
        request.plugin_dirs.push_back(codec->plugin_dir);
  request.memory_limit_mb = memory_limit_mb;
  request.cpu_seconds = cpu_seconds;
  write_job_request(job_dir, request);
}

NodeOutputs collect_job(const NodeRegistry& registry, const fs::path& job_dir) {
  const std::optional<JobExit> exit = read_job_exit(job_dir);
  if (!exit)
    throw ExecutionFailure(with_error_output("Node process wrote no exit status", job_dir));
  if (exit->status == "completed")
    return load_portable_outputs(job_dir / kOutputsFile, &registry.value_codecs());
  rethrow_job_failure(*exit);
}

ProcessExecutor::ProcessExecutor(const NodeRegistry& registry, fs::path work_dir,
                                 ProcessLimits limits, std::shared_ptr<StoredOutputs> stored,
                                 fs::path worker_program)
    : registry_(registry),
      work_dir_(std::move(work_dir)),
      limits_(limits),
      stored_(std::move(stored)),
      worker_program_(worker_program.empty() ? default_worker_program()
                                             : std::move(worker_program)) {}

fs::path ProcessExecutor::default_worker_program() {
  return framework_directory() / "vurozivoze_worker";
}

boost::asio::awaitable<NodeOutputs> ProcessExecutor::run(WorkflowNode& node, const InputMap& inputs,
                                                         const std::string& cache_key,
                                                         std::stop_token stop) {
  throw_if_stopped(stop);
  // Outputs a worker computed for the same work before (in this service or
  // another on the same directory) are read instead of starting one.
  std::string stored_key;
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
      stored_->forget(stored_key);
    }
  }
  const JobDirectory job{make_job_directory(work_dir_, node.node_id)};

  // The request is made here (it reads the node); the inputs, shared and
  // immutable, are written on the worker pool.
  prepare_job(registry_, node, inputs, job.path, limits_.memory_mb,
              static_cast<std::uint64_t>(limits_.time.count()));
  auto writing =
      run_off_loop([values = inputs, dir = job.path, codecs = &registry_.value_codecs()] {
        const fs::path file = dir / kInputsFile;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw ExecutionFailure("Cannot write " + file.string());
        try {
          PortableWriter writer(fd, PortableContent::Inputs, codecs);
          writer.inputs(values);
          writer.finish();
        } catch (...) {
          ::close(fd);
          throw;
        }
        ::close(fd);
        return 0;
      });
  co_await std::move(writing);
  throw_if_stopped(stop);

  const auto loop = co_await boost::asio::this_coro::executor;
  auto watch = std::make_shared<WorkerWatch>();
  watch->pid = spawn_worker(worker_program_, job.path);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, watch->pid, 0));
  if (pidfd < 0) {
    ::kill(watch->pid, SIGKILL);
    ::waitpid(watch->pid, nullptr, 0);
    throw ExecutionFailure("Cannot follow the node process: " + std::string(std::strerror(errno)));
  }

  int status = 0;
  {
    boost::asio::posix::stream_descriptor ended(loop, pidfd);
    boost::asio::steady_timer limit(loop);
    if (limits_.time.count() > 0) {
      limit.expires_after(limits_.time);
      limit.async_wait([watch](const boost::system::error_code& ec) {
        if (ec || watch->ended) return;
        watch->timed_out = true;
        ::kill(watch->pid, SIGKILL);
      });
    }
    // A stop kills the worker at once; its end then wakes this execution.
    const std::stop_callback on_stop(stop, [pid = watch->pid] { ::kill(pid, SIGKILL); });
    boost::system::error_code ec;
    auto waiting = ended.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(waiting);
    watch->ended = true;
    limit.cancel();
    ::waitpid(watch->pid, &status, 0);
  }

  if (stop.stop_requested()) throw OperationCancelled();
  if (watch->timed_out)
    throw ExecutionFailure("Node process passed its time limit of " +
                           std::to_string(limits_.time.count()) + " s");
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGXCPU)
      throw ExecutionFailure("Node process passed its time limit of " +
                             std::to_string(limits_.time.count()) + " s of processor time");
    throw ExecutionFailure(with_error_output(signal_text(sig), job.path));
  }
  const int code = WEXITSTATUS(status);
  if (code == kWorkerOutOfMemory)
    throw ExecutionFailure("Node process passed its memory limit of " +
                           std::to_string(limits_.memory_mb) + " MB");
  if (code != 0 && code != kWorkerFailed)
    throw ExecutionFailure(
        with_error_output("Node process ended with exit code " + std::to_string(code), job.path));

  auto reading = run_off_loop([this, dir = job.path, stored_key] {
    NodeOutputs outputs = collect_job(registry_, dir);
    if (stored_) stored_->keep(stored_key, dir / kOutputsFile);
    return outputs;
  });
  co_return co_await std::move(reading);
}

}  // namespace vz::executors
