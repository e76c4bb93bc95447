// The design-pool proxy routes through the real application and server, with
// the stand-in of the external tool on a loopback port.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "api/application.hpp"
#include "api/process_services.hpp"
#include "api/settings.hpp"
#include "http/app.hpp"
#include "http/server.hpp"
#include "integrations/viruvi_client.hpp"
#include "standin_server.hpp"
#include "support/fake_tool.hpp"
#include "support/http_test_client.hpp"
#include "support/schema_check.hpp"
#include "test_service.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/log.hpp"

namespace vz::api {
namespace {

using namespace std::chrono_literals;
using standin::Behaviour;
using vz::testing::answer_bytes;
using vz::testing::FakeTool;
using vz::testing::http_request;
using vz::testing::Script;

// A loopback port where nothing listens: connecting is refused at once.
unsigned short closed_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

// A 200 answer with the given JSON body, in place of the tool's own.
Behaviour answer(std::string body) { return Behaviour{.status = 200, .body = std::move(body)}; }
Behaviour error_answer(unsigned status, std::string body) {
  return Behaviour{.status = status, .body = std::move(body)};
}

// The client's settings, saved before the tests and restored after them.
constexpr const char* kVariables[] = {"VIRUVI_BASE_URL", "VIRUVI_TIMEOUT", "VIRUVI_MAX_RETRIES",
                                      "VIRUVI_API_KEY", "VIRUVI_MAX_RESPONSE_MB"};

class ViruviProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : kVariables) {
      if (const char* v = std::getenv(name)) saved_env_[name] = v;
    }
    app_ = build_app(vz::testing::test_settings()).release();
    io_ = new boost::asio::io_context();
    http::ServerOptions options;
    options.port = 0;
    options.access_log = false;
    server_ = new http::Server(*io_, *app_, options);
    server_->start();
    port_ = server_->port();
    thread_ = std::thread([] {
      auto work = boost::asio::make_work_guard(*io_);
      io_->run();
    });
  }

  static void TearDownTestSuite() {
    on_loop([] { close_viruvi_client(); });
    io_->stop();
    thread_.join();
    delete server_;
    delete io_;
    delete app_;
    for (const char* name : kVariables) {
      if (auto it = saved_env_.find(name); it != saved_env_.end())
        ::setenv(name, it->second.c_str(), 1);
      else
        ::unsetenv(name);
    }
  }

  // Each test gets a fresh stand-in and a shared client that reads the
  // environment again (short time limit, default attempts).
  ViruviProxyTest() {
    tool.start();
    configure(tool.base_url());
  }

  // Runs `fn` on the server's loop, which owns the shared client and its
  // pooled connections, and waits for it.
  template <class Fn>
  static void on_loop(Fn fn) {
    boost::asio::post(*io_, boost::asio::use_future(std::move(fn))).get();
  }

  // Points the shared client at `base_url`: closes the current one so the
  // next request builds a new one from the environment (`more` sets further
  // VIRUVI_ variables). Pauses between attempts are recorded instead of
  // waited for.
  void configure(const std::string& base_url, const char* max_retries = nullptr,
                 const std::map<std::string, std::string>& more = {}) {
    ::setenv("VIRUVI_BASE_URL", base_url.c_str(), 1);
    ::setenv("VIRUVI_TIMEOUT", "5", 1);
    if (max_retries)
      ::setenv("VIRUVI_MAX_RETRIES", max_retries, 1);
    else
      ::unsetenv("VIRUVI_MAX_RETRIES");
    ::unsetenv("VIRUVI_API_KEY");
    ::unsetenv("VIRUVI_MAX_RESPONSE_MB");
    for (const auto& [name, value] : more) ::setenv(name.c_str(), value.c_str(), 1);
    on_loop([this] {
      configure_viruvi_client(read_service_settings().viruvi);
      get_viruvi_client()->set_pause_function(
          [this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
            std::lock_guard lock(pauses_mutex);
            pauses.push_back(d);
            co_return;
          });
    });
  }

  std::vector<std::chrono::nanoseconds> recorded_pauses() {
    std::lock_guard lock(pauses_mutex);
    return pauses;
  }

  static boost::json::value body_json(const vz::testing::TestResponse& r) {
    return parse_json(r.body);
  }
  static std::string detail(const vz::testing::TestResponse& r) {
    return std::string(body_json(r).at("detail").as_string());
  }

  static inline http::App* app_ = nullptr;
  static inline boost::asio::io_context* io_ = nullptr;
  static inline http::Server* server_ = nullptr;
  static inline std::thread thread_;
  static inline unsigned short port_ = 0;
  static inline std::map<std::string, std::string> saved_env_;

  standin::StandinServer tool;
  std::mutex pauses_mutex;
  std::vector<std::chrono::nanoseconds> pauses;
};

