// The HTTP platform against the real server on a loopback port.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/json_reader.hpp"
#include "core/paths.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"
#include "support/http_test_client.hpp"

namespace vz::http {
namespace {

using vz::testing::http_request;
using vz::testing::RawConnection;
namespace fs = std::filesystem;

struct Item {
  std::string name;
  double price = 0;
  std::vector<std::string> tags;
  static constexpr std::string_view record_name = "Item";
  static auto record_fields() {
    return std::tuple{required_field(&Item::name, "name"), required_field(&Item::price, "price"),
                      field(&Item::tags, "tags")};
  }
};

struct ItemPath {
  int item_id = 0;
  static constexpr std::string_view record_name = "ItemPath";
  static auto record_fields() { return std::tuple{required_field(&ItemPath::item_id, "item_id")}; }
};

struct ItemQuery {
  int item_id = 0;
  int limit = 10;
  bool flag = true;
  static constexpr std::string_view record_name = "ItemQuery";
  static auto record_fields() {
    return std::tuple{required_field(&ItemQuery::item_id, "item_id"),
                      field(&ItemQuery::limit, "limit"), field(&ItemQuery::flag, "flag")};
  }
};

struct ItemView {
  int id = 0;
  int limit = 0;
  bool flag = false;
  static constexpr std::string_view record_name = "ItemView";
  static auto record_fields() {
    return std::tuple{required_field(&ItemView::id, "id"),
                      required_field(&ItemView::limit, "limit"),
                      required_field(&ItemView::flag, "flag")};
  }
};

struct FailPath {
  std::string kind;
  static constexpr std::string_view record_name = "FailPath";
  static auto record_fields() { return std::tuple{required_field(&FailPath::kind, "kind")}; }
};

std::atomic<int> g_open_streams{0};

// Sends two pieces, then waits (as an idle event stream does) until cancelled.
class TwoPiecesThenWait : public ResponseStream {
 public:
  TwoPiecesThenWait() { ++g_open_streams; }
  ~TwoPiecesThenWait() override { --g_open_streams; }
  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (sent_ < 2) co_return std::string(sent_++ == 0 ? "data: a\n\n" : "data: b\n\n");
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return std::nullopt;
  }

 private:
  int sent_ = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static_dir_ = fs::temp_directory_path() / ("vz_static_" + std::to_string(::getpid()));
    fs::create_directories(static_dir_ / "site" / "assets");
    std::ofstream(static_dir_ / "site" / "index.html") << "<h1>front</h1>";
    std::ofstream(static_dir_ / "site" / "assets" / "app.js") << "let x = 1;";
    std::ofstream(static_dir_ / "secret.txt") << "do not serve";

    app_ = new App(AppInfo{.title = "Test API", .description = "For tests", .version = "9.9"});
    app_->set_cors(CorsPolicy::from_setting("http://a.example , http://b.example"));
    app_->enable_docs(vz::framework_directory() / "docs-assets");
    auto items = app_->group("/items", {"Items"});
    items.add(endpoint<ItemQuery, NoBody, ItemView>(
        {.method = "GET", .path = "/{item_id}", .name = "get_item"},
        [](const ItemQuery& q) -> boost::asio::awaitable<ItemView> {
          co_return ItemView{q.item_id, q.limit, q.flag};
        }));
    items.add(endpoint<NoParams, Item, Item>(
        {.method = "POST", .path = "", .name = "create_item", .status_code = 201},
        [](Item item) -> boost::asio::awaitable<Item> { co_return item; }));
    items.add(endpoint<ItemPath, NoBody, NoContent>(
        {.method = "DELETE", .path = "/{item_id}", .name = "delete_item"},
        [](const ItemPath&) -> boost::asio::awaitable<NoContent> { co_return NoContent{}; }));
    app_->add(endpoint<NoParams, NoBody, std::vector<Item>>(
        {.method = "GET", .path = "/things", .name = "things"},
        []() -> boost::asio::awaitable<std::vector<Item>> { co_return std::vector<Item>{}; }));
    app_->add(endpoint<NoParams, NoBody, Item>({.method = "GET", .path = "/boom", .name = "boom"},
                                               []() -> boost::asio::awaitable<Item> {
                                                 throw std::runtime_error("unexpected");
                                                 co_return Item{};
                                               }));
    app_->add(
        endpoint<NoParams, NoBody, Item>({.method = "GET", .path = "/teapot", .name = "teapot"},
                                         []() -> boost::asio::awaitable<Item> {
                                           throw HTTPError(409, "Workflow 'w1' is busy");
                                           co_return Item{};
                                         }));
    // Failures of each kind, answered by the route's own rules, the
    // application's mapping, or the generic 500.
    app_->add(
        endpoint<FailPath, NoBody, Item>({.method = "GET",
                                          .path = "/fail/{kind}",
                                          .name = "fail",
                                          .errors = {on_error(ErrorKind::Upstream, 0, "Tool: "),
                                                     on_error(ErrorKind::InvalidArgument, 404),
                                                     on_any_error(400, "Failed to fail: ")}},
                                         [](const FailPath& p) -> boost::asio::awaitable<Item> {
                                           if (p.kind == "missing")
                                             throw NotFound("Item 'x' not found");
                                           if (p.kind == "invalid")
                                             throw InvalidArgument("bad item");
                                           if (p.kind == "upstream")
                                             throw UpstreamError("tool down");
                                           if (p.kind == "upstream503")
                                             throw UpstreamError("tool busy", 503);
                                           if (p.kind == "internal")
                                             throw InternalError("setting unusable");
                                           if (p.kind == "http") throw HTTPError(418, "teapot");
                                           throw std::runtime_error("oops");
                                           co_return Item{};
                                         }));
    app_->add(endpoint<FailPath, NoBody, Item>(
        {.method = "GET", .path = "/plain/{kind}", .name = "plain"},
        [](const FailPath& p) -> boost::asio::awaitable<Item> {
          if (p.kind == "missing") throw NotFound("Item 'x' not found");
          throw InvalidArgument("bad item");
          co_return Item{};
        }));
    app_->add(endpoint<NoParams, NoBody, Streamed>({.method = "GET",
                                                    .path = "/stream",
                                                    .name = "stream",
                                                    .response_content_type = "text/event-stream"},
                                                   []() -> boost::asio::awaitable<Streamed> {
                                                     co_return Streamed{
                                                         std::make_shared<TwoPiecesThenWait>()};
                                                   }));
    app_->mount_static("/site", static_dir_ / "site", "site", true);

