// Node work as Slurm batch jobs, on a real single-node cluster started for
// these tests: real sbatch, scontrol, squeue and scancel, the real worker
// program and plug-ins loaded by discovery.
#include "executors/slurm_executor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "executors/child_process.hpp"
#include "executors/executor_fixture.hpp"
#include "executors/executor_set.hpp"
#include "executors/inline_executor.hpp"
#include "executors/slurm_cluster.hpp"
#include "support/run_coroutine.hpp"
#include "vurozivoze/nodes/portable_value.hpp"

namespace vz::executors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The slurm executor as a service's default, over a fresh work directory.
class SlurmJobs : public ExecutorTest {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without a
  // cluster skips each test with the reason. The set is built before the Slurm executor because
  // that executor is handed the set's own cluster_jobs() table, the one job() reads back later.
  void SetUp() override {
    std::string why_not;
    if (!vz::testing::SlurmTestCluster::get(why_not)) GTEST_SKIP() << why_not;
    const fs::path work_dir = fresh_work_dir("vz_slurm_work_");
    auto set = std::make_shared<ExecutorSet>(plugins(), "slurm");
    set->add(std::make_shared<InlineExecutor>());
    set->add(std::make_shared<SlurmExecutor>(plugins(), work_dir, WorkerLimits{}, SlurmOptions{},
                                             set->cluster_jobs()));
    use(std::move(set), work_dir);
  }

  // Empty when no cluster job was recorded for that node of workflow "wf", which is how the tests
  // tell inline work from Slurm work.
  std::optional<ClusterJob> job(const std::string& id = "n1") const {
    return set_->cluster_jobs()->find("wf", id);
  }

  // Calls `act` with the job's id once the node's job runs.
  void once_running(std::function<void(const std::string&)> act) {
    // The timer sits on io_, so polling advances only while that context is run. Each wait hands
    // `act` on to the next, so it runs at most once, with the job id recorded at that moment.
    poll_.expires_after(50ms);
    poll_.async_wait([this, act = std::move(act)](const boost::system::error_code& ec) mutable {
      if (ec) return;
      if (auto j = job(); j && j->state == "RUNNING") return act(j->id);
      once_running(std::move(act));
    });
  }

  static bool in_queue(const std::string& job_id) {
    // Without the header line, the id is in the output only if squeue lists the job. A failed
    // squeue also gives false.
    const CommandResult r = run_command({"squeue", "--noheader", "--jobs=" + job_id}, 10s);
    return r.exit_code == 0 && r.out.find(job_id) != std::string::npos;
  }

  boost::asio::steady_timer poll_{io_};
};

TEST_F(SlurmJobs, AJobGivesTheSameOutputsAsInlineWorkAndShowsItsIdAndState) {
  InputMap in;
  // One third has no exact binary or short decimal form, so digits lost on the way to the worker
  // and back would show in the byte comparison below.
  in.insert_or_assign("value", NodeValue(1.0 / 3.0));
  auto on_cluster = node("worker_tagged", {{"label", "x"}});
  const OutputsPtr from_cluster = execute(*on_cluster, in);

  set_->set_node_choice("wf", "n2", "inline");
  auto in_service = node("worker_tagged", {{"label", "x"}}, "n2");
  const OutputsPtr from_service = execute(*in_service, in);

  NodeOutputs a = *from_cluster, b = *from_service;
  // The two runs happen at different times, so the timestamp is levelled before the rest is
  // compared byte for byte.
  a.at("output").created_at = b.at("output").created_at;
  EXPECT_EQ(bytes_of(a), bytes_of(b));
  ASSERT_TRUE(job().has_value());
  EXPECT_FALSE(job()->id.empty());
  EXPECT_EQ(job()->state, "COMPLETED");
  EXPECT_FALSE(job("n2").has_value());
  EXPECT_TRUE(fs::is_empty(work_dir_ / "jobs"));
}

TEST_F(SlurmJobs, TheNodeTypesOwnFailureAndACrashEachEndTheNodeWithWhatHappened) {
  InputMap in;
  in.insert_or_assign("value", NodeValue());
  EXPECT_EQ(failure(*node("flow_fail", {{"message", "bad input file"}}), in), "bad input file");

  const std::string crash = failure(*node("worker_crash", {}, "n2"));
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(crash.rfind("Slurm job " + job("n2")->id +
                            " ended FAILED: Node process ended by signal 11 (SIGSEGV)",
                        0),
            0u)
      << crash;
  EXPECT_NE(crash.find("crash node: about to fail"), std::string::npos) << crash;
  EXPECT_EQ(job("n2")->state, "FAILED");
}

TEST_F(SlurmJobs, CancellingEndsTheJobAndTakesItOffTheQueue) {
  InputMap in;
  in.insert_or_assign("value", NodeValue(1));
  auto n = node("worker_sleeper", {{"seconds", 60.0}});
  std::stop_source stop;
  std::chrono::steady_clock::time_point asked;
  // The stop is asked for only once the job is recorded as RUNNING, so the test covers a started
  // job and not one still waiting in the queue.
  once_running([&](const std::string&) {
    asked = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  EXPECT_THROW(execute(*n, in, stop.get_token()), OperationCancelled);
  // Far within the minute the work would have slept.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(job()->state, "CANCELLED");
  EXPECT_FALSE(in_queue(job()->id));
  EXPECT_TRUE(fs::is_empty(work_dir_ / "jobs"));
}

TEST_F(SlurmJobs, AJobCancelledFromOutsideEndsItsNodeWithTheJobsState) {
  InputMap in;
  in.insert_or_assign("value", NodeValue(1));
  auto n = node("worker_sleeper", {{"seconds", 60.0}});
  // No stop token is involved here, so the node must end as an ordinary failure rather than with
  // OperationCancelled.
  once_running([](const std::string& id) { run_command({"scancel", id}, 10s); });
  const std::string message = failure(*n, in);
  EXPECT_EQ(message.rfind("Slurm job " + job()->id + " ended CANCELLED", 0), 0u) << message;
  EXPECT_EQ(n->status, NodeStatus::FAILED);
}

TEST_F(SlurmJobs, AControllerOutOfReachFailsTheNodeWithSlurmsAnswer) {
  // The same cluster's configuration, with the controller on a port where
  // nothing listens.
  const std::string conf = std::getenv("SLURM_CONF");
  const fs::path unreachable = work_dir_.string() + ".conf";
  {
    // The end of this block closes both streams, so the copy is written out in full before sbatch
    // reads it.
    std::ifstream in(conf);
    std::ofstream out(unreachable);
    for (std::string line; std::getline(in, line);)
      out << (line.rfind("SlurmctldPort=", 0) == 0 ? "SlurmctldPort=1" : line) << "\n";
  }
  ::setenv("SLURM_CONF", unreachable.c_str(), 1);
  const std::string message = failure(*node("worker_tagged", {}));
  ::setenv("SLURM_CONF", conf.c_str(), 1);
  // SLURM_CONF is process-wide, so it points at the real cluster again before any expectation is
  // checked and before the next test starts.
  fs::remove(unreachable);
  EXPECT_EQ(message.rfind("Slurm did not take the node's job: sbatch: error:", 0), 0u) << message;
  EXPECT_NE(message.find("Unable to contact slurm controller"), std::string::npos) << message;
}

}  // namespace
}  // namespace vz::executors
