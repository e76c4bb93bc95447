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
#include "api/settings.hpp"
#include "core/json_reader.hpp"
#include "http/app.hpp"
#include "http/server.hpp"
#include "integrations/viruvi_client.hpp"
#include "standin_server.hpp"
#include "support/http_test_client.hpp"
#include "support/schema_check.hpp"
#include "test_service.hpp"

namespace vz::api {
namespace {

using namespace std::chrono_literals;
using standin::Behaviour;
using vz::testing::http_request;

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

class ViruviProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name :
         {"VIRUVI_BASE_URL", "VIRUVI_TIMEOUT", "VIRUVI_MAX_RETRIES", "VIRUVI_API_KEY"}) {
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
    for (const char* name :
         {"VIRUVI_BASE_URL", "VIRUVI_TIMEOUT", "VIRUVI_MAX_RETRIES", "VIRUVI_API_KEY"}) {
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
  // next request builds a new one from the environment. Pauses between
  // attempts are recorded instead of waited for.
  void configure(const std::string& base_url, const char* max_retries = nullptr) {
    ::setenv("VIRUVI_BASE_URL", base_url.c_str(), 1);
    ::setenv("VIRUVI_TIMEOUT", "5", 1);
    if (max_retries)
      ::setenv("VIRUVI_MAX_RETRIES", max_retries, 1);
    else
      ::unsetenv("VIRUVI_MAX_RETRIES");
    ::unsetenv("VIRUVI_API_KEY");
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
      {"list other failure",
       "/viruviproxy/designpool",
       {answer(R"({"runs":[{"name":"x","runid":1e300}]})")},
       500,
       "Failed to retrieve design pools: *"},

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
  ::setenv("VIRUVI_MAX_RETRIES", "three", 1);
  const ServiceSettings settings = read_service_settings();
  ASSERT_EQ(settings.problems.size(), 1u);
  EXPECT_TRUE(
      settings.problems[0].starts_with("VIRUVI_MAX_RETRIES must be an integer, got 'three'"))
      << settings.problems[0];
  on_loop([&] { configure_viruvi_client(settings.viruvi); });
  const auto r = http_request(port_, "GET", "/viruviproxy/designpool/1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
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

}  // namespace
}  // namespace vz::api
