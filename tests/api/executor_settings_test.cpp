// Where node work runs, as the service's settings give it: a usable value is
// taken; anything else becomes a start-up problem line and the default stays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "api/settings.hpp"

namespace vz::api {
namespace {

// Sets the variables for one test and puts everything back afterwards.
class ExecutorSettingsFromEnvironment : public ::testing::Test {
 protected:
  // Each call appends the value the variable had just before, copied into a string because setenv
  // may invalidate the pointer from getenv. An unset variable is saved as nullopt, which keeps it
  // apart from one set to an empty text.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  void TearDown() override {
    // Newest first, because one name may have been saved several times. After "0" and then " 5 "
    // on an unset variable the entries are nullopt and "0"; going backwards puts "0" back first
    // and then unsets it, which is the state before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  // The whole text must match, and problems about other variables don't disturb the check.
  static bool has_problem(const ServiceSettings& s, const std::string& text) {
    for (const auto& p : s.problems)
      if (p == text) return true;
    return false;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ExecutorSettingsFromEnvironment, SlurmOptionsAreSeparateArgumentsAndOnlyOptions) {
  set("VUROZIVOZE_SLURM_PARTITION", " long ");
  set("VUROZIVOZE_SLURM_OPTIONS", "--account=design  script.sh\t--qos=short");
  const ServiceSettings s = read_service_settings();
  EXPECT_EQ(s.executors.slurm_partition, "long");
  EXPECT_EQ(s.executors.slurm_options,
            (std::vector<std::string>{"--account=design", "--qos=short"}));
  EXPECT_TRUE(has_problem(s,
                          "VUROZIVOZE_SLURM_OPTIONS: 'script.sh' is not an sbatch option (they "
                          "start with '-'); ignored"));
}

// The replaced PATH hides any sbatch installed on the test machine. The general executor then
// falls back, while in the per-node list just the slurm entry is lost.
TEST_F(ExecutorSettingsFromEnvironment, SlurmWithoutItsClientFallsBackToInlineAndSaysWhy) {
  set("PATH", "/nonexistent");
  set("VUROZIVOZE_EXECUTOR", "slurm");
  set("VUROZIVOZE_NODE_EXECUTORS", "smt_surrogate=slurm,bounds_filter=process");
  const ServiceSettings s = read_service_settings();
  EXPECT_EQ(s.executors.executor, "inline");
  // An assertion that stops the test, since the next line reads element 0.
  ASSERT_EQ(s.executors.per_node_type.size(), 1u);
  EXPECT_EQ(s.executors.per_node_type[0].first, "bounds_filter");
  EXPECT_TRUE(has_problem(s,
                          "VUROZIVOZE_EXECUTOR: 'slurm' needs Slurm's client, and sbatch is not "
                          "on the service's PATH; using 'inline'"));
  EXPECT_TRUE(has_problem(s,
                          "VUROZIVOZE_NODE_EXECUTORS: 'slurm' needs Slurm's client, and sbatch "
                          "is not on the service's PATH; ignored"));
}

TEST_F(ExecutorSettingsFromEnvironment, WarmWorkersAreAFewAndABadCountKeepsTheDefault) {
  // 32 and 33 lie on either side of the limit. Refused rows expect 2, the value that also applies
  // when the variable is unset.
  const struct {
    const char* value;
    std::uint64_t taken;
    const char* problem;  // empty: none
  } cases[] = {
      {"0", 0, ""},
      {" 5 ", 5, ""},
      {"32", 32, ""},
      {"33", 2, "VUROZIVOZE_WARM_WORKERS must be at most 32, got 33; using 2"},
      {"100000", 2, "VUROZIVOZE_WARM_WORKERS must be at most 32, got 100000; using 2"},
      {"two", 2, "VUROZIVOZE_WARM_WORKERS must be a whole number, got 'two'; using 2"},
      {"-1", 2, "VUROZIVOZE_WARM_WORKERS must be a whole number, got '-1'; using 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    set("VUROZIVOZE_WARM_WORKERS", c.value);
    const ServiceSettings settings = read_service_settings();
    EXPECT_EQ(settings.executors.warm_workers, c.taken);
    // Comparing the whole list demands exactly one problem, so a second message would fail too. In
    // the other branch front() is evaluated only when the expectation fails, and then the list has
    // an element.
    if (*c.problem)
      EXPECT_EQ(settings.problems, std::vector<std::string>{c.problem});
    else
      EXPECT_TRUE(settings.problems.empty()) << settings.problems.front();
  }
  ::unsetenv("VUROZIVOZE_WARM_WORKERS");
  // The variable was removed without set(), but TearDown still restores the original, which the
  // first round of the loop saved.
  EXPECT_EQ(read_service_settings().executors.warm_workers, 2u);
}

}  // namespace
}  // namespace vz::api