TEST_F(ViruviProxyTest, RunListTruncatesIdsAndLeavesTheRestNull) {
  tool.push_behaviour(answer(
      R"({"runs":[{"name":"three","runid":3},{"name":"four","runid":4.0,"created":"2024"}]})"));
  const auto r = http_request(port_, "GET", "/viruviproxy/designpool");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"([{"runid":3,"name":"three","description":null,"design_count":null},)"
                    R"({"runid":4,"name":"four","description":null,"design_count":null}])");
}

TEST_F(ViruviProxyTest, PoolDataIsTheConvertedDatasetUnderTheRunsName) {
  const auto r = http_request(port_, "GET", "/viruviproxy/designpool/2");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const auto body = body_json(r).as_object();
  // Keys in the record's order.
  std::vector<std::string> keys;
  for (const auto& m : body) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "created_date", "updated_date",
                                            "data", "column_ids", "parameters", "summary"}));
  EXPECT_EQ(body.at("name"), "Constrained Rosenbrock");
  EXPECT_EQ(body.at("description"), "Design pool data from Viruvi run ID 2");
  // x, y, the plain evaluation f, then the constraints c1 and c2 (their own
  // evaluations are not columns of their own).
  EXPECT_EQ(body.at("column_ids"), (boost::json::array{0, 1, 2, 3, 4, 5}));
  const auto& data = body.at("data").as_array();
  ASSERT_EQ(data.size(), 300u);
  EXPECT_EQ(data[0].as_array().size(), 6u);
  // Every cell is written as a floating-point number, the design id included.
  EXPECT_NE(r.body.find(R"("data":[[2000.0,)"), std::string::npos);

  const auto& params = body.at("parameters").as_array();
  ASSERT_EQ(params.size(), 5u);  // no entry for the design-id column
  EXPECT_EQ(params[0],
            parse_json(R"({"id":1,"viruvi_dbid":111,"name":"x","type":"design_variable",)"
                       R"("lower_bound":-1.5,"upper_bound":1.5,"unit":null,)"
                       R"("description":"Design variable from Viruvi: x","is_objective":false,)"
                       R"("is_constraint":false,"metadata":{}})"));
  EXPECT_EQ(params[2].at("name"), "f");
  EXPECT_EQ(params[2].at("is_objective"), true);
  EXPECT_EQ(params[3].at("name"), "c1");
  EXPECT_EQ(params[3].at("is_constraint"), true);
  EXPECT_EQ(body.at("summary").at("n_designs"), 300);
  EXPECT_EQ(body.at("summary").at("n_constraints"), 2);
}

TEST_F(ViruviProxyTest, InfoCountsTheToolsObjectivesConstraintEvaluationsIncluded) {
  // e1 and the constraint's own evaluation c are both objectives to the tool;
  // the dataset makes only e1 an objective.
  const std::string pool =
      R"({"constraints":[{"comperator":"<=","considered":true,"dbid":9,"name":"c"}],)"
      R"("design_variables":[{"active":true,"dbid":1,"lower_bound":0,"name":"x","upper_bound":1}],)"
      R"("designs":[{"constraints":[{"limit":0,"monitor":0.5,"state":"violated"}],"dbid":7.5,)"
      R"("design_variables":[0.25],"evaluations":[1.5,0.5,2.5],"name":"Design_7","runid":1,)"
      R"("state":"completed"}],)"
      R"("evaluations":[{"dbid":2,"name":"e1","objective":1},{"dbid":3,"name":"c","objective":1},)"
      R"({"dbid":4,"name":"e2","objective":0}]})";
  tool.push_behaviour(answer(standin::run_list_json()));
  tool.push_behaviour(answer(pool));
  auto r = http_request(port_, "GET", "/viruviproxy/designpool/1/info");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"runid":1,"name":"Branin","design_count":1,"variable_count":1,)"
                    R"("objective_count":2,"constraint_count":1})");

  tool.push_behaviour(answer(standin::run_list_json()));
  tool.push_behaviour(answer(pool));
  r = http_request(port_, "GET", "/viruviproxy/designpool/1");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto params = body_json(r).at("parameters").as_array();
  std::vector<std::string> objectives;
  for (const auto& p : params)
    if (p.at("is_objective").as_bool()) objectives.emplace_back(p.at("name").as_string());
  EXPECT_EQ(objectives, std::vector<std::string>{"e1"});
  // The constraint's own evaluation is left out; a fractional design id
  // reaches the id column as it came.
  EXPECT_EQ(body_json(r).at("data"), parse_json("[[7.5,0.25,1.5,2.5,0.5]]"));
}

