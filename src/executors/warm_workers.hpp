#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace vz::executors {

// A worker program started with `--wait`: exec'd, linked and waiting on its
// channel for one job (see job_channel.hpp). Owns the process: a worker
// dropped before it was reaped is killed and reaped.
struct WaitingWorker {
  pid_t pid = -1;      // -1 once reaped
  int pidfd = -1;      // -1 once handed to whoever waits for its end
  int channel = -1;    // the service's end; -1 once closed
  bool fresh = false;  // started for this job, not taken from the pool

  WaitingWorker() = default;
  WaitingWorker(WaitingWorker&& other) noexcept;
  WaitingWorker& operator=(WaitingWorker&& other) noexcept;
  ~WaitingWorker();

  void close_channel();
};

// Workers started ahead of their jobs, so that a job waits neither for the
// program's start nor for its dynamic linking: `size` of them wait, each
// with the plug-in units of recent jobs already loaded. One job per worker:
// a worker that ran a job ends, and a replacement is asked for (`fill`)
// after the hand-off.
//
// Replacements come from the worker template (`vurozivoze_worker --serve`),
// started once: it makes each waiting worker as a copy of itself, already
// linked, in a fraction of a program's start. The workers are the
// service's children all the same. With `size` 0 there is no template and
// no waiting: each job starts the program afresh.
//
// Waiting workers and the template end when this pool goes, and on their
// own when their channel closes because the service ended however it ended.
// Used on the event loop only; never blocks it on a worker.
class WarmWorkers {
 public:
  WarmWorkers(std::filesystem::path program, std::size_t size);
  ~WarmWorkers();
  WarmWorkers(const WarmWorkers&) = delete;
  WarmWorkers& operator=(const WarmWorkers&) = delete;

  // A waiting worker. Throws ExecutionFailure when the program cannot be
  // started or the template ended before it made one.
  boost::asio::awaitable<WaitingWorker> take();
  // Asks for workers until `size` wait or are on their way. Never throws: a
  // template that cannot be started leaves the pool short, and the next
  // take says why.
  void fill() noexcept;
  // Workers made from now on have the units of this plug-in directory
  // loaded (the few most recent ones).
  void preload(const std::filesystem::path& plugin_dir);

  std::size_t size() const { return size_; }

 private:
  WaitingWorker spawn(const char* mode) const;
  void start_template();
  void request();
  // Takes in the workers the template has made by now; false when the
  // template has ended (it is then reaped and forgotten).
  bool collect();

  std::filesystem::path program_;
  std::size_t size_;
  WaitingWorker template_;
  std::size_t requested_ = 0;
  std::deque<WaitingWorker> waiting_;
  std::vector<std::string> preload_;  // most recent first
};

}  // namespace vz::executors
