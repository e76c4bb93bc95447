/*
 * Drives the Viruvi client and the HTTP pool below it against a local test server, covering
 * replies, error texts, retries, time limits, settings and connection reuse. The fixture owns the
 * server and the event loop, and its clients record the pauses between attempts instead of
 * waiting. A typical test queues behaviours on the server, runs one client call to its end, then
 * checks the message, the status, the request count and the recorded pauses. A queued behaviour
 * serves one request, so it must be pushed before the call it is meant for and once for each
 * attempt. Two tests spawn coroutines on the loop themselves, to watch what happens side by side.
 */
#include "integrations/viruvi_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <future>
#include <map>

#include "standin_server.hpp"
#include "support/run_coroutine.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz {
namespace {

using namespace std::chrono_literals;
using standin::Behaviour;

// A loopback port where nothing listens: connecting is refused at once.
unsigned short closed_port() {
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free port. Its number has to be read before close(), because a
  // closed acceptor has no local endpoint.
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

// Sets or clears environment variables for one test and restores them after.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    // Only the first change of a name saves the old value, so setting it again in the same test
    // still restores what was there before the guard.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // The text is copied because a later setenv may invalidate the pointer from getenv. An unset
      // variable is kept as nullopt, apart from one set to an empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // A null value removes the variable.
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Guards can be nested: the inner one goes first and puts back what the outer one had set.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class ViruviClientTest : public ::testing::Test {
 protected:
  ViruviClientTest() { tool.start(); }

  // Runs one coroutine to its end on the test's loop and returns its result
  // (or rethrows its failure).
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // The qualified name is needed, since a plain `run` would find this member.
    return vz::testing::run(ioc, std::move(op));
  }

  // A client of the stand-in whose pauses are recorded, not waited for.
  std::unique_ptr<ViruviClient> client(ViruviConfig config) {
    // The pause function holds `this`, so a client made here must not outlive the fixture. It
    // finishes at once, which lets tests check waits of whole seconds without spending them.
    auto c = std::make_unique<ViruviClient>(std::move(config));
    c->set_pause_function([this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
      pauses.push_back(d);
      co_return;
    });
    return c;
  }
  std::unique_ptr<ViruviClient> client() { return client(ViruviConfig{tool.base_url(), 5.0}); }

  // Runs `op` expecting a ViruviAPIError; returns it.
  template <class T>
  ViruviAPIError failure(boost::asio::awaitable<T> op) {
    // Other exception types pass through and fail the test by themselves. The caught error is
    // returned as a copy, because the reference ends with the handler.
    try {
      run(std::move(op));
    } catch (const ViruviAPIError& e) {
      return e;
    }
    ADD_FAILURE() << "no ViruviAPIError";
    // ADD_FAILURE does not leave the function, so something must still be returned. FAIL() is no
    // choice here, as it needs a void function.
    return ViruviAPIError("none");
  }

  boost::asio::io_context ioc;  // outlives every client of a test body
  standin::StandinServer tool;
  // Grows over all clients made by client(); a test with several phases clears it between them.
  std::vector<std::chrono::nanoseconds> pauses;
};

TEST_F(ViruviClientTest, FetchesTheRunListAndAPool) {
  auto c = client();
  const DesignRuns runs = run(c->get_design_pools());
  ASSERT_EQ(runs.runs.size(), 2u);
  EXPECT_EQ(runs.runs[0].name, "Branin");
  EXPECT_EQ(runs.runs[0].runid, WireNumber(1));
  EXPECT_EQ(runs.runs[1].runid, WireNumber(2.0));

  const DesignsOfRun pool = run(c->get_design_pool_data(2));
  EXPECT_EQ(pool.designs.size(), 300u);
  EXPECT_EQ(pool.constraints.size(), 2u);
  EXPECT_EQ(pool.evaluations.size(), 3u);
  EXPECT_EQ(pool.designs[0].constraints.size(), 2u);
  EXPECT_EQ(pool.designs[0].design_variables.size(), 2u);

  // Two calls, two requests, in order. The list address ends in a slash and that of a single run
  // does not.
  const auto seen = tool.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/experimental/designpool/");
  EXPECT_EQ(seen[1].target, "/experimental/designpool/2");
  EXPECT_FALSE(seen[0].authorization);
}

// Error answers fail at once, after one attempt, with the tool's status and
// its detail: the "detail" member of a JSON object, else the whole body.
TEST_F(ViruviClientTest, ErrorStatusesFailAtOnceWithTheirDetail) {
  struct Case {
    unsigned status;
    std::string body;
    std::string content_type;
    std::string message;
  };
  // The cases are a text detail, a body that is not JSON, an object without a detail, and a detail
  // that is itself an array and is printed as JSON.
  const Case cases[] = {
      {500, R"({"detail":"database locked"})", "application/json",
       "Viruvi API error: 500 - database locked"},
      {503, "maintenance until noon", "text/plain",
       "Viruvi API error: 503 - maintenance until noon"},
      {401, R"({"message":"no"})", "application/json",
       R"(Viruvi API error: 401 - {"message":"no"})"},
      {422, R"({"detail":[{"loc":["x"]}]})", "application/json",
       R"(Viruvi API error: 422 - [{"loc":["x"]}])"},
  };
  for (const auto& c : cases) {
    tool.push_behaviour(
        Behaviour{.status = c.status, .body = c.body, .content_type = c.content_type});
    // The server counts over the whole test, so each case looks at the difference.
    const std::size_t before = tool.request_count();
    auto cl = client();
    const ViruviAPIError e = failure(cl->get_design_pools());
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(e.status_code(), std::optional<int>(c.status));
    EXPECT_EQ(tool.request_count() - before, 1u) << c.message;
  }
  // Checked after all the cases: even the 500 and 503 answers led to no pause.
  EXPECT_TRUE(pauses.empty());
}

TEST_F(ViruviClientTest, UnknownRunIsA404) {
  auto c = client();
  const ViruviAPIError e = failure(c->get_design_pool_data(99));
  EXPECT_EQ(e.status_code(), std::optional<int>(404));
  EXPECT_EQ(std::string(e.what()), "Viruvi API error: 404 - Design pool 99 not found");
}

TEST_F(ViruviClientTest, UnreadableBodiesAreParseFailuresWithoutStatus) {
  auto c = client();
  tool.push_behaviour(Behaviour{.malformed = true});
  ViruviAPIError e = failure(c->get_design_pool_data(1));
  // The prefix names the call: "design pool" for one run, "design pools" for the list below.
  EXPECT_TRUE(std::string(e.what()).starts_with("Failed to parse design pool response: "))
      << e.what();
  EXPECT_FALSE(e.status_code());

  // This body is valid JSON with status 200 but of the wrong shape, an array. The failure comes
  // from reading it, so no status is reported.
  tool.push_behaviour(Behaviour{.status = 200, .body = "[]"});
  e = failure(c->get_design_pools());
  EXPECT_TRUE(std::string(e.what()).starts_with("Failed to parse design pools response: "))
      << e.what();
  EXPECT_FALSE(e.status_code());
  EXPECT_TRUE(pauses.empty());  // a bad body is not retried
}

TEST_F(ViruviClientTest, UnreachableToolFailsAfterTheConfiguredAttempts) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  auto c = client(ViruviConfig{dead, 5.0});  // default: 3 attempts
  const ViruviAPIError e = failure(c->get_design_pools());
  EXPECT_TRUE(std::string(e.what()).starts_with("Request error: ")) << e.what();
  EXPECT_FALSE(e.status_code());
  // Three attempts have two pauses between them, 1 s and then 2 s. There is none after the last
  // attempt.
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{1s, 2s}));

  pauses.clear();
  // The third setting counts attempts, not repeats: 1 means a single try and no pause.
  c = client(ViruviConfig{dead, 5.0, 1});
  failure(c->get_design_pools());
  EXPECT_TRUE(pauses.empty());

  // With zero attempts nothing is sent, although this time the server is running, and the error
  // has a message of its own.
  c = client(ViruviConfig{tool.base_url(), 5.0, 0});
  EXPECT_EQ(std::string(failure(c->get_design_pools()).what()), "Request failed after retries");
  EXPECT_EQ(tool.request_count(), 0u);
}

