// "slurm node round trip": seconds from a node's submission as a batch job to
// its outputs back in the service, for a trivial node (the workflow test
// plug-ins' number source), on an idle single-node cluster started for the
// benchmark by the project's script; goal under 2 s. The median of a few
// executions, each on the idle cluster.
// "slurm job cancel": seconds from a stop request to the end of a running
// job's execution, the job gone from the queue; goal under 1 s.

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "bench_report.hpp"
#include "executors/executor_set.hpp"
#include "executors/slurm_executor.hpp"
#include "nodes/registry.hpp"
#include "vurozivoze/core/errors.hpp"

namespace {

namespace fs = std::filesystem;

std::string cluster_script() {
  return std::string("bash ") + VZ_BENCH_SOURCE_DIR + "/../scripts/slurm_test_cluster.sh";
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("bench: slurm node round trip: skipped (a test cluster's daemons run as root)\n");
    return 0;
  }
  const fs::path build_dir = fs::canonical("/proc/self/exe").parent_path().parent_path();
  const fs::path cluster =
      fs::temp_directory_path() / ("vz_bench_slurm_" + std::to_string(::getpid()));
  const fs::path work_dir = cluster / "work";
  if (std::system((cluster_script() + " start " + cluster.string() + " >/dev/null").c_str()) != 0) {
    std::printf("bench: slurm node round trip: skipped (the test cluster did not start)\n");
    return 0;
  }
  ::setenv("SLURM_CONF", (cluster / "slurm.conf").c_str(), 1);

  std::vector<double> seconds;
  double cancel_seconds = -1;
  {
    vz::NodeRegistry registry;
    vz::discover_nodes(registry, build_dir / "tests/plugin_roots/flow",
                       (build_dir / "tests/plugin_roots/workers").string());
    auto set = std::make_shared<vz::executors::ExecutorSet>(registry, "slurm");
    set->add(std::make_shared<vz::executors::SlurmExecutor>(
        registry, work_dir, vz::executors::WorkerLimits{}, vz::executors::SlurmOptions{},
        set->cluster_jobs()));
    auto env = std::make_shared<vz::NodeEnvironment>();
    env->executors = set;
    auto node =
        registry.create_node("flow_number_source", "n1",
                             boost::json::object{{"name", "n1"}, {"cache_enabled", false}}, "wf");
    node->set_environment(env);
    for (int i = 0; i < 5; ++i) {
      // Each job meets an idle cluster, as a user's first one would.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      boost::asio::io_context io;
      const auto start = std::chrono::steady_clock::now();
      auto done = boost::asio::co_spawn(io, node->execute({}), boost::asio::use_future);
      io.run();
      done.get();
      seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    // A job that sleeps a minute, stopped once it runs.
    auto sleeper = registry.create_node(
        "worker_sleeper", "n2", boost::json::object{{"name", "n2"}, {"seconds", 60.0}}, "wf");
    sleeper->set_environment(env);
    boost::asio::io_context io;
    std::stop_source stop;
    vz::InputMap in;
    in.insert_or_assign("value", vz::NodeValue(1));
    auto done =
        boost::asio::co_spawn(io, sleeper->execute(in, stop.get_token()), boost::asio::use_future);
    std::chrono::steady_clock::time_point asked{};
    boost::asio::steady_timer poll(io);
    std::function<void()> watch = [&] {
      poll.expires_after(std::chrono::milliseconds(20));
      poll.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        const auto job = set->cluster_jobs()->find("wf", "n2");
        if (job && job->state == "RUNNING") {
          asked = std::chrono::steady_clock::now();
          stop.request_stop();
        } else {
          watch();
        }
      });
    };
    watch();
    io.run();
    try {
      done.get();
    } catch (const vz::OperationCancelled&) {
      cancel_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    } catch (const std::exception& e) {
      std::printf("  the sleeper's job ended otherwise: %s\n", e.what());
    }
  }
  [[maybe_unused]] const int rc =
      std::system((cluster_script() + " stop " + cluster.string()).c_str());
  fs::remove_all(cluster);

  std::sort(seconds.begin(), seconds.end());
  vz::bench::report_limit("slurm node round trip", seconds[seconds.size() / 2], "s", 2.0);
  std::printf("  (fastest %.2f s, slowest %.2f s of %zu)\n", seconds.front(), seconds.back(),
              seconds.size());
  if (cancel_seconds >= 0) vz::bench::report_limit("slurm job cancel", cancel_seconds, "s", 1.0);
  return 0;
}
