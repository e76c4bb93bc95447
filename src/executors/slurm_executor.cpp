/*
 * Submits a node's job directory to Slurm and follows the job to its end by running the
 * command-line clients. run_job writes the job script and hands it to sbatch, then loops: each
 * turn looks for a stop request, then for the worker's exit file, and at growing intervals asks
 * scontrol for the job's state. Each client runs off the event loop under a time limit, so a stop
 * or the exit file may turn up while the coroutine is suspended, and both are looked at again
 * afterwards. A normal return leaves the verdict to the files in the job directory; a stop or a
 * failure leaves by exception.
 */
#include "executors/slurm_executor.hpp"

#include <sys/stat.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "executors/child_process.hpp"
#include "executors/job_files.hpp"
#include "vurozivoze/core/off_loop.hpp"
#include "vurozivoze/core/text.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::executors {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kCommandTimeout = 20s;
// How often the exit file is looked for (cheap), and the bounds of how
// often the controller is asked (a command each time).
constexpr auto kExitFilePoll = 50ms;
constexpr auto kFirstQuery = 200ms;
constexpr auto kLongestQuery = 1s;
// How long the controller may stay out of reach before the node fails.
constexpr auto kControllerGrace = 15s;
constexpr const char* kJobScript = "job.sh";

constexpr std::array kEndedStates = {"BOOT_FAIL", "CANCELLED",    "COMPLETED",     "DEADLINE",
                                     "FAILED",    "NODE_FAIL",    "OUT_OF_MEMORY", "PREEMPTED",
                                     "REVOKED",   "SPECIAL_EXIT", "TIMEOUT"};

// Matches whole names only: RUNNING, PENDING, an empty state or any name not in the table counts
// as still going, so run_job keeps following the job.
bool has_ended(std::string_view state) {
  for (const char* s : kEndedStates)
    if (state == s) return true;
  return false;
}

// Makes the text one literal word for sh. Nothing is expanded inside single quotes, and a quote in
// the text closes them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The script only starts the worker on the job directory it is given as its
// first argument; nothing of the user's reaches it.
void write_job_script(const fs::path& job_dir, const fs::path& worker) {
  const fs::path file = job_dir / kJobScript;
  {
    std::ofstream out(file, std::ios::trunc);
    out << "#!/bin/sh\n"
        << "# Runs one node's work in the worker program.\n"
        << "exec " << single_quoted(worker.string()) << " \"$1\"\n";
    // Flushing here brings out a write error, such as a full disk, that the stream's destructor
    // would swallow.
    if (!out.flush()) throw ExecutionFailure("Cannot write " + file.string());
  }
  ::chmod(file.c_str(), 0700);
}

// Whether the worker has written its exit file (never throws: an unreadable
// directory counts as not yet).
bool written(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec);
}

// "Key=Value" of `scontrol show job -o`; empty when absent.
std::string job_field(const std::string& text, std::string_view key) {
  const std::string token = std::string(key) + "=";
  std::size_t at = 0;
  while ((at = text.find(token, at)) != std::string::npos) {
    // A match counts only at the start of a field, so looking for ExitCode does not stop inside
    // DerivedExitCode=0:0. The value runs to the next space or line end, which cuts a value that
    // itself holds spaces.
    if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n') {
      const std::size_t start = at + token.size();
      const std::size_t end = text.find_first_of(" \n", start);
      return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    at += token.size();
  }
  return {};
}

std::string command_problem(const CommandResult& result) {
  // A timeout is reported first, then what the client wrote to its error output; the bare exit
  // code serves only when that is blank.
  if (result.timed_out) return "no answer within " + std::to_string(kCommandTimeout.count()) + " s";
  const std::string err = trim(result.err);
  return err.empty() ? "exit code " + std::to_string(result.exit_code) : err;
}

// Runs one client through run_off_loop and resumes with its result. The closure owns argv, so the
// caller's vector need not outlive the call.
boost::asio::awaitable<CommandResult> command(std::vector<std::string> argv) {
  auto running =
      run_off_loop([argv = std::move(argv)] { return run_command(argv, kCommandTimeout); });
  co_return co_await std::move(running);
}

