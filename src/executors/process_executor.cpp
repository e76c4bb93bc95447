#include "executors/process_executor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

#include "executors/job_channel.hpp"
#include "executors/job_files.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::executors {
namespace fs = std::filesystem;

namespace {

// The job's stderr.log, for the worker's output and error output.
int open_error_output(const fs::path& job_dir) {
  const fs::path log = job_dir / kStderrFile;
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw ExecutionFailure("Cannot write " + log.string());
  return fd;
}

// What the time limit's timer and the stop request share with the waiting
// execution; the timer's handler may run after the execution ended.
struct WorkerWatch {
  pid_t pid = -1;
  bool ended = false;
  bool timed_out = false;
};

}  // namespace

boost::asio::awaitable<WaitingWorker> ProcessExecutor::hand_over(const WorkflowNode& node,
                                                                 const fs::path& job_dir) {
  const std::string node_type = registry().detect_node_type(node);
  if (node_type != "unknown") warm_->preload(registry().get_node_info(node_type).directory);
  struct ErrorOutput {
    int fd;
    ~ErrorOutput() { ::close(fd); }
  } error_output{open_error_output(job_dir)};
  // A worker that waited may have ended meanwhile (killed from outside); the
  // next one takes the job. The last one tried is followed to its end,
  // which says why.
  for (int attempt = 1;; ++attempt) {
    WaitingWorker worker = co_await warm_->take();
    if (send_job(worker.channel, job_dir, error_output.fd) || worker.fresh || attempt == 3) {
      worker.close_channel();
      co_return worker;
    }
  }
}

boost::asio::awaitable<void> ProcessExecutor::run_job(const WorkflowNode& node,
                                                      const fs::path& job_dir,
                                                      std::stop_token stop) {
  const auto loop = co_await boost::asio::this_coro::executor;
  auto watch = std::make_shared<WorkerWatch>();
  WaitingWorker worker = co_await hand_over(node, job_dir);
  watch->pid = worker.pid;
  // The replacement starts once this execution waits.
  boost::asio::post(loop, [pool = std::weak_ptr<WarmWorkers>(warm_)] {
    if (const auto warm = pool.lock()) warm->fill();
  });

  int status = 0;
  {
    boost::asio::posix::stream_descriptor ended(loop, std::exchange(worker.pidfd, -1));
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
    worker.pid = -1;  // reaped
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
