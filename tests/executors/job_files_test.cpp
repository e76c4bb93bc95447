#include "executors/job_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "executors/worker.hpp"

namespace vz::executors {
namespace {

namespace fs = std::filesystem;

// A node's id is the user's text: it names a job directory and a cluster
// job, never a path.
TEST(JobDirectories, ANodeIdNamesTheDirectoryButNeverLeadsOutOfTheJobs) {
  const fs::path work = fs::temp_directory_path() / ("vz_jobs_" + std::to_string(::getpid()));
  for (const std::string id : {"../../escape", "/etc/passwd", "a b;rm -rf", "", "..", "n1"}) {
    const fs::path dir = make_job_directory(work, id);
    EXPECT_EQ(dir.parent_path(), work / "jobs") << id;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(safe_label("a b;rm -rf"), "a_b_rm_-rf");
  EXPECT_EQ(safe_label(".."), "__");
  EXPECT_EQ(safe_label(""), "node");
  EXPECT_EQ(safe_label(std::string(100, 'x')).size(), 40u);
  fs::remove_all(work);
}

// Nothing to read and nowhere to write the exit status: the worker ends as
// failed, with the reason in its error output, instead of aborting.
TEST(JobDirectories, AWorkerWhoseJobDirectoryIsGoneEndsAsFailed) {
  EXPECT_EQ(run_worker_job("/nonexistent/vurozivoze-job"), kWorkerFailed);
}

}  // namespace
}  // namespace vz::executors
