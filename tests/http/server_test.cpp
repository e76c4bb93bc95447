// The HTTP platform against the real server on a loopback port.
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
#include "http/server.hpp"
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
    items.add({.method = "GET",
               .path = "/{item_id}",
               .name = "get_item",
               .params = {path_param<int>("item_id"), query_param<int>("limit", 10),
                          query_param<bool>("flag", true)},
               .handler = [](Request& r) -> boost::asio::awaitable<Response> {
                 co_return Response::json("{\"id\":" + std::to_string(r.param<int>("item_id")) +
                                          ",\"limit\":" + std::to_string(r.param<int>("limit")) +
                                          ",\"flag\":" + (r.param<bool>("flag") ? "true" : "false") +
                                          "}");
               }});
    items.add({.method = "POST",
               .path = "",
               .name = "create_item",
               .body = json_body<Item>(),
               .response = response_model<Item>(),
               .status_code = 201,
               .handler = [](Request& r) -> boost::asio::awaitable<Response> {
                 co_return Response::record(r.body_as<Item>(), 201);
               }});
    items.add({.method = "DELETE",
               .path = "/{item_id}",
               .name = "delete_item",
               .status_code = 204,
               .handler = [](Request&) -> boost::asio::awaitable<Response> {
                 co_return Response::empty(204);
               }});
    app_->add({.method = "GET", .path = "/things", .name = "things",
               .handler = [](Request&) -> boost::asio::awaitable<Response> {
                 co_return Response::json("[]");
               }});
    app_->add({.method = "GET", .path = "/boom", .name = "boom",
               .handler = [](Request&) -> boost::asio::awaitable<Response> {
                 throw std::runtime_error("unexpected");
                 co_return Response::json("{}");
               }});
    app_->add({.method = "GET", .path = "/teapot", .name = "teapot",
               .handler = [](Request&) -> boost::asio::awaitable<Response> {
                 throw HTTPError(409, "Workflow 'w1' is busy");
                 co_return Response::json("{}");
               }});
    app_->add({.method = "GET", .path = "/stream", .name = "stream",
               .handler = [](Request&) -> boost::asio::awaitable<Response> {
                 co_return Response::streaming(std::make_shared<TwoPiecesThenWait>(),
                                               "text/event-stream");
               }});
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

  r = http_request(port_, "OPTIONS", "/items",  "",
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

  for (const char* escape : {"/site/../secret.txt", "/site/%2e%2e/secret.txt", "/site/..%2fsecret.txt",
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