TEST_F(ViruviClientTest, SlowAnswersHitTheTimeLimitAndAreRetried) {
  // Slow before the header, and stalled in the middle of the body: each read
  // has its own limit.
  for (const Behaviour& slow : {Behaviour{.delay = 3s}, Behaviour{.stall = 3s}}) {
    tool.push_behaviour(slow);
    // Queued twice for the two attempts; with one, the second attempt would meet a normal answer
    // and succeed.
    tool.push_behaviour(slow);
    const std::size_t before = tool.request_count();
    pauses.clear();
    // The 0.2 s limit is far below the 3 s delay, so a slow machine does not change the outcome.
    auto c = client(ViruviConfig{tool.base_url(), 0.2, 2});
    const ViruviAPIError e = failure(c->get_design_pool_data(1));
    EXPECT_TRUE(std::string(e.what()).starts_with("Request timeout: ")) << e.what();
    EXPECT_FALSE(e.status_code());
    EXPECT_EQ(tool.request_count() - before, 2u);
    EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{1s}));
  }
}

TEST_F(ViruviClientTest, TransportFailureThenSuccessRecovers) {
  // Only the first request is dropped. The second gets the normal answer, which gives two requests
  // and one pause of 1 s.
  tool.push_behaviour(Behaviour{.drop = true});
  auto c = client();
  EXPECT_EQ(run(c->get_design_pools()).runs.size(), 2u);
  EXPECT_EQ(tool.request_count(), 2u);
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{1s}));
}

