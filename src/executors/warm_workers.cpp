#include "executors/warm_workers.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "executors/child_process.hpp"
#include "executors/job_channel.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz::executors {
namespace fs = std::filesystem;

namespace {

// Enough to cover the node types a workflow alternates between.
constexpr std::size_t kPreloadedUnits = 8;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

WaitingWorker::WaitingWorker(WaitingWorker&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      pidfd(std::exchange(other.pidfd, -1)),
      channel(std::exchange(other.channel, -1)),
      fresh(other.fresh) {}

WaitingWorker& WaitingWorker::operator=(WaitingWorker&& other) noexcept {
  if (this != &other) {
    WaitingWorker gone(std::move(*this));
    pid = std::exchange(other.pid, -1);
    pidfd = std::exchange(other.pidfd, -1);
    channel = std::exchange(other.channel, -1);
    fresh = other.fresh;
  }
  return *this;
}

WaitingWorker::~WaitingWorker() {
  close_channel();
  if (pid > 0) {
    // Killed, its end is at most a moment away: reaping it does not hold the
    // loop.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(pidfd);
}

void WaitingWorker::close_channel() { close_fd(channel); }

WarmWorkers::WarmWorkers(fs::path program, std::size_t size)
    : program_(std::move(program)), size_(size) {}

WarmWorkers::~WarmWorkers() {
  if (template_.pid > 0) {
    // The template answers what it was asked and then ends (its channel
    // reads its end): every worker it made is in its answers, to be ended
    // and reaped below, none left to end unseen. One that does not end in a
    // second is killed.
    ::shutdown(template_.channel, SHUT_WR);
    pollfd ended{template_.pidfd, POLLIN, 0};
    while (::poll(&ended, 1, 1000) < 0 && errno == EINTR) {
    }
    collect();
  }
  waiting_.clear();  // each WaitingWorker ends its process
}

WaitingWorker WarmWorkers::spawn(const char* mode) const {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    throw ExecutionFailure("Cannot make a worker's channel: " +
                           std::generic_category().message(errno));
  WaitingWorker worker;
  worker.channel = ends[0];
  std::vector<std::string> argv{program_.string(), mode};
  argv.insert(argv.end(), preload_.begin(), preload_.end());
  try {
    // Until a job comes, what the process says goes to the service's own
    // error output; the job brings the descriptor of its stderr.log.
    worker.pid = spawn_child(argv, -1, STDERR_FILENO, ends[1]);
  } catch (...) {
    ::close(ends[1]);
    throw;
  }
  ::close(ends[1]);
  worker.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, worker.pid, 0));
  if (worker.pidfd < 0)
    throw ExecutionFailure("Cannot follow the node process: " +
                           std::generic_category().message(errno));
  return worker;
}

void WarmWorkers::start_template() {
  template_ = spawn("--serve");
  requested_ = 0;
}

void WarmWorkers::request() {
  if (template_.pid < 0) start_template();
  std::string dirs;
  for (const auto& dir : preload_) dirs += dir + "\n";
  if (send_message(template_.channel, dirs)) ++requested_;
}

bool WarmWorkers::collect() {
  while (template_.pid > 0) {
    bool would_wait = false;
    std::optional<ChannelMessage> made = receive_message(template_.channel, false, &would_wait);
    if (would_wait) return true;
    if (!made || made->fd < 0) {
      if (made) continue;
      template_ = WaitingWorker();  // ended: reaped
      requested_ = 0;
      return false;
    }
    if (requested_ > 0) --requested_;
    WaitingWorker worker;
    worker.channel = made->fd;
    const char* text = made->text.data();
    if (std::from_chars(text, text + made->text.size(), worker.pid).ec != std::errc() ||
        worker.pid <= 0) {
      worker.pid = -1;
      continue;
    }
    // The template's copies are this process's children: it may follow
    // and reap them.
    worker.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, worker.pid, 0));
    if (worker.pidfd >= 0) waiting_.push_back(std::move(worker));
  }
  return false;
}

boost::asio::awaitable<WaitingWorker> WarmWorkers::take() {
  if (size_ == 0) {
    WaitingWorker worker = spawn("--wait");
    worker.fresh = true;
    co_return worker;
  }
  bool asked = false;
  for (;;) {
    if (!collect() && asked)
      throw ExecutionFailure("The worker program ended before it could take the job");
    if (!waiting_.empty()) {
      WaitingWorker worker = std::move(waiting_.front());
      waiting_.pop_front();
      co_return worker;
    }
    if (requested_ == 0 || !asked) {
      request();
      asked = true;
    }
    // The template answers in a moment; the loop serves others meanwhile
    // (on a descriptor of its own: the loop may go before this pool).
    const int answers = ::dup(template_.channel);
    if (answers < 0)
      throw ExecutionFailure("Cannot wait for a worker: " + std::generic_category().message(errno));
    boost::asio::posix::stream_descriptor answer(co_await boost::asio::this_coro::executor,
                                                 answers);
    boost::system::error_code ec;
    co_await answer.async_wait(boost::asio::posix::descriptor_base::wait_read,
                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

void WarmWorkers::fill() noexcept {
  if (size_ == 0) return;
  try {
    collect();
    while (waiting_.size() + requested_ < size_) {
      const std::size_t before = requested_;
      request();
      if (requested_ == before) break;
    }
  } catch (const std::exception&) {
  }
}

void WarmWorkers::preload(const fs::path& plugin_dir) {
  const std::string dir = plugin_dir.string();
  if (dir.empty() || (!preload_.empty() && preload_.front() == dir)) return;
  std::erase(preload_, dir);
  preload_.insert(preload_.begin(), dir);
  if (preload_.size() > kPreloadedUnits) preload_.resize(kPreloadedUnits);
}

}  // namespace vz::executors