TEST_F(ViruviProxyTest, RunMissingFromTheListGetsAFallbackName) {
  // The list names only run 1; the tool still serves run 2's pool.
  const std::string list = R"({"runs":[{"name":"Branin","runid":1}]})";
  tool.push_behaviour(answer(list));
  auto r = http_request(port_, "GET", "/viruviproxy/designpool/2");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_json(r).at("name"), "Viruvi_DesignPool_2");

  tool.push_behaviour(answer(list));
  r = http_request(port_, "GET", "/viruviproxy/designpool/2/info");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_json(r).at("name"), "DesignPool_2");
  EXPECT_EQ(body_json(r).at("runid"), 2);
  EXPECT_EQ(body_json(r).at("design_count"), 300);

  // The first run, in list order, whose id truncates to the requested one.
  tool.push_behaviour(answer(R"({"runs":[{"name":"a","runid":1.9},{"name":"b","runid":1}]})"));
  r = http_request(port_, "GET", "/viruviproxy/designpool/1/info");
  EXPECT_EQ(body_json(r).at("name"), "a");
}

// How each endpoint answers each kind of failure. Behaviours are queued in
// request order: the data and info routes fetch the run list first, then the
// pool.
TEST_F(ViruviProxyTest, FailuresMapToStatusAndDetail) {
  const std::string list = standin::run_list_json();
  const Behaviour cut_off{.malformed = true};
  struct Case {
    const char* name;
    std::string target;
    std::vector<Behaviour> tool_answers;
    int status;
    std::string detail;  // a trailing '*' means "starts with"
  };
  const std::vector<Case> cases = {
      // The run list passes every client status through, 404 included.
      {"list 404",
       "/viruviproxy/designpool",
       {error_answer(404, R"({"detail":"no runs"})")},
       404,
       "Viruvi API error: Viruvi API error: 404 - no runs"},
      {"list 503",
       "/viruviproxy/designpool",
       {error_answer(503, "maintenance")},
       503,
       "Viruvi API error: Viruvi API error: 503 - maintenance"},
      {"list 401",
       "/viruviproxy/designpool",
       {error_answer(401, R"({"detail":"bad token"})")},
       401,
       "Viruvi API error: Viruvi API error: 401 - bad token"},
      {"list unreadable",
       "/viruviproxy/designpool",
       {cut_off},
       502,
       "Viruvi API error: Failed to parse design pools response: *"},
      {"list unusable run id",
       "/viruviproxy/designpool",
       {answer(R"({"runs":[{"name":"x","runid":1e300}]})")},
       500,
       "Failed to retrieve design pools: runs.0.runid: *"},

      // Pool data: 404 of either request is "not found".
      {"data list 404",
       "/viruviproxy/designpool/1",
       {error_answer(404, "gone")},
       404,
       "Design pool with run ID 1 not found"},
      {"data pool 404",
       "/viruviproxy/designpool/99",
       {},
       404,
       "Design pool with run ID 99 not found"},
      {"data list 500",
       "/viruviproxy/designpool/1",
       {error_answer(500, R"({"detail":"db locked"})")},
       500,
       "Viruvi API error: Viruvi API error: 500 - db locked"},
      {"data pool 503",
       "/viruviproxy/designpool/1",
       {answer(list), error_answer(503, "busy")},
       503,
       "Viruvi API error: Viruvi API error: 503 - busy"},
      {"data pool unreadable",
       "/viruviproxy/designpool/1",
       {answer(list), cut_off},
       502,
       "Viruvi API error: Failed to parse design pool response: *"},
      {"data conversion fails",
       "/viruviproxy/designpool/1",
       {answer(list),
        answer(R"({"constraints":[],"design_variables":[{"active":true,"dbid":1,"lower_bound":0,)"
               R"("name":"x","upper_bound":1}],"designs":[],)"
               R"("evaluations":[{"dbid":2,"name":"x","objective":0}]})")},
       500,
       "Failed to process design pool data: *Column IDs must be unique*"},

      // Pool info.
      {"info list 404",
       "/viruviproxy/designpool/1/info",
       {error_answer(404, "gone")},
       404,
       "Design pool with run ID 1 not found"},
      {"info pool 404",
       "/viruviproxy/designpool/99/info",
       {},
       404,
       "Design pool with run ID 99 not found"},
      {"info pool 401",
       "/viruviproxy/designpool/1/info",
       {answer(list), error_answer(401, "who")},
       401,
       "Viruvi API error: Viruvi API error: 401 - who"},
      {"info list unreadable",
       "/viruviproxy/designpool/1/info",
       {answer("[]")},
       502,
       "Viruvi API error: Failed to parse design pools response: *"},
  };
  for (const auto& c : cases) {
    for (const auto& b : c.tool_answers) tool.push_behaviour(b);
    const auto r = http_request(port_, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const std::string got = detail(r);
    const std::string& want = c.detail;
    if (want.ends_with('*')) {
      // Fixed prefix, and any fixed middle part between '*'.
      const auto star = want.find('*');
      EXPECT_TRUE(got.starts_with(want.substr(0, star))) << c.name << ": " << got;
      const std::string middle = want.substr(star + 1, want.size() - star - 2);
      if (!middle.empty()) {
        EXPECT_NE(got.find(middle), std::string::npos) << c.name << ": " << got;
      }
    } else {
      EXPECT_EQ(got, want) << c.name;
    }
  }
  EXPECT_TRUE(recorded_pauses().empty());  // error answers and bad bodies are never retried
}

TEST_F(ViruviProxyTest, UnreachableToolAnswers502AfterEveryAttempt) {
  configure("http://127.0.0.1:" + std::to_string(closed_port()));  // default: three attempts
  for (const char* target :
       {"/viruviproxy/designpool", "/viruviproxy/designpool/1", "/viruviproxy/designpool/1/info"}) {
    const auto r = http_request(port_, "GET", target);
    EXPECT_EQ(r.status, 502) << target;
    EXPECT_TRUE(detail(r).starts_with("Viruvi API error: Request error: ")) << detail(r);
  }
  // Three attempts per request, 1 s and 2 s apart; the data and info routes
  // stop at the failed run list.
  EXPECT_EQ(recorded_pauses(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 1s, 2s, 1s, 2s}));
}