TEST_F(ViruviClientTest, BearerHeaderOnlyWithANonEmptyKey) {
  for (const std::optional<std::string>& key :
       {std::optional<std::string>("s3cret"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    auto c = client(ViruviConfig{tool.base_url(), 5.0, 3, key});
    run(c->get_design_pools());
    const auto seen = tool.requests().back();
    // An empty key behaves like no key: no header is sent, rather than "Bearer " with nothing
    // after it.
    if (key && !key->empty())
      EXPECT_EQ(seen.authorization, std::optional<std::string>("Bearer s3cret"));
    else
      EXPECT_FALSE(seen.authorization);
  }
  // A key that would break the header is refused without being quoted.
  auto c = client(ViruviConfig{tool.base_url(), 5.0, 3, "abc\r\nX-Injected: 1"});
  // connect() itself refuses the key, before any request. The error is an InvalidArgument, which
  // failure() would not catch.
  try {
    c->connect();
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos);
  }
}

TEST_F(ViruviClientTest, BaseUrlPathIsReplacedAndRedirectsAreNotFollowed) {
  // Only the server part of the base address is kept; "/api/v2/" and the query do not show up in
  // the target.
  auto c = client(ViruviConfig{tool.base_url() + "/api/v2/?x=1", 5.0});
  run(c->get_design_pools());
  EXPECT_EQ(tool.requests().back().target, "/experimental/designpool/");

  const http::HttpResponse r = run(c->_request("GET", "/experimental/designpool"));
  // The 307 is handed back as it came. The count of 2 is the list request plus this one; following
  // the redirect would make it 3.
  EXPECT_EQ(r.status, 307u);
  EXPECT_EQ(tool.request_count(), 2u);

  // A complete address is taken as it is.
  run(c->_request("GET", tool.base_url() + "/experimental/designpool/1"));
  EXPECT_EQ(tool.requests().back().target, "/experimental/designpool/1");
}

TEST_F(ViruviClientTest, MalformedBaseUrlIsAParseFailureWithoutAttempts) {
  auto c = client(ViruviConfig{"not a url", 5.0});
  const ViruviAPIError e = failure(c->get_design_pools());
  // The prefix is the same as for an unreadable body, so it alone does not prove that a reply
  // arrived.
  EXPECT_TRUE(std::string(e.what()).starts_with("Failed to parse design pools response: "))
      << e.what();
  EXPECT_TRUE(pauses.empty());
}

TEST_F(ViruviClientTest, ClosedClientReconnectsByItselfAndScopeCloses) {
  auto c = client();
  {
    // The scope connects the client on entry and closes it at the end of the block, while the
    // client object lives on.
    ViruviClientScope scope(*c);
    EXPECT_TRUE(c->is_connected());
    run(scope->get_design_pools());
  }
  EXPECT_FALSE(c->is_connected());
  // A request on a closed client connects it again, and it stays connected afterwards.
  run(c->get_design_pools());
  EXPECT_TRUE(c->is_connected());
}

// Pauses wait on a timer: other work on the loop goes on meanwhile.
TEST_F(ViruviClientTest, RetryPausesDoNotHoldUpTheLoop) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  // Built directly, because client() would install pauses that take no time and leave nothing to
  // measure.
  ViruviClient c(ViruviConfig{dead, 5.0, 3});
  // Dividing by 20 turns 1 s and 2 s into 50 ms and 100 ms, which keeps the test short but the
  // pauses real.
  c.set_pause_function([](std::chrono::nanoseconds d) { return http::async_pause(d / 20); });
  int ticks = 0;
  bool done = false;
  // The coroutines reach `done`, `ticks` and `c` through the lambda objects, so the named lambdas
  // and the locals must live until ioc.run() returns.
  auto ticker = [&]() -> boost::asio::awaitable<void> {
    while (!done) {
      co_await http::async_pause(5ms);
      ++ticks;
    }
  };
  auto request = [&]() -> boost::asio::awaitable<void> {
    // The expected failure is caught so that `done` is set in any case; otherwise the ticker would
    // go on and ioc.run() would not return.
    try {
      co_await c.get_design_pools();
    } catch (const ViruviAPIError&) {
    }
    done = true;
  };
  boost::asio::co_spawn(ioc, ticker(), boost::asio::detached);
  boost::asio::co_spawn(ioc, request(), boost::asio::detached);
  ioc.run();
  // About 30 ticks fit into the pauses. Asking for 10 leaves room for a busy machine, while a
  // blocked loop would give next to none.
  EXPECT_GE(ticks, 10);  // 150 ms of pauses, 5 ms ticks
}

