#pragma once

// A single-node Slurm cluster of its own for the tests of one program,
// started by the project's script in a temporary directory and stopped when
// the program's tests are done. Its clients find it through SLURM_CONF.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vz::testing {

class SlurmTestCluster {
 public:
  // The running cluster, started on first use; null (with the reason in
  // `why_not`) where this machine cannot run one: the daemons need root.
  static SlurmTestCluster* get(std::string& why_not) {
    static std::optional<SlurmTestCluster> cluster;
    static std::string problem;
    static bool tried = false;
    if (!tried) {
      tried = true;
      if (::geteuid() != 0)
        problem = "a test cluster's daemons run as root";
      else
        cluster.emplace();
      if (cluster && !cluster->up()) {
        problem = "the test cluster did not start; see its logs in " + cluster->dir().string();
        cluster.reset();
      }
    }
    why_not = problem;
    return cluster ? &*cluster : nullptr;
  }

  SlurmTestCluster() {
    dir_ = std::filesystem::temp_directory_path() / ("vz_slurm_" + std::to_string(::getpid()));
    const std::string conf = (dir_ / "slurm.conf").string();
    std::filesystem::remove_all(dir_);
    up_ = std::system((script() + " start " + dir_.string() + " >/dev/null").c_str()) == 0;
    if (up_) ::setenv("SLURM_CONF", conf.c_str(), 1);
  }
  ~SlurmTestCluster() {
    [[maybe_unused]] const int rc = std::system((script() + " stop " + dir_.string()).c_str());
    if (up_) std::filesystem::remove_all(dir_);
  }
  SlurmTestCluster(const SlurmTestCluster&) = delete;
  SlurmTestCluster& operator=(const SlurmTestCluster&) = delete;

  bool up() const { return up_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static std::string script() {
    return std::string("bash ") + VZ_TEST_SOURCE_DIR + "/scripts/slurm_test_cluster.sh";
  }

  std::filesystem::path dir_;
  bool up_ = false;
};

}  // namespace vz::testing