TEST_F(ViruviProxyTest, ConfiguredAttemptsAreMadeBeforeAnswering502) {
  configure(tool.base_url(), "2");
  tool.push_behaviour(Behaviour{.drop = true});
  tool.push_behaviour(Behaviour{.drop = true});
  const auto r = http_request(port_, "GET", "/viruviproxy/designpool");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(detail(r).starts_with("Viruvi API error: Request error: ")) << detail(r);
  EXPECT_EQ(tool.request_count(), 2u);
}

TEST_F(ViruviProxyTest, NonIntegerRunIdIsRefusedBeforeAnyRequestLeaves) {
  for (const char* target : {"/viruviproxy/designpool/abc", "/viruviproxy/designpool/abc/info"}) {
    const auto r = http_request(port_, "GET", target);
    EXPECT_EQ(r.status, 422) << target;
    EXPECT_EQ(body_json(r).at("detail").as_array().at(0).at("loc"),
              (boost::json::array{"path", "runid"}));
  }
  EXPECT_EQ(tool.request_count(), 0u);
}

TEST_F(ViruviProxyTest, UnusableSettingIsReportedAtStartUpAndIsAPlain500) {
  const struct {
    const char* name;
    const char* value;
    const char* problem;
  } settings_cases[] = {
      {"VIRUVI_MAX_RETRIES", "three", "VIRUVI_MAX_RETRIES must be an integer, got 'three'"},
      {"VIRUVI_MAX_RESPONSE_MB", "0",
       "VIRUVI_MAX_RESPONSE_MB must be a whole number of megabytes from 1 to 1048576, got '0'"},
  };
  for (const auto& c : settings_cases) {
    ::unsetenv("VIRUVI_MAX_RETRIES");
    ::unsetenv("VIRUVI_MAX_RESPONSE_MB");
    ::setenv(c.name, c.value, 1);
    const ServiceSettings settings = read_service_settings();
    ASSERT_EQ(settings.problems.size(), 1u) << c.name;
    EXPECT_TRUE(settings.problems[0].starts_with(c.problem)) << settings.problems[0];
    on_loop([&] { configure_viruvi_client(settings.viruvi); });
    const auto r = http_request(port_, "GET", "/viruviproxy/designpool/1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
  }
  EXPECT_EQ(tool.request_count(), 0u);
}

TEST_F(ViruviProxyTest, AnswersFitTheirDocumentedSchemas) {
  const auto doc = app_->openapi();
  const struct {
    const char* target;
    const char* path;
  } routes[] = {
      {"/", "/"},
      {"/health", "/health"},
      {"/viruviproxy/designpool", "/viruviproxy/designpool"},
      {"/viruviproxy/designpool/2", "/viruviproxy/designpool/{runid}"},
      {"/viruviproxy/designpool/2/info", "/viruviproxy/designpool/{runid}/info"},
  };
  for (const auto& route : routes) {
    const auto r = http_request(port_, "GET", route.target);
    ASSERT_EQ(r.status, 200) << route.target;
    const auto& schema = vz::testing::documented_response_schema(doc, route.path, "get");
    EXPECT_EQ(vz::testing::schema_mismatches(body_json(r), schema, doc), std::vector<std::string>{})
        << route.target;
  }
  // The check itself sees a body that does not fit.
  const auto& info =
      vz::testing::documented_response_schema(doc, "/viruviproxy/designpool/{runid}/info", "get");
  EXPECT_FALSE(
      vz::testing::schema_mismatches(parse_json(R"({"runid":"1","name":"x"})"), info, doc).empty());
}

TEST_F(ViruviProxyTest, RoutesAreDocumentedUnderTheirTag) {
  const auto doc = app_->openapi();
  const auto& paths = doc.at("paths").as_object();
  for (const char* path : {"/viruviproxy/designpool", "/viruviproxy/designpool/{runid}",
                           "/viruviproxy/designpool/{runid}/info"}) {
    ASSERT_TRUE(paths.contains(path)) << path;
    EXPECT_EQ(paths.at(path).at("get").at("tags"), (boost::json::array{"viruvi-proxy"})) << path;
  }
}

// ---------------------------------------------------------------------------
// The tool misbehaving, scripted byte by byte.

// A run list of one run named `name`.
std::string runs_named(const std::string& name) {
  return R"({"runs":[{"name":")" + name + R"(","runid":1}]})";
}

// The name of the first run a list answer of the service holds.
std::string first_run_name(const vz::testing::TestResponse& r) {
  return std::string(parse_json(r.body).as_array().at(0).at("name").as_string());
}

// A detail pattern: a trailing '*' means "starts with", a '*' inside
// "contains what follows it".
void expect_detail(const std::string& got, const std::string& want, const std::string& label) {
  const auto star = want.find('*');
  if (star == std::string::npos) {
    EXPECT_EQ(got, want) << label;
    return;
  }
  EXPECT_TRUE(got.starts_with(want.substr(0, star))) << label << ": " << got;
  const std::string middle = want.substr(star + 1, want.size() - star - 2);
  if (!middle.empty()) {
    EXPECT_NE(got.find(middle), std::string::npos) << label << ": " << got;
  }
}

// Bodies past VIRUVI_MAX_RESPONSE_MB fail the request as soon as they pass
// it, on one attempt, whether their length was announced or not; a body
// just under it is served.
TEST_F(ViruviProxyTest, BodiesPastTheSizeLimitAnswer502AtTheLimit) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string list = runs_named("first");
  // White space before the value is valid JSON for as long as it goes on:
  // only the size limit can stop such a body.
  const std::string blank(16 * 1024, ' ');
  const std::string limit_note = "VIRUVI_MAX_RESPONSE_MB=1";
  struct Case {
    const char* name;
    std::string target;
    std::vector<Script> answers;
    int status;
    std::string detail;
  };
  std::vector<Case> cases;
  cases.push_back({"endless chunked run list",
                   "/viruviproxy/designpool",
                   {Script().endless_chunked(blank)},
                   502,
                   "Viruvi API error: Request error: *" + limit_note + "*"});
  cases.push_back({"endless chunked pool",
                   "/viruviproxy/designpool/1",
                   {Script::answer(200, list), Script().endless_chunked(blank)},
                   502,
                   "Viruvi API error: Request error: *" + limit_note + "*"});
  cases.push_back({"announced length past the limit",
                   "/viruviproxy/designpool/1/info",
                   {Script::answer(200, list), Script::answer(200, std::string(kMiB + 1, ' '))},
                   502,
                   "Viruvi API error: Request error: *" + limit_note + "*"});
  cases.push_back({"just under the limit",
                   "/viruviproxy/designpool",
                   {Script::answer(200, std::string(kMiB - list.size(), ' ') + list)},
                   200,
                   ""});
  for (auto& c : cases) {
    FakeTool fake;
    configure(fake.base_url(), "1", {{"VIRUVI_MAX_RESPONSE_MB", "1"}, {"VIRUVI_TIMEOUT", "3"}});
    const std::size_t scripted = c.answers.size();
    for (auto& a : c.answers) fake.script(std::move(a));
    const auto r = http_request(port_, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
    if (c.status != 200) expect_detail(detail(r), c.detail, c.name);
    EXPECT_EQ(fake.request_count(), scripted) << c.name;
    // The endless body's connection was given up, not kept.
    on_loop([] { close_viruvi_client(); });
    EXPECT_TRUE(fake.wait_all_closed(10s)) << c.name;
  }
}

// After each of these first answers, the next request on the same client
// must see its own answer: nothing of the first may be taken for it.
TEST_F(ViruviProxyTest, ConnectionsCarryOnlyCleanAnswers) {
  const std::string first = answer_bytes(200, runs_named("first"));
  const std::string stale = answer_bytes(200, runs_named("stale"));
  struct Case {
    const char* name;
    Script script;
    int status;  // of the first request; 200 answers the run "first"
  };
  std::vector<Case> cases;
  cases.push_back({"a second answer right behind the first", Script().send(first + stale), 200});
  cases.push_back(
      {"a second answer after a while", Script().send(first).pause(50ms).send(stale), 200});
  cases.push_back({"interim answers before the final one",
                   Script().send("HTTP/1.1 100 Continue\r\n\r\n"
                                 "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" +
                                 first),
                   200});
  cases.push_back({"closed in the middle of the body",
                   Script().send(first.substr(0, first.size() - 5)).close(), 502});
  cases.push_back({"an error whose long body is not read to its end",
                   Script::answer(500, std::string(200 * 1024, 'x') + stale, "text/plain"), 500});
  for (auto& c : cases) {
    FakeTool fake;
    configure(fake.base_url(), "1");
    fake.script(std::move(c.script));
    auto r = http_request(port_, "GET", "/viruviproxy/designpool");
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
    if (c.status == 200) {
      EXPECT_EQ(first_run_name(r), "first") << c.name;
    }
    // Whatever the first answer left behind has arrived by now.
    EXPECT_TRUE(fake.wait_scripts_done(5s)) << c.name;
    fake.script(Script::answer(200, runs_named("second")));
    r = http_request(port_, "GET", "/viruviproxy/designpool");
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body.substr(0, 300);
    EXPECT_EQ(first_run_name(r), "second") << c.name;
  }
}

// A tool that drips its answer, each byte well within the time limit, is
// still cut off when the attempt as a whole passes it; its connection is
// closed, and the next request is served.
TEST_F(ViruviProxyTest, TheTimeLimitBoundsTheWholeAttempt) {
  FakeTool fake;
  configure(fake.base_url(), "1", {{"VIRUVI_TIMEOUT", "0.5"}});
  // The head at once, then the body a byte every 30 ms: about 4 s in all.
  const std::string body = std::string(100, ' ') + runs_named("dripped");
  const std::string bytes = answer_bytes(200, body);
  const std::size_t head = bytes.size() - body.size();
  fake.script(Script().send(bytes.substr(0, head)).drip(bytes.substr(head), 30ms));
  auto r = http_request(port_, "GET", "/viruviproxy/designpool");
  EXPECT_EQ(r.status, 502) << r.body;
  expect_detail(detail(r), "Viruvi API error: Request timeout: *", "dripped answer");
  EXPECT_TRUE(fake.wait_all_closed(10s));

  fake.script(Script::answer(200, runs_named("prompt")));
  r = http_request(port_, "GET", "/viruviproxy/designpool");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(first_run_name(r), "prompt");
}

// Statuses the service cannot pass on or must not act on are the tool's
// fault: 502 on every route that reads them. Data that cannot become the
// route's answer fails the route's own processing: 500 with its own text.
TEST_F(ViruviProxyTest, UnusableAnswersAreRefusedOnEveryRouteThatReadsThem) {
  const std::string list = runs_named("first");
  const std::string pool = *standin::pool_json(1);
  const std::vector<std::pair<std::string, std::string>> bad_answers = {
      {"status 0", answer_bytes(0, list)},
      {"status 000", answer_bytes(0, list).replace(0, 12, "HTTP/1.1 000")},
      {"status 99", answer_bytes(99, list)},
      {"status 600", answer_bytes(600, list)},
      {"status 999", answer_bytes(999, list)},
      {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n\r\n"},
      // A redirection with a body that would read as data.
      {"redirection", answer_bytes(302, list, "application/json", "Location: /elsewhere\r\n")},
  };
  const char* routes[] = {"/viruviproxy/designpool", "/viruviproxy/designpool/1",
                          "/viruviproxy/designpool/1/info"};
  for (const auto& [name, bytes] : bad_answers) {
    for (const char* route : routes) {
      FakeTool fake;
      configure(fake.base_url(), "1");
      // The pool routes read the run list first: there the pool's answer is
      // the bad one.
      if (std::string_view(route) != routes[0]) fake.script(Script::answer(200, list));
      fake.script(Script().send(bytes));
      const auto r = http_request(port_, "GET", route);
      EXPECT_EQ(r.status, 502) << name << " on " << route << ": " << r.body;
      EXPECT_TRUE(detail(r).starts_with("Viruvi API error: ")) << detail(r);
    }
  }

  // A run id beyond 64 bits spoils the run list for every route; a pool
  // whose designs give rows of different lengths, or whose names repeat,
  // spoils both pool routes.
  const std::string huge_id = R"({"runs":[{"name":"first","runid":1},{"name":"x","runid":1e30}]})";
  std::string ragged = pool;
  ragged.replace(ragged.find(R"("design_variables":[)", ragged.find(R"("designs":[)")),
                 std::string(R"("design_variables":[)").size(), R"("design_variables":[0.5,)");
  std::string repeated = pool;
  repeated.replace(repeated.find(R"("name":"x2")"), std::string(R"("name":"x2")").size(),
                   R"("name":"x1")");
  const struct {
    const char* name;
    std::string list;
    std::string pool;
    std::vector<std::pair<std::string, std::string>> routes;  // route, detail prefix
    std::string detail;
  } unusable[] = {
      {"run id beyond 64 bits",
       huge_id,
       pool,
       {{routes[0], "Failed to retrieve design pools: "},
        {routes[1], "Failed to process design pool data: "},
        {routes[2], "Failed to get design pool info: "}},
       "runs.1.runid: *"},
      {"rows of different lengths",
       list,
       ragged,
       {{routes[1], "Failed to process design pool data: "},
        {routes[2], "Failed to get design pool info: "}},
       "Design 1 gives a row of*"},
      {"repeated names",
       list,
       repeated,
       {{routes[1], "Failed to process design pool data: "},
        {routes[2], "Failed to get design pool info: "}},
       "*Column IDs must be unique*"},
  };
  for (const auto& c : unusable) {
    for (const auto& [route, prefix] : c.routes) {
      FakeTool fake;
      configure(fake.base_url(), "1");
      fake.script(Script::answer(200, c.list));
      fake.script(Script::answer(200, c.pool));
      const auto r = http_request(port_, "GET", route);
      EXPECT_EQ(r.status, 500) << c.name << " on " << route << ": " << r.body.substr(0, 300);
      expect_detail(detail(r), prefix + c.detail, std::string(c.name) + " on " + route);
    }
  }
}

// The tool's error text reaches the detail in part only, and no secret of
// the configuration ever shows: not the bearer token (even when the tool
// quotes the request back), not the password of the base address, in no
// detail and no log line.
TEST_F(ViruviProxyTest, ErrorTextsAreBoundedAndShowNoSecret) {
  const std::string token = "tok-Secret-123";
  const std::string password = "pw-Secret-456";
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
  set_log_observer([&](std::string_view, LogLevel, std::string_view message) {
    std::lock_guard lock(log_mutex);
    log_lines.emplace_back(message);
  });

  FakeTool fake;
  const std::string with_password =
      "http://alice:" + password + "@127.0.0.1:" + std::to_string(fake.port());
  configure(with_password, "1", {{"VIRUVI_API_KEY", token}});

  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "\u00e9";  // two bytes each
  std::string cut_text;
  for (int i = 0; i < 999; ++i) cut_text += "\u00e9";
  cut_text += "\u2026";

  std::vector<std::string> bodies;
  fake.script(Script::answer(500, long_text, "text/plain; charset=utf-8"));
  auto r = http_request(port_, "GET", "/viruviproxy/designpool");
  bodies.push_back(r.body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(detail(r), "Viruvi API error: Viruvi API error: 500 - " + cut_text);

  fake.script(Script::answer(401, R"({"detail":"token )" + token + R"( is not valid"})"));
  r = http_request(port_, "GET", "/viruviproxy/designpool");
  bodies.push_back(r.body);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(detail(r), "Viruvi API error: Viruvi API error: 401 - token *** is not valid");

  fake.script(Script().echo_request(403));
  r = http_request(port_, "GET", "/viruviproxy/designpool");
  bodies.push_back(r.body);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(detail(r).find("Authorization: Bearer ***"), std::string::npos) << detail(r);
  EXPECT_EQ(fake.requests().back().headers.at("authorization"), "Bearer " + token);

  // A base address that cannot be used is named in the detail, without its
  // password.
  configure("http://alice:" + password + "@bad host/", "1", {{"VIRUVI_API_KEY", token}});
  r = http_request(port_, "GET", "/viruviproxy/designpool");
  bodies.push_back(r.body);
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(detail(r).find("alice:***@bad host"), std::string::npos) << detail(r);

  set_log_observer({});
  for (const auto& text : {token, password}) {
    for (const auto& body : bodies) EXPECT_EQ(body.find(text), std::string::npos) << body;
    std::lock_guard lock(log_mutex);
    for (const auto& line : log_lines) EXPECT_EQ(line.find(text), std::string::npos) << line;
  }
}

// A client that leaves while its request waits on the tool takes the
// outgoing request with it: the tool's connection is closed long before the
// time limit, and the service goes on serving.
TEST_F(ViruviProxyTest, AClientThatLeavesEndsItsRequestToTheTool) {
  FakeTool fake;
  configure(fake.base_url(), "1", {{"VIRUVI_TIMEOUT", "120"}});
  // The head at once, then the body a byte every 50 ms: about 30 s in all.
  const std::string body = std::string(600, ' ') + runs_named("slow");
  const std::string bytes = answer_bytes(200, body);
  const std::size_t head = bytes.size() - body.size();
  fake.script(Script().send(bytes.substr(0, head)).drip(bytes.substr(head), 50ms));
  {
    vz::testing::RawConnection client("127.0.0.1", port_);
    client.send("GET /viruviproxy/designpool HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (int i = 0; i < 1000 && fake.request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fake.request_count(), 1u);
  }  // the client leaves
  EXPECT_TRUE(fake.wait_all_closed(10s));

  fake.script(Script::answer(200, runs_named("next")));
  const auto r = http_request(port_, "GET", "/viruviproxy/designpool");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(first_run_name(r), "next");
}

}  // namespace
}  // namespace vz::api