    io_ = new boost::asio::io_context();
    ServerOptions options;
    options.port = 0;
    options.access_log = false;
    options.body_limit = 1024;
    options.header_limit = 2048;
    options.request_timeout = std::chrono::seconds(1);
    options.idle_timeout = std::chrono::seconds(1);
    server_ = new Server(*io_, *app_, options);
    server_->start();
    port_ = server_->port();
    thread_ = std::thread([] { io_->run(); });
  }

  static void TearDownTestSuite() {
    io_->stop();
    thread_.join();
    delete server_;
    delete io_;
    delete app_;
    fs::remove_all(static_dir_);
  }

  static inline App* app_ = nullptr;
  static inline boost::asio::io_context* io_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline std::thread thread_;
  static inline unsigned short port_ = 0;
  static inline fs::path static_dir_;
};

TEST_F(ServerTest, TypedPathAndQueryParameters) {
  auto r = http_request(port_, "GET", "/items/7?limit=3&flag=false");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":7,"limit":3,"flag":false})");
  EXPECT_EQ(http_request(port_, "GET", "/items/7").body, R"({"id":7,"limit":10,"flag":true})");

  r = http_request(port_, "GET", "/items/abc?limit=x");
  EXPECT_EQ(r.status, 422);
  const auto detail = parse_json(r.body).at("detail").as_array();
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0].at("loc"), (boost::json::array{"path", "item_id"}));
  EXPECT_EQ(detail[1].at("loc"), (boost::json::array{"query", "limit"}));
  EXPECT_EQ(detail[0].at("type"), "int_parsing");
}

TEST_F(ServerTest, JsonBodiesAreValidatedBeforeTheHandler) {
  auto ok = http_request(port_, "POST", "/items", R"({"name": "bolt", "price": "2.5"})");
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, R"({"name":"bolt","price":2.5,"tags":[]})");

  const struct {
    const char* body;
    const char* first_loc;
    const char* type;
  } bad[] = {
      {R"({"name": "bolt"})", R"(["body","price"])", "missing"},
      {R"({"name": 5, "price": 1})", R"(["body","name"])", "string_type"},
      {R"([1, 2])", R"(["body"])", "model_attributes_type"},
      {R"({"name": "bolt", )", R"(["body"])", "json_invalid"},
      {"", R"(["body"])", "missing"},
  };
  for (const auto& c : bad) {
    auto r = http_request(port_, "POST", "/items", c.body);
    EXPECT_EQ(r.status, 422) << c.body;
    const auto first = parse_json(r.body).at("detail").as_array().at(0);
    EXPECT_EQ(to_json_text(first.at("loc")), c.first_loc) << c.body;
    EXPECT_EQ(first.at("type"), c.type) << c.body;
  }
}