TEST_F(ViruviClientTest, EnvironmentSettingsAndTheSharedClient) {
  // The variables are cleared first, so the defaults checked below do not depend on the machine's
  // own settings.
  EnvGuard env;
  for (const char* name : {"VIRUVI_BASE_URL", "VIRUVI_TIMEOUT", "VIRUVI_MAX_RETRIES",
                           "VIRUVI_API_KEY", "VIRUVI_MAX_RESPONSE_MB"})
    env.set(name, nullptr);
  ViruviConfig config = ViruviClient::_load_config_from_env();
  EXPECT_EQ(config.base_url, "http://localhost:12344");
  EXPECT_EQ(config.timeout, 30.0);
  EXPECT_EQ(config.max_retries, 3);
  EXPECT_FALSE(config.api_key);
  EXPECT_EQ(config.max_response_mb, 1024);

  // Spaces around the number are accepted.
  env.set("VIRUVI_TIMEOUT", " 2.5 ");
  env.set("VIRUVI_MAX_RETRIES", "5");
  env.set("VIRUVI_API_KEY", "");
  env.set("VIRUVI_MAX_RESPONSE_MB", "64");
  config = ViruviClient::_load_config_from_env();
  EXPECT_EQ(config.timeout, 2.5);
  EXPECT_EQ(config.max_retries, 5);
  // An empty key stays an empty string here, apart from an unset one; leaving out the header is
  // decided later, at the request.
  EXPECT_EQ(config.api_key, std::optional<std::string>(""));
  EXPECT_EQ(config.max_response_mb, 64);

  struct Bad {
    const char* name;
    const char* value;
  };
  for (const Bad& bad :
       {Bad{"VIRUVI_TIMEOUT", "soon"}, Bad{"VIRUVI_TIMEOUT", "-1"},
        Bad{"VIRUVI_MAX_RETRIES", "3.5"}, Bad{"VIRUVI_MAX_RETRIES", ""},
        Bad{"VIRUVI_MAX_RESPONSE_MB", "lots"}, Bad{"VIRUVI_MAX_RESPONSE_MB", "0"},
        Bad{"VIRUVI_MAX_RESPONSE_MB", "1.5"}, Bad{"VIRUVI_MAX_RESPONSE_MB", "99999999999"}}) {
    // One guard for each round restores the good value from above, so just one setting is bad at a
    // time. An empty retry count is refused, unlike an empty key, and 99999999999 is more than a
    // 32-bit integer holds.
    EnvGuard inner;
    inner.set(bad.name, bad.value);
    EXPECT_THROW(ViruviClient::_load_config_from_env(), InvalidArgument)
        << bad.name << "=" << bad.value;
  }

  // Settings that cannot be used leave no shared client: every use fails
  // with the reason, until usable settings are given.
  SharedViruviClient client(std::string("VIRUVI_TIMEOUT must be a non-negative number"));
  // Asked twice to show that the reason is kept and not used up by the first failure. This local
  // `client` hides the fixture's function of that name.
  EXPECT_THROW(client.get(), InternalError);
  EXPECT_THROW(client.get(), InternalError);
  env.set("VIRUVI_BASE_URL", tool.base_url().c_str());
  client.configure(ViruviClient::_load_config_from_env());
  const auto shared = client.get();
  EXPECT_EQ(shared->config().base_url, tool.base_url());
  EXPECT_TRUE(shared->is_connected());
  // Until it is closed, repeated calls hand out the same client.
  EXPECT_EQ(client.get(), shared);
  EXPECT_EQ(run(shared->get_design_pools()).runs.size(), 2u);
  client.close();
  EXPECT_FALSE(shared->is_connected());
  // After close() the next get() gives a different client, and that new one is closed in turn
  // below.
  EXPECT_NE(client.get(), shared);
  client.close();
}

