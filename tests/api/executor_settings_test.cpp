// The settings of the process executor's warm workers, read from the
// environment: a usable count is taken, anything else is reported and the
// default kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "api/settings.hpp"

namespace vz::api {
namespace {

TEST(ExecutorSettings, WarmWorkersAreAFewAndABadCountKeepsTheDefault) {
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
    ::setenv("VUROZIVOZE_WARM_WORKERS", c.value, 1);
    const ServiceSettings settings = read_service_settings();
    EXPECT_EQ(settings.executors.warm_workers, c.taken);
    if (*c.problem)
      EXPECT_EQ(settings.problems, std::vector<std::string>{c.problem});
    else
      EXPECT_TRUE(settings.problems.empty()) << settings.problems.front();
  }
  ::unsetenv("VUROZIVOZE_WARM_WORKERS");
  EXPECT_EQ(read_service_settings().executors.warm_workers, 2u);
}

}  // namespace
}  // namespace vz::api