TEST_F(ServerTest, StatusCodesMethodsAndRedirects) {
  auto r = http_request(port_, "DELETE", "/items/3");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");

  r = http_request(port_, "PUT", "/items/3");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
  EXPECT_EQ(r.header("allow"), "GET, DELETE");

  r = http_request(port_, "GET", "/things/?x=1");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/things?x=1");
  r = http_request(port_, "GET", "/items/3/");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/items/3");

  r = http_request(port_, "GET", "/nothing/here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");

  r = http_request(port_, "GET", "/teapot");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"detail":"Workflow 'w1' is busy"})");

  // An unexpected failure is a 500, and the server keeps serving.
  r = http_request(port_, "GET", "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
  EXPECT_EQ(http_request(port_, "GET", "/things").status, 200);
}

TEST_F(ServerTest, FailuresAreAnsweredByTheRouteRulesThenTheErrorFamily) {
  const struct {
    const char* target;
    int status;
    const char* detail;
  } cases[] = {
      // The route's rules, in order: upstream keeps its own status or 502,
      // invalid arguments (not-found included) are 404, anything else 400.
      {"/fail/upstream", 502, "Tool: tool down"},
      {"/fail/upstream503", 503, "Tool: tool busy"},
      {"/fail/missing", 404, "Item 'x' not found"},
      {"/fail/invalid", 404, "bad item"},
      {"/fail/other", 400, "Failed to fail: oops"},
      // Never re-worded by a rule: an explicit status, the service's own fault.
      {"/fail/http", 418, "teapot"},
      {"/fail/internal", 500, "Internal Server Error"},
      // Without rules: not-found is 404, anything else unmapped is 500.
      {"/plain/missing", 404, "Item 'x' not found"},
      {"/plain/invalid", 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    const auto r = http_request(port_, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(parse_json(r.body).at("detail"), c.detail) << c.target;
  }
}

TEST(EndpointDeclaration, PathNamesMustBeRequiredFieldsOfTheParameterRecord) {
  auto handler = [](const ItemQuery&) -> boost::asio::awaitable<Item> { co_return Item{}; };
  try {
    endpoint<ItemQuery, NoBody, Item>({.method = "GET", .path = "/items/{item}"}, handler);
    FAIL() << "a misspelt path parameter was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "Route GET /items/{item}: path parameter 'item' is not a field of ItemQuery");
  }
  EXPECT_THROW(
      (endpoint<ItemQuery, NoBody, Item>({.method = "GET", .path = "/items/{limit}"}, handler)),
      std::logic_error);
  EXPECT_THROW((endpoint<NoParams, NoBody, Streamed>(
                   {.method = "GET", .path = "/s"},
                   []() -> boost::asio::awaitable<Streamed> { co_return Streamed{}; })),
               std::logic_error);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConnection c("127.0.0.1", port_);
  for (int i = 0; i < 3; ++i) {
    c.send("GET /things HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 200);
  }
}

TEST_F(ServerTest, CorsForListedOriginsOnly) {
  auto r = http_request(port_, "GET", "/things", "", {{"Origin", "http://b.example"}});
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://b.example");
  EXPECT_EQ(r.header("access-control-allow-credentials"), "true");

  r = http_request(port_, "GET", "/things", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin"), "");

  r = http_request(port_, "OPTIONS", "/items", "",
                   {{"Origin", "http://a.example"},
                    {"Access-Control-Request-Method", "POST"},
                    {"Access-Control-Request-Headers", "content-type, x-token"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://a.example");
  EXPECT_EQ(r.header("access-control-allow-headers"), "content-type, x-token");
  EXPECT_NE(r.header("access-control-allow-methods").find("POST"), std::string::npos);

  r = http_request(port_, "OPTIONS", "/items", "",
                   {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(r.status, 400);
}

TEST_F(ServerTest, CorsPolicySettingParsing) {
  EXPECT_TRUE(CorsPolicy::from_setting("*").allows("http://anything"));
  const auto two = CorsPolicy::from_setting(" http://a.example ,http://b.example");
  EXPECT_EQ(two.origins(), (std::vector<std::string>{"http://a.example", "http://b.example"}));
  const auto empty = CorsPolicy::from_setting("");
  EXPECT_EQ(empty.origins(), (std::vector<std::string>{""}));
  EXPECT_FALSE(empty.allows(""));
}

TEST_F(ServerTest, StaticMountInHtmlModeNeverLeavesItsDirectory) {
  auto r = http_request(port_, "GET", "/site");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/site/");
  r = http_request(port_, "GET", "/site/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<h1>front</h1>");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  r = http_request(port_, "GET", "/site/assets/app.js");
  EXPECT_EQ(r.body, "let x = 1;");
  EXPECT_EQ(http_request(port_, "GET", "/site/assets/").status, 404);
  EXPECT_EQ(http_request(port_, "GET", "/site/missing.css").status, 404);

  for (const char* escape :
       {"/site/../secret.txt", "/site/%2e%2e/secret.txt", "/site/..%2fsecret.txt",
        "/site/assets/%2E%2E/%2E%2E/secret.txt", "/site/..%5csecret.txt"}) {
    r = http_request(port_, "GET", escape);
    EXPECT_EQ(r.status, 404) << escape;
    EXPECT_EQ(r.body.find("do not serve"), std::string::npos) << escape;
  }
}

TEST_F(ServerTest, StreamingSendsPiecesAndEndsWhenTheClientLeaves) {
  {
    RawConnection c("127.0.0.1", port_);
    c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string seen;
    for (int i = 0; i < 20 && seen.find("data: b") == std::string::npos; ++i)
      seen += c.read_some(500);
    EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(seen.find("data: a\n\n"), std::string::npos);
    EXPECT_NE(seen.find("data: b\n\n"), std::string::npos);
    EXPECT_EQ(g_open_streams.load(), 1);
  }
  // The client is gone: the waiting stream is cancelled and released.
  for (int i = 0; i < 100 && g_open_streams.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_open_streams.load(), 0);
}

TEST_F(ServerTest, LimitsAnswerWithClearStatuses) {
  // A body over the limit, announced by its length.
  auto r = http_request(port_, "POST", "/items", std::string(4096, ' '));
  EXPECT_EQ(r.status, 413);
  // Headers over the limit.
  r = http_request(port_, "GET", "/things", "", {{"X-Big", std::string(4096, 'a')}});
  EXPECT_EQ(r.status, 431);
  // A request that never completes.
  RawConnection slow("127.0.0.1", port_);
  slow.send("GET /things HTTP/1.1\r\nHost: x\r\n");
  auto timed_out = slow.read_response();
  EXPECT_EQ(timed_out.status, 408);
  // Garbage.
  RawConnection junk("127.0.0.1", port_);
  junk.send("\x01\x02 nonsense\r\n\r\n");
  EXPECT_EQ(junk.read_response().status, 400);
  EXPECT_EQ(http_request(port_, "GET", "/things").status, 200);
}

TEST_F(ServerTest, MalformedAndRandomRequestsNeverStopTheServer) {
  std::vector<std::string> requests = {
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /items HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      "POST /items HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nabcde",
      "GET /items/1?limit=%%% HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("\0\x01\xff GET\r\n\r\n", 12),
  };
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    std::string junk(1 + rng() % 300, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    requests.push_back(junk + "\r\n\r\n");
  }
  for (const auto& bytes : requests) {
    RawConnection c("127.0.0.1", port_);
    try {
      c.send(bytes);
      const std::string answer = c.read_some(500);
      if (!answer.empty()) EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer.substr(0, 40);
    } catch (const std::exception&) {
      // The server may close first; what matters is that it keeps serving.
    }
  }
  EXPECT_EQ(http_request(port_, "GET", "/things").status, 200);
}

TEST_F(ServerTest, OpenApiDescribesRoutesAndDocsPagesAreServed) {
  auto r = http_request(port_, "GET", "/openapi.json");
  ASSERT_EQ(r.status, 200);
  const auto doc = parse_json(r.body);
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  EXPECT_EQ(doc.at("info").at("title"), "Test API");
  const auto& get_item = doc.at("paths").at("/items/{item_id}").at("get");
  EXPECT_EQ(get_item.at("tags"), (boost::json::array{"Items"}));
  EXPECT_EQ(get_item.at("parameters").at(1).at("schema"),
            (boost::json::object{{"default", 10}, {"title", "Limit"}, {"type", "integer"}}));
  const auto& post = doc.at("paths").at("/items").at("post");
  EXPECT_EQ(post.at("requestBody").at("content").at("application/json").at("schema").at("$ref"),
            "#/components/schemas/Item");
  EXPECT_TRUE(post.at("responses").as_object().contains("201"));
  EXPECT_TRUE(doc.at("components").at("schemas").as_object().contains("HTTPValidationError"));
  EXPECT_FALSE(doc.at("paths").as_object().contains("/docs"));

  for (const char* page : {"/docs", "/redoc"}) {
    r = http_request(port_, "GET", page);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("/openapi.json"), std::string::npos);
  }
  r = http_request(port_, "GET", "/_docs/swagger-ui/swagger-ui-bundle.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(r.body.size(), 100000u);
  EXPECT_EQ(http_request(port_, "GET", "/_docs/redoc/redoc.standalone.js").status, 200);
}

}  // namespace
}  // namespace vz::http