// The HTTP layer below the client: keep-alive reuse and the pool's own limit.
TEST_F(ViruviClientTest, PooledConnectionsAreReusedAndThePoolWaitIsLimited) {
  // One connection per host makes the second request wait, and the short pool limit ends that wait
  // quickly.
  http::HttpClient pool(
      http::HttpClientOptions{.pool_timeout = 100ms, .max_connections_per_host = 1});
  const std::string url = tool.base_url() + "/experimental/designpool/";
  EXPECT_EQ(run(pool.get(url)).status, 200u);
  EXPECT_EQ(run(pool.get(url)).status, 200u);
  // Two requests one after the other leave one open connection, so the second used the first one's
  // again.
  EXPECT_EQ(pool.open_connections(), 1u);

  // With the one connection busy on a slow answer, a second request waits
  // for it no longer than the pool limit.
  tool.push_behaviour(Behaviour{.delay = 400ms});
  std::optional<http::HttpClientError::Kind> second;
  // Awaitables with arguments are made apart from co_await (g++ 12 destroys
  // temporaries of a co_await expression twice).
  auto slow = [&]() -> boost::asio::awaitable<void> {
    auto op = pool.get(url);
    co_await std::move(op);
  };
  auto waiting = [&]() -> boost::asio::awaitable<void> {
    // The head start lets the slow request take the only connection. The wait then ends at about
    // 20 + 100 = 120 ms, well before the answer at 400 ms.
    co_await http::async_pause(20ms);
    try {
      auto op = pool.get(url);
      co_await std::move(op);
    } catch (const http::HttpClientError& e) {
      // If the request succeeded, `second` would stay empty and the comparison below would fail.
      second = e.kind();
    }
  };
  // The calls above ran on this same loop. An io_context that has run out of work returns from
  // run() at once until it is restarted.
  ioc.restart();
  boost::asio::co_spawn(ioc, slow(), boost::asio::detached);
  boost::asio::co_spawn(ioc, waiting(), boost::asio::detached);
  ioc.run();
  EXPECT_EQ(second, http::HttpClientError::Kind::Timeout);
  pool.close();
  EXPECT_EQ(pool.open_connections(), 0u);
}

}  // namespace
}  // namespace vz
