#include "http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/message.hpp"

namespace vz::http {
namespace {

// Routes of several lengths, templates and literals sharing lengths, and one
// path served by two methods: a match is the first route in order that fits
// the path and the method, with the parameters of that route alone.
TEST(Router, MatchesTheFirstFittingRouteWithItsOwnParameters) {
  Router router;
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"},
           {"GET", "/items/{id}"},
           {"DELETE", "/items/{id}"},
           {"GET", "/items/{id}/parts/{part}"},
           {"GET", "/items/special"},
           {"POST", "/{kind}/{id}"},
           {"GET", "/health"},
       })
    router.add(Route{.method = method, .path = path});

  const struct {
    const char* method;
    const char* path;
    Router::Outcome outcome;
    const char* route;  // path template of the match
    std::map<std::string, std::string> params;
    std::vector<std::string> allowed;
  } cases[] = {
      {"GET", "/", Router::Outcome::Matched, "/", {}, {}},
      {"GET", "/health", Router::Outcome::Matched, "/health", {}, {}},
      {"HEAD", "/health", Router::Outcome::Matched, "/health", {}, {}},
      {"GET", "/items/7", Router::Outcome::Matched, "/items/{id}", {{"id", "7"}}, {}},
      // Methods of the routes passed over on the way are listed too.
      {"DELETE", "/items/7", Router::Outcome::Matched, "/items/{id}", {{"id", "7"}}, {"GET"}},
      // The template comes first, so it takes the literal's path too.
      {"GET", "/items/special", Router::Outcome::Matched, "/items/{id}", {{"id", "special"}}, {}},
      {"POST",
       "/items/7",
       Router::Outcome::Matched,
       "/{kind}/{id}",
       {{"kind", "items"}, {"id", "7"}},
       {"GET", "DELETE"}},
      {"GET",
       "/items/7/parts/a%20b",
       Router::Outcome::Matched,
       "/items/{id}/parts/{part}",
       {{"id", "7"}, {"part", "a%20b"}},
       {}},
      {"PUT", "/items/7", Router::Outcome::WrongMethod, nullptr, {}, {"GET", "DELETE", "POST"}},
      {"PUT", "/a/b", Router::Outcome::WrongMethod, nullptr, {}, {"POST"}},
      {"GET", "/items", Router::Outcome::NotFound, nullptr, {}, {}},
      {"GET", "/items/", Router::Outcome::NotFound, nullptr, {}, {}},
      {"GET", "/items//parts/x", Router::Outcome::NotFound, nullptr, {}, {}},
      {"GET", "/items/7/parts/x/y", Router::Outcome::NotFound, nullptr, {}, {}},
      {"GET", "health", Router::Outcome::NotFound, nullptr, {}, {}},
      {"GET", "", Router::Outcome::NotFound, nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    const Router::Match m = router.match(c.method, c.path);
    EXPECT_EQ(m.outcome, c.outcome) << c.method << " " << c.path;
    if (c.route) {
      ASSERT_NE(m.route, nullptr) << c.path;
      EXPECT_EQ(m.route->path, c.route) << c.method << " " << c.path;
    } else {
      EXPECT_EQ(m.route, nullptr) << c.path;
    }
    EXPECT_EQ(m.params, c.params) << c.method << " " << c.path;
    EXPECT_EQ(m.allowed, c.allowed) << c.method << " " << c.path;
  }
}

TEST(Headers, NamesCompareWithoutRegardToAsciiCase) {
  Request request;
  request.headers.emplace("Content-Type", "application/json");
  request.headers.emplace("x-Trace_ID~1", "abc");
  for (const char* name : {"content-type", "CONTENT-TYPE", "Content-Type"})
    EXPECT_EQ(request.header(name), "application/json") << name;
  EXPECT_EQ(request.header("X-TRACE_id~1"), "abc");
  // Only letters fold: '_' (0x5F) and '~' (0x7E) are not '-' or '^'.
  EXPECT_FALSE(request.header("x-trace-id~1"));
  EXPECT_FALSE(request.header("x-trace_id^1"));
  EXPECT_FALSE(request.header("content-typ"));
}

}  // namespace
}  // namespace vz::http