// The verdict on a job that ended without the worker's exit status.
std::string ended_message(const std::string& job_id, const std::string& state,
                          const std::string& description) {
  std::string message = "Slurm job " + job_id + " ended " + state;
  // ExitCode=<code>:<signal>
  const std::string exit_code = job_field(description, "ExitCode");
  const std::size_t colon = exit_code.find(':');
  if (colon != std::string::npos) {
    // With 0:9 the signal is 9 and is what gets reported; with 1:0 the signal is 0 and the code 1
    // is reported, atoi stopping at the colon. 0:0 adds nothing to the message.
    const int sig = std::atoi(exit_code.c_str() + colon + 1);
    const int code = std::atoi(exit_code.c_str());
    if (sig != 0)
      message += ": " + signal_text(sig);
    else if (code != 0)
      message += ": Node process ended with exit code " + std::to_string(code);
  }
  return message;
}

}  // namespace

SlurmExecutor::SlurmExecutor(const NodeRegistry& registry, fs::path work_dir, WorkerLimits limits,
                             SlurmOptions options, std::shared_ptr<ClusterJobs> jobs,
                             std::shared_ptr<StoredOutputs> stored, fs::path worker_program)
    : WorkerExecutor(registry, std::move(work_dir), limits, std::move(stored),
                     std::move(worker_program)),
      options_(std::move(options)),
      jobs_(std::move(jobs)) {}

void SlurmExecutor::show(const WorkflowNode& node, const std::string& job_id,
                         const std::string& state) {
  // Does nothing without a job table or for a node that has no workflow id, so callers need not
  // check either.
  if (jobs_ && node.workflow_id) jobs_->set(*node.workflow_id, node.node_id, {job_id, state});
}

