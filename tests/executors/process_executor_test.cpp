// Node work in worker processes: real worker program, real plug-ins loaded
// by discovery, real signals and limits.
#include "executors/process_executor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "executors/child_process.hpp"
#include "executors/executor_fixture.hpp"
#include "executors/executor_set.hpp"
#include "executors/inline_executor.hpp"
#include "executors/stored_outputs.hpp"
#include "support/run_coroutine.hpp"
#include "vurozivoze/models/dataset.hpp"
#include "vurozivoze/nodes/portable_value.hpp"

namespace vz::executors {
namespace {

namespace fs = std::filesystem;

// A service's worth of executors over a fresh work directory: the process
// executor with the given limits is the default.
class Executors : public ExecutorTest {
 protected:
  void use_limits(WorkerLimits limits,
                  std::size_t warm_workers = ProcessExecutor::kDefaultWarmWorkers) {
    const fs::path work_dir = fresh_work_dir("vz_exec_");
    auto set = std::make_shared<ExecutorSet>(plugins(), "process");
    set->add(std::make_shared<InlineExecutor>());
    set->add(std::make_shared<ProcessExecutor>(plugins(), work_dir, limits, nullptr, fs::path(),
                                               warm_workers));
    use(std::move(set), work_dir);
  }
  void SetUp() override { use_limits({}); }
};

TEST_F(Executors, AWorkerGivesTheSameOutputsAsInlineWorkAndLeavesNoJobBehind) {
  InputMap in;
  in.insert_or_assign("value", NodeValue(1.0 / 3.0));
  auto in_worker = node("worker_tagged", {{"label", "x"}});
  const OutputsPtr from_worker = execute(*in_worker, in);

  set_->set_node_choice("wf", "n2", "inline");
  auto in_service = node("worker_tagged", {{"label", "x"}}, "n2");
  const OutputsPtr from_service = execute(*in_service, in);

  // The plug-in's own value came back through its codec, bit for bit (the
  // records' times aside, which the two runs made apart).
  ASSERT_EQ(from_worker->size(), 1u);
  NodeOutputs a = *from_worker, b = *from_service;
  a.at("output").created_at = b.at("output").created_at;
  EXPECT_EQ(bytes_of(a), bytes_of(b));
  EXPECT_EQ(in_worker->status, NodeStatus::COMPLETED);
  EXPECT_TRUE(fs::is_empty(work_dir_ / "jobs"));
}

// A node type built out of tree against the SDK, as a user builds one, runs
// in a worker (which loads it from its own root) as it runs in the service.
TEST_F(Executors, TheSdkExamplesOutOfTreeNodeTypeGivesTheSameOutputsInAWorker) {
  auto registry = std::make_shared<ParameterRegistry>();
  const std::vector<ParameterId> ids{0,
                                     registry->add_parameter("x", ParameterType::DESIGN_VARIABLE),
                                     registry->add_parameter("f", ParameterType::EVALUATION)};
  InputMap in;
  in.insert_or_assign("dataset", NodeValue(std::make_shared<const DataSet>(
                                     DataSetInit{.name = "designs",
                                                 .data = DataArray::matrix(3, 3,
                                                                           {0, 0.1, 1.0 / 3.0,  //
                                                                            1, 0.2, 2.5,        //
                                                                            2, 0.3, -7.125}),
                                                 .column_ids = ids,
                                                 .registry = registry})));
  const auto run_on = [&](const std::string& id, const char* executor) {
    set_->set_node_choice("wf", id, executor);
    auto n = node("example_scale", {{"factor", 1.5}, {"cache_enabled", false}}, id);
    const OutputsPtr out = execute(*n, in);
    EXPECT_EQ(n->status, NodeStatus::COMPLETED) << executor;
    return out;
  };
  NodeOutputs in_worker = *run_on("n1", "process");
  const NodeOutputs in_service = *run_on("n2", "inline");
  ASSERT_EQ(in_worker.size(), 1u);
  const DataSet& scaled = *in_worker.at("output").data.as_dataset();
  EXPECT_EQ(scaled.value(1, 2), 3.75);
  // Everything but the times the two runs made their datasets at.
  const DataSet& reference = *in_service.at("output").data.as_dataset();
  const std::span<const double> cells(scaled.raw_data(), scaled.n_designs() * scaled.n_columns());
  in_worker.at("output").data = NodeValue(std::make_shared<const DataSet>(
      DataSetInit{.name = scaled.name(),
                  .description = scaled.description(),
                  .created_date = reference.created_date(),
                  .updated_date = reference.updated_date(),
                  .data = DataArray::matrix(scaled.n_designs(), scaled.n_columns(),
                                            std::vector<double>(cells.begin(), cells.end())),
                  .column_ids = scaled.column_ids(),
                  .registry = scaled.registry()}));
  in_worker.at("output").created_at = in_service.at("output").created_at;
  EXPECT_EQ(bytes_of(in_worker), bytes_of(in_service));
}

// The service's sockets are not close-on-exec; a worker must not hold them
// (nor any other descriptor of the service) open.
TEST_F(Executors, AWorkerInheritsNoDescriptorOfTheService) {
  const int held = ::dup2(::open("/dev/null", O_RDONLY), 100);  // not close-on-exec
  ASSERT_EQ(held, 100);
  const OutputsPtr out = execute(*node("worker_descriptors", {}));
  ::close(held);
  std::vector<std::int64_t> open;
  for (const auto& fd : *out->at("output").data.as_list())
    open.push_back(*fd.get_if<std::int64_t>());
  EXPECT_EQ(std::count(open.begin(), open.end(), 100), 0);
  EXPECT_LE(open.size(), 5u);  // 0, 1, 2, the listing's own and little else
}

TEST_F(Executors, TheNodeTypesOwnFailureComesBackWithItsMessage) {
  InputMap in;
  in.insert_or_assign("value", NodeValue());
  auto n = node("flow_fail", {{"message", "bad input file"}});
  EXPECT_EQ(failure(*n, in), "bad input file");
}

TEST_F(Executors, ACrashEndsTheNodeWithTheSignalAndTheLastErrorOutput) {
  auto n = node("worker_crash", {});
  const std::string message = failure(*n);
  EXPECT_EQ(message.rfind("Node process ended by signal 11 (SIGSEGV)", 0), 0u) << message;
  EXPECT_NE(message.find("crash node: about to fail"), std::string::npos) << message;

  // The service goes on: the next node runs in a worker of its own.
  InputMap in;
  in.insert_or_assign("value", NodeValue(2.0));
  EXPECT_NO_THROW(execute(*node("worker_tagged", {}, "n2"), in));
}

TEST_F(Executors, AMemoryHogIsStoppedByItsLimitInsteadOfAnsweringWithLess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory counts against a worker's data limit";
#endif
  use_limits({.memory_mb = 256});
  auto n = node("worker_hog", {{"megabytes", 2048}});
  EXPECT_EQ(failure(*n), "Node process passed its memory limit of 256 MB");
  // Under the limit the same node completes.
  auto small = node("worker_hog", {{"megabytes", 16}}, "n2");
  EXPECT_EQ(*execute(*small)->at("output").data.get_if<std::int64_t>(), 16);
}

TEST_F(Executors, AWorkerPastItsTimeLimitIsStopped) {
  use_limits({.time = std::chrono::seconds(1)});
  InputMap in;
  in.insert_or_assign("value", NodeValue(1));
  auto n = node("worker_sleeper", {{"seconds", 60.0}});
  EXPECT_EQ(failure(*n, in), "Node process passed its time limit of 1 s");
}

TEST_F(Executors, CancellingEndsAWorkerThatIgnoresStopRequests) {
  InputMap in;
  in.insert_or_assign("value", NodeValue(1));
  auto n = node("worker_sleeper", {{"seconds", 60.0}});
  std::stop_source stop;
  boost::asio::steady_timer later(io_, std::chrono::milliseconds(300));
  std::chrono::steady_clock::time_point asked;
  later.async_wait([&](auto) {
    asked = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  EXPECT_THROW(execute(*n, in, stop.get_token()), OperationCancelled);
  const auto took = std::chrono::steady_clock::now() - asked;
  // Far within the minute the work would have slept.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(fs::is_empty(work_dir_ / "jobs"));
}

// The worker program's processes that are this process's children, those
// that ended but were not reaped included, other than `besides`.
std::set<pid_t> worker_children(const std::set<pid_t>& besides = {}) {
  std::set<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; the name is cut to 15 characters.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(vurozivoze_work)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(line);
    if (parent == ::getpid() && !besides.contains(pid)) out.insert(pid);
  }
  return out;
}

// Waits (a few seconds at most) until `n` of them are there.
std::set<pid_t> wait_for_worker_children(std::size_t n, const std::set<pid_t>& besides) {
  std::set<pid_t> now = worker_children(besides);
  for (int i = 0; i < 500 && now.size() != n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = worker_children(besides);
  }
  return now;
}

// One worker kept waiting: after a job, the template and the replacement it
// made are there; the next job runs in a process that was there before it
// was given (the replacement, never the template), which ends with its job.
// When the executor goes, no process of its stays behind, not even unreaped.
TEST_F(Executors, AJobRunsInAWorkerStartedAheadAndNoWorkerOutlivesTheExecutor) {
  // Another suite's service (kept for the whole program) may have its own.
  const std::set<pid_t> others = worker_children();
  use_limits({}, 1);
  const auto process_of_job = [&](const std::string& id) {
    const OutputsPtr out = execute(*node("worker_process_id", {{"cache_enabled", false}}, id));
    io_.restart();
    io_.run();  // the replacement is asked for once the job was handed over
    return static_cast<pid_t>(*out->at("output").data.get_if<std::int64_t>());
  };
  const pid_t first = process_of_job("n1");
  const std::set<pid_t> ready = wait_for_worker_children(2, others);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_FALSE(ready.contains(first));

  const pid_t second = process_of_job("n2");
  EXPECT_TRUE(ready.contains(second)) << second;
  const std::set<pid_t> after = wait_for_worker_children(2, others);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_FALSE(after.contains(second));  // ended with its job...
  EXPECT_EQ(std::count_if(ready.begin(), ready.end(), [&](pid_t p) { return after.contains(p); }),
            1);  // ...and the template stays

  environment_.reset();
  set_.reset();
  EXPECT_TRUE(worker_children(others).empty());
}

// However the service ends, a worker waiting for a job, or the template,
// ends when its channel closes.
TEST(WaitingWorkers, EndWhenTheServiceClosesTheirChannel) {
  for (const char* mode : {"--wait", "--serve"}) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    const pid_t pid =
        spawn_child({WorkerExecutor::default_worker_program().string(), mode}, -1, -1, ends[1]);
    ::close(ends[1]);
    ::close(ends[0]);
    int status = -1;
    for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode;
    if (!WIFEXITED(status)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

TEST(ExecutorChoice, ANodesOwnChoiceWinsOverItsTypeAndTheDefaultAndUnknownNamesAreRefused) {
  ExecutorSet set(plugins(), "inline");
  set.add(std::make_shared<InlineExecutor>());
  set.add(std::make_shared<ProcessExecutor>(plugins(), fs::temp_directory_path(), WorkerLimits{}));
  auto n = plugins().create_node("worker_tagged", "n1", boost::json::object{{"name", "t"}}, "wf");
  EXPECT_EQ(set.effective_name(*n), "inline");
  set.set_type_choice("worker_tagged", "process");
  EXPECT_EQ(set.effective_name(*n), "process");
  set.set_node_choice("wf", "n1", "inline");
  EXPECT_EQ(set.effective_name(*n), "inline");
  set.set_node_choice("wf", "n1", std::nullopt);
  EXPECT_EQ(set.effective_name(*n), "process");
  try {
    set.set_node_choice("wf", "n1", "cluster");
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Unknown executor 'cluster'; this service has: inline, process");
  }
  EXPECT_EQ(set.node_choice("wf", "n1"), std::nullopt);
}

// A service's process executor whose outputs are kept in `work_dir`; a
// fresh one stands for the service after a restart (its nodes' caches empty).
struct StoringService {
  StoringService(const fs::path& work_dir, std::uint64_t max_bytes, fs::path worker = {})
      : stored(std::make_shared<StoredOutputs>(work_dir / "outputs", max_bytes)),
        set(std::make_shared<ExecutorSet>(plugins(), "process")) {
    set->add(std::make_shared<ProcessExecutor>(plugins(), work_dir, WorkerLimits{}, stored,
                                               std::move(worker)));
    auto env = std::make_shared<NodeEnvironment>();
    env->executors = set;
    environment = env;
  }
  OutputsPtr run(double x) {
    auto n = plugins().create_node("worker_tagged", "n1", boost::json::object{{"name", "t"}}, "wf");
    n->set_environment(environment);
    InputMap in;
    in.insert_or_assign("value", NodeValue(x));
    // A loop of its own that runs until the worker pool lets go of it.
    return testing::run(n->execute(std::move(in)));
  }
  std::shared_ptr<StoredOutputs> stored;
  std::shared_ptr<ExecutorSet> set;
  NodeEnvironmentPtr environment;
};

std::size_t files_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(StoredOutputs, OutputsAWorkerComputedAreUsedAfterARestart) {
  const fs::path work_dir = fs::temp_directory_path() / ("vz_stored_" + std::to_string(::getpid()));
  const OutputsPtr first = StoringService(work_dir, 1 << 20).run(4.0);
  ASSERT_EQ(files_in(work_dir / "outputs"), 1u);

  // After the restart no worker can even start: the outputs come from the
  // directory, exactly as they were.
  StoringService restarted(work_dir, 1 << 20, "/nonexistent/worker");
  const OutputsPtr again = restarted.run(4.0);
  std::string a, b;
  JsonWriter wa(a, JsonStyle::Compact), wb(b, JsonStyle::Compact);
  first->at("output").write_json(wa);
  again->at("output").write_json(wb);
  EXPECT_EQ(a, b);
  // Other work still needs a worker.
  EXPECT_THROW(restarted.run(5.0), ExecutionFailure);
  fs::remove_all(work_dir);
}

TEST(StoredOutputs, TheBudgetEvictsTheLeastRecentlyUsedFirst) {
  const fs::path work_dir = fs::temp_directory_path() / ("vz_evict_" + std::to_string(::getpid()));
  StoringService service(work_dir, 1 << 20);
  service.run(1.0);
  const std::uintmax_t one = fs::directory_iterator(work_dir / "outputs")->file_size();
  fs::remove_all(work_dir);

  // Room for two: storing a third evicts the one used longest ago.
  const auto run_fresh = [&](double x) { StoringService(work_dir, 2 * one + one / 2).run(x); };
  run_fresh(1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run_fresh(2.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run_fresh(1.0);  // used again: now 2.0 is the oldest
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run_fresh(3.0);
  EXPECT_EQ(files_in(work_dir / "outputs"), 2u);
  StoringService no_worker(work_dir, 2 * one + one / 2, "/nonexistent/worker");
  EXPECT_NO_THROW(no_worker.run(1.0));
  EXPECT_NO_THROW(no_worker.run(3.0));
  EXPECT_THROW(no_worker.run(2.0), ExecutionFailure);
  fs::remove_all(work_dir);
}

}  // namespace
}  // namespace vz::executors
