#include "executors/process_executor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "executors/child_process.hpp"
#include "executors/job_files.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::executors {
namespace fs = std::filesystem;

namespace {

pid_t spawn_worker(const fs::path& program, const fs::path& job_dir) {
  const fs::path log = job_dir / kStderrFile;
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw ExecutionFailure("Cannot write " + log.string());
  try {
    const pid_t pid = spawn_child({program.string(), job_dir.string()}, fd, fd);
    ::close(fd);
    return pid;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// What the time limit's timer and the stop request share with the waiting
// execution; the timer's handler may run after the execution ended.
struct WorkerWatch {
  pid_t pid = -1;
  bool ended = false;
  bool timed_out = false;
};

}  // namespace

boost::asio::awaitable<void> ProcessExecutor::run_job(const WorkflowNode&, const fs::path& job_dir,
                                                      std::stop_token stop) {
  const auto loop = co_await boost::asio::this_coro::executor;
  auto watch = std::make_shared<WorkerWatch>();
  watch->pid = spawn_worker(worker_program(), job_dir);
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
    if (limits().time.count() > 0) {
      limit.expires_after(limits().time);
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
                           std::to_string(limits().time.count()) + " s");
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGXCPU)
      throw ExecutionFailure("Node process passed its time limit of " +
                             std::to_string(limits().time.count()) + " s of processor time");
    throw ExecutionFailure(with_error_output(signal_text(sig), job_dir));
  }
  const int code = WEXITSTATUS(status);
  if (code == kWorkerOutOfMemory)
    throw ExecutionFailure("Node process passed its memory limit of " +
                           std::to_string(limits().memory_mb) + " MB");
  if (code != 0 && code != kWorkerFailed)
    throw ExecutionFailure(
        with_error_output("Node process ended with exit code " + std::to_string(code), job_dir));
}

}  // namespace vz::executors