boost::asio::awaitable<void> SlurmExecutor::cancel(const std::string& job_id) {
  auto cancelling = command({"scancel", job_id});
  // The result of scancel is not looked at: the queue polled below decides when this returns, and
  // the deadline keeps a job that lingers there from holding the stop up indefinitely.
  co_await std::move(cancelling);
  // Done once the job has left the queue (or the queue cannot say); a busy
  // node may take a few seconds to end its processes.
  const auto loop = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer pause(loop);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    auto asking = command({"squeue", "--noheader", "--jobs=" + job_id, "--format=%T"});
    const CommandResult queued = co_await std::move(asking);
    if (queued.exit_code != 0 || trim(queued.out).empty()) break;
    pause.expires_after(50ms);
    boost::system::error_code ignored;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

boost::asio::awaitable<void> SlurmExecutor::run_job(const WorkflowNode& node,
                                                    const fs::path& job_dir, std::stop_token stop) {
  write_job_script(job_dir, worker_program());
  std::vector<std::string> argv = {"sbatch",
                                   "--parsable",
                                   "--no-requeue",
                                   "--job-name=vurozivoze-" + safe_label(node.node_id),
                                   "--output=" + (job_dir / kStderrFile).string(),
                                   "--chdir=" + job_dir.string()};
  if (!options_.partition.empty()) argv.push_back("--partition=" + options_.partition);
  // sbatch takes whole minutes, so the seconds are rounded up: 61 s gives (61 + 59) / 60 = 2
  // minutes, where plain division would cut the job off at 1. A limit of 0 passes no option.
  if (limits().time.count() > 0)
    argv.push_back("--time=" + std::to_string((limits().time.count() + 59) / 60));
  // Extra options must come before the script path, because sbatch hands everything after it to
  // the script as arguments.
  argv.insert(argv.end(), options_.extra.begin(), options_.extra.end());
  argv.push_back((job_dir / kJobScript).string());
  // Becomes "$1" in the job script.
  argv.push_back(job_dir.string());

  auto submitting = command(std::move(argv));
  const CommandResult submitted = co_await std::move(submitting);
  if (submitted.exit_code != 0)
    throw ExecutionFailure("Slurm did not take the node's job: " + command_problem(submitted));
  // "<id>" or "<id>;<cluster>"
  const std::string job_id = trim(submitted.out.substr(0, submitted.out.find(';')));
  // An answer of 1234;alpha has been cut to 1234 by now. Anything but digits and underscores is
  // refused here, before the id becomes an argument of scancel, squeue and scontrol.
  if (job_id.empty() || job_id.find_first_not_of("0123456789_") != std::string::npos)
    throw ExecutionFailure("sbatch answered '" + trim(submitted.out) + "', not a job id");
  show(node, job_id, "PENDING");

  const auto loop = co_await boost::asio::this_coro::executor;
  // Shared with the stop callback because a posted cancel may still be queued on the loop when
  // this coroutine has already finished.
  auto tick = std::make_shared<boost::asio::steady_timer>(loop);
  // A stop wakes the wait at once; the timer is only touched on the loop.
  const std::stop_callback on_stop(
      stop, [tick, loop] { boost::asio::post(loop, [tick] { tick->cancel(); }); });

  const fs::path exit_file = job_dir / kExitFile;
  auto next_query = std::chrono::steady_clock::now() + kFirstQuery;
  auto query_gap = kFirstQuery;
  std::optional<std::chrono::steady_clock::time_point> unreachable_since;
  for (;;) {
    // Tested before the exit file, so a stop wins even when the worker has finished in the
    // meantime.
    if (stop.stop_requested()) {
      co_await cancel(job_id);
      show(node, job_id, "CANCELLED");
      throw OperationCancelled();
    }
    if (written(exit_file)) {
      // The worker is done; the job ends right behind it.
      const std::optional<JobExit> exit = read_job_exit(job_dir);
      // An exit file that yields no status is shown as FAILED, like one with any status other than
      // completed.
      show(node, job_id, exit && exit->status == "completed" ? "COMPLETED" : "FAILED");
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_query) {
      auto asking = command({"scontrol", "--oneliner", "show", "job", job_id});
      const CommandResult answer = co_await std::move(asking);
      // Counted from the end of the query, so a slow controller is not asked again at once. The
      // gap doubles only after it is used: the waits are 200 ms before the first query, then 200,
      // 400, 800 and 1000 ms from there on.
      next_query = std::chrono::steady_clock::now() + query_gap;
      query_gap = std::min<std::chrono::milliseconds>(query_gap * 2, kLongestQuery);
      if (answer.exit_code == 0) {
        // Any answer restarts the grace period, so only an unbroken run of failed queries can use
        // it up.
        unreachable_since.reset();
        const std::string state = job_field(answer.out, "JobState");
        show(node, job_id, state);
        // The exit file is looked for again because the worker may have written it while the query
        // ran; the next turn then takes its status instead of the job's state.
        if (has_ended(state) && !written(exit_file)) {
          if (state == "COMPLETED") co_return;  // the exit file is read (or missed) next
          throw ExecutionFailure(
              with_error_output(ended_message(job_id, state, answer.out), job_dir));
        }
      } else if (answer.err.find("Invalid job id") != std::string::npos) {
        // The same race as above: a worker that finished during the query is picked up at the top
        // of the loop.
        if (written(exit_file)) continue;
        throw ExecutionFailure(
            with_error_output("Slurm job " + job_id +
                                  " is no longer known to the controller, and its worker "
                                  "wrote no exit status",
                              job_dir));
      } else {
        // The clock starts when the first failed query returns, so a single failure, however long
        // it took, does not fail the node.
        if (!unreachable_since) unreachable_since = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - *unreachable_since > kControllerGrace) {
          show(node, job_id, "UNKNOWN");
          throw ExecutionFailure("Cannot reach the Slurm controller to follow job " + job_id +
                                 ": " + command_problem(answer));
        }
      }
    }
    // A stop that came during the query found no wait to cancel, so it is caught here rather than
    // after another tick. One that comes later posts its cancel to the loop, which reaches the
    // wait below.
    if (stop.stop_requested()) continue;
    tick->expires_after(kExitFilePoll);
    boost::system::error_code ignored;
    co_await tick->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

}  // namespace vz::executors
