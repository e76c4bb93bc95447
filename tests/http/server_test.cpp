// The HTTP platform against the real server on a loopback port.
#include "http/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "core/paths.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"
#include "support/http_test_client.hpp"
#include "support/run_coroutine.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/log.hpp"

namespace vz::http {
namespace {

using vz::testing::http_request;
using vz::testing::RawConnection;
namespace fs = std::filesystem;

// `tags` is declared with field() and not required_field(), so a body without it is accepted and
// the record keeps its empty list; `name` and `price` must be present.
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

// One record serves both sources: item_id is filled from the path of /items/{item_id}, the others
// from the query string. The member initialisers are the defaults used when a query parameter is
// absent, and the OpenAPI schema shows them too.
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

// Text with a byte that starts no UTF-8 sequence and a NUL inside.
constexpr char kGarbled[] = "bad \xC3 byte\0 after";

// Counts the live TwoPiecesThenWait objects. The server's thread changes it while the test's
// thread reads it, hence the atomic.
std::atomic<int> g_open_streams{0};

// Sends two pieces, then waits (as an idle event stream does) until cancelled.
class TwoPiecesThenWait : public ResponseStream {
 public:
  TwoPiecesThenWait() { ++g_open_streams; }
  ~TwoPiecesThenWait() override { --g_open_streams; }
  boost::asio::awaitable<std::optional<std::string>> next() override {
    // The old value of sent_ picks the piece: 0 gives "data: a", 1 gives "data: b", and the third
    // call falls through to the wait.
    if (sent_ < 2) co_return std::string(sent_++ == 0 ? "data: a\n\n" : "data: b\n\n");
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
    // With use_awaitable a cancelled wait throws, which unwinds this coroutine; the end of stream
    // below is reached only if the full hour passes.
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return std::nullopt;
  }

 private:
  int sent_ = 0;
};

// The tests of this suite share one App and one Server, which runs on its own thread while the
// tests act as clients from the main thread. Limits and routes are therefore fixed in
// SetUpTestSuite, and a test must leave the server usable for the next.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static_dir_ = fs::temp_directory_path() / ("vz_static_" + std::to_string(::getpid()));
    fs::create_directories(static_dir_ / "site" / "assets");
    std::ofstream(static_dir_ / "site" / "index.html") << "<h1>front</h1>";
    std::ofstream(static_dir_ / "site" / "assets" / "app.js") << "let x = 1;";
    // This file lies beside the mounted "site" directory, so its text in an answer would show that
    // a path had climbed out of the mount.
    std::ofstream(static_dir_ / "secret.txt") << "do not serve";
    for (const char* name :
         {"assets/index-B3xk9aQz.js", "assets/app-settings.js", "index-4ed993c7.js"})
      std::ofstream(static_dir_ / "site" / name) << "export {};";
    {
      std::ofstream data(static_dir_ / "site" / "data.bin", std::ios::binary);
      data << data_bin_content();
    }

    app_ = new App(AppInfo{.title = "Test API", .description = "For tests", .version = "9.9"});
    app_->set_cors(CorsPolicy::from_setting("http://a.example , http://b.example"));
    app_->enable_docs(vz::framework_directory() / "docs-assets");
    // Paths added through the group get its prefix, so "/{item_id}" is served as /items/{item_id}
    // and the empty path as /items.
    auto items = app_->group("/items", {"Items"});
    // Handlers that answer at once (no coroutine) beside ones that wait.
    items.add(endpoint<ItemQuery, NoBody, ItemView>(
        {.method = "GET", .path = "/{item_id}", .name = "get_item"}, [](const ItemQuery& q) {
          return ItemView{q.item_id, q.limit, q.flag};
        }));
    items.add(endpoint<NoParams, Item, Item>(
        {.method = "POST", .path = "", .name = "create_item", .status_code = 201},
        [](Item item) { return item; }));
    items.add(endpoint<ItemPath, NoBody, NoContent>(
        {.method = "DELETE", .path = "/{item_id}", .name = "delete_item"},
        [](const ItemPath&) -> boost::asio::awaitable<NoContent> { co_return NoContent{}; }));
    app_->add(endpoint<NoParams, NoBody, std::vector<Item>>(
        {.method = "GET", .path = "/things", .name = "things"},
        []() -> boost::asio::awaitable<std::vector<Item>> { co_return std::vector<Item>{}; }));
    app_->add(endpoint<NoParams, NoBody, Item>({.method = "GET", .path = "/boom", .name = "boom"},
                                               []() -> boost::asio::awaitable<Item> {
                                                 // The co_return after the throw is never reached,
                                                 // but its presence makes the lambda a coroutine, so
                                                 // the exception is raised while the handler is
                                                 // awaited and not when it is called.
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
    app_->add(endpoint<FailPath, NoBody, Item>(
        {.method = "GET",
         .path = "/fail/{kind}",
         .name = "fail",
         .errors = {on_error(ErrorKind::Upstream, 0, "Tool: "),
                    on_error(ErrorKind::InvalidArgument, 404),
                    on_any_error(400, "Failed to fail: ")}},
        [](const FailPath& p) -> boost::asio::awaitable<Item> {
          // The value of {kind} picks the exception, so one route can exercise each of its rules.
          // NotFound also falls under the InvalidArgument rule, which is why both /fail/missing
          // and /fail/invalid answer 404.
          if (p.kind == "missing") throw NotFound("Item 'x' not found");
          if (p.kind == "invalid") throw InvalidArgument("bad item");
          if (p.kind == "upstream") throw UpstreamError("tool down");
          if (p.kind == "upstream503") throw UpstreamError("tool busy", 503);
          if (p.kind == "internal") throw InternalError("setting unusable");
          if (p.kind == "http") throw HTTPError(418, "teapot");
          // The length is passed because the text holds a NUL, at which a plain C string would
          // end; minus one drops the literal's own terminator.
          if (p.kind == "garbled")  // as an upstream answer may be
            throw UpstreamError(std::string(kGarbled, sizeof kGarbled - 1));
          throw std::runtime_error("oops");
          co_return Item{};
        }));
    app_->add(endpoint<FailPath, NoBody, Item>(
        {.method = "GET", .path = "/plain/{kind}", .name = "plain"}, [](const FailPath& p) -> Item {
          if (p.kind == "missing") throw NotFound("Item 'x' not found");
          throw InvalidArgument("bad item");
        }));
    app_->add(endpoint<NoParams, NoBody, Streamed>({.method = "GET",
                                                    .path = "/stream",
                                                    .name = "stream",
                                                    .response_content_type = "text/event-stream"},
                                                   []() -> boost::asio::awaitable<Streamed> {
                                                     co_return Streamed{
                                                         std::make_shared<TwoPiecesThenWait>()};
                                                   }));
    // Takes longer than the request time limit to answer.
    app_->add(endpoint<NoParams, NoBody, std::vector<Item>>(
        {.method = "GET", .path = "/slow", .name = "slow"},
        []() -> boost::asio::awaitable<std::vector<Item>> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                          std::chrono::milliseconds(2000));
          co_await timer.async_wait(boost::asio::use_awaitable);
          co_return std::vector<Item>{};
        }));
    app_->mount_static("/site", static_dir_ / "site", "site", true);

    // Created with new so that TearDownTestSuite decides when each goes; static objects would live
    // on until the program exits.
    io_ = new boost::asio::io_context();
    ServerOptions options;
    // Port 0 lets the system pick a free one, which is read back after start(), so test programs
    // running side by side do not collide.
    options.port = 0;
    options.access_log = false;
    // The tests' sizes and pauses depend on these four limits: a 4096-byte body or header must
    // exceed them, and a pause of 800 ms must stay under the request timeout. Change them
    // together.
    options.body_limit = 1024;
    options.header_limit = 2048;
    options.request_timeout = std::chrono::milliseconds(1500);
    options.idle_timeout = std::chrono::milliseconds(1000);
    server_ = new Server(*io_, *app_, options);
    server_->start();
    port_ = server_->port();
    thread_ = std::thread([] { io_->run(); });
  }

  static void TearDownTestSuite() {
    // Stopping the loop makes run() return; only after the join is it certain that nothing on that
    // thread still uses these objects. The server is deleted first, because it was built on the
    // context and the app.
    io_->stop();
    thread_.join();
    delete server_;
    delete io_;
    delete app_;
    fs::remove_all(static_dir_);
  }

  // More than two of the pieces a file is sent in, with no repeating period
  // that a misplaced piece could hide in.
  static std::string data_bin_content() {
    std::string content(300000, '\0');
    // Without the i / 251 term the pattern would repeat every 256 bytes. With it, byte 0 is 0 but
    // byte 256 is (1792 + 1) % 256 = 1, so a piece sent from the wrong place differs.
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return content;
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
  // Neither limit nor flag is given, so ItemQuery's initialisers come back: 10 and true.
  EXPECT_EQ(http_request(port_, "GET", "/items/7").body, R"({"id":7,"limit":10,"flag":true})");

  r = http_request(port_, "GET", "/items/abc?limit=x");
  EXPECT_EQ(r.status, 422);
  // Both bad values are reported in one answer, the path error ahead of the query error, rather
  // than stopping at the first.
  const auto detail = parse_json(r.body).at("detail").as_array();
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0].at("loc"), (boost::json::array{"path", "item_id"}));
  EXPECT_EQ(detail[1].at("loc"), (boost::json::array{"query", "limit"}));
  EXPECT_EQ(detail[0].at("type"), "int_parsing");
}

TEST_F(ServerTest, JsonBodiesAreValidatedBeforeTheHandler) {
  // A number sent as a string is converted, "2.5" to 2.5, while the reverse below, a name sent as
  // 5, is refused as string_type.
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
  // Allow names the methods registered for this path in the order the routes were added: get_item
  // before delete_item.
  EXPECT_EQ(r.header("allow"), "GET, DELETE");

  // The redirect drops the trailing slash and keeps the query string. Status 307 tells a client to
  // repeat the same method and body.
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
  // The last segment of the target is the `kind` that the handlers branch on. A rule's prefix,
  // such as "Tool: ", goes in front of the exception's text only where that rule applies.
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
  // `limit` exists in ItemQuery but is declared with field(), so it may be absent and is refused
  // as a path parameter, which must be required.
  EXPECT_THROW(
      (endpoint<ItemQuery, NoBody, Item>({.method = "GET", .path = "/items/{limit}"}, handler)),
      std::logic_error);
  EXPECT_THROW((endpoint<NoParams, NoBody, Streamed>(
                   {.method = "GET", .path = "/s"},
                   []() -> boost::asio::awaitable<Streamed> { co_return Streamed{}; })),
               std::logic_error);
}

// A handler that answers at once still has a large body read on the worker
// pool: its immediate form declines such a request, which the route's
// coroutine then serves, with the path parameters the first try was given.
TEST(ImmediateRoutes, ALargeBodyGoesToTheCoroutineWithItsPathParameters) {
  // No server is started: answer_now and handle are called directly, so the test sees which of the
  // two serves each request.
  App app(AppInfo{.title = "t", .description = "", .version = "1"});
  app.add(endpoint<ItemPath, Item, ItemView>(
      {.method = "PUT", .path = "/items/{item_id}", .name = "put_item"},
      [](const ItemPath& p, Item item) {
        return ItemView{p.item_id, static_cast<int>(item.tags.size()), true};
      }));
  // The second size is over the limit by construction: each tag after the first adds 9 bytes
  // (comma, quotes, six letters), so kOffLoopBodyBytes / 8 of them come to about nine eighths of
  // it.
  for (const std::size_t tags : {std::size_t{2}, kOffLoopBodyBytes / 8}) {
    std::string body = R"({"name":"bolt","price":1,"tags":[)";
    for (std::size_t i = 0; i < tags; ++i) body += i ? R"(,"abcdef")" : R"("abcdef")";
    body += "]}";
    Request request{.method = "PUT", .path = "/items/5", .body = body};
    auto match = app.router().match(request.method, request.path);
    // The match is not moved in here, because an empty result means that handle() still needs its
    // path parameters; it is moved only then.
    std::optional<Response> now = app.answer_now(request, match);
    EXPECT_EQ(now.has_value(), body.size() <= kOffLoopBodyBytes) << tags;
    const Response response =
        now ? std::move(*now) : vz::testing::run(app.handle(request, std::move(match)));
    EXPECT_EQ(response.status, 200) << response.body;
    // The handler put the number of tags in `limit`, so the answer shows that the whole body was
    // parsed, and id 5 that the path parameter arrived.
    EXPECT_EQ(response.body, R"({"id":5,"limit":)" + std::to_string(tags) + R"(,"flag":true})");
  }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConnection c("127.0.0.1", port_);
  // The three requests use the same connection, so a server that closed it after an answer would
  // fail the next round.
  for (int i = 0; i < 3; ++i) {
    c.send("GET /things HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 200);
  }
}

TEST_F(ServerTest, CorsForListedOriginsOnly) {
  auto r = http_request(port_, "GET", "/things", "", {{"Origin", "http://b.example"}});
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://b.example");
  EXPECT_EQ(r.header("access-control-allow-credentials"), "true");

  // The request of an unlisted origin is still answered; it just lacks the header, and a browser
  // then withholds the answer from the page. A missing header reads as an empty string here.
  r = http_request(port_, "GET", "/things", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin"), "");

  // A preflight request: the browser asks which method and headers it may use before sending the
  // real one. The requested header list comes back unchanged.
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
  // Relative links in index.html resolve against the directory only with the trailing slash, hence
  // the redirect.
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

  // The same step upwards is spelled plainly, with encoded dots in both letter cases, with an
  // encoded slash and with an encoded backslash.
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
    // The end of this inner block closes the connection, which is the event the second half of the
    // test waits on.
    RawConnection c("127.0.0.1", port_);
    c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string seen;
    // Pieces may arrive over several reads, so reading goes on until the second one is seen or 20
    // attempts are used up.
    for (int i = 0; i < 20 && seen.find("data: b") == std::string::npos; ++i)
      seen += c.read_some(500);
    EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(seen.find("data: a\n\n"), std::string::npos);
    EXPECT_NE(seen.find("data: b\n\n"), std::string::npos);
    // The client is still connected and the stream is in its hour-long wait, so exactly one object
    // is alive.
    EXPECT_EQ(g_open_streams.load(), 1);
  }
  // The client is gone: the waiting stream is cancelled and released.
  for (int i = 0; i < 100 && g_open_streams.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Up to 100 pauses of 20 ms, about two seconds, were allowed for the release, since it happens
  // on the server's thread.
  EXPECT_EQ(g_open_streams.load(), 0);
}

TEST_F(ServerTest, LimitsAnswerWithClearStatuses) {
  // A body over the limit, announced by its length.
  auto r = http_request(port_, "POST", "/items", std::string(4096, ' '));
  // The 4096 spaces are no valid JSON either; 413 in place of 422 shows that the size is judged
  // first.
  EXPECT_EQ(r.status, 413);
  // Headers over the limit.
  r = http_request(port_, "GET", "/things", "", {{"X-Big", std::string(4096, 'a')}});
  EXPECT_EQ(r.status, 431);
  // A request that never completes.
  RawConnection slow("127.0.0.1", port_);
  // The blank line that would end the headers is missing, so the server keeps waiting until the
  // 1500 ms request_timeout and answers 408.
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
    // The blank line at the end lets the server see the end of a head and answer, instead of
    // waiting for more bytes until the time limit.
    requests.push_back(junk + "\r\n\r\n");
  }
  for (const auto& bytes : requests) {
    RawConnection c("127.0.0.1", port_);
    try {
      c.send(bytes);
      // An empty read is accepted, but whatever is sent must be a 4xx: none of these inputs may be
      // answered as a success or with a 500.
      const std::string answer = c.read_some(500);
      if (!answer.empty()) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer.substr(0, 40);
      }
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
  // Index 1 is `limit`, the second field of ItemQuery; its default of 10 is taken from the record.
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
  // The size tells the real script from a short error or placeholder page.
  EXPECT_GT(r.body.size(), 100000u);
  EXPECT_EQ(http_request(port_, "GET", "/_docs/redoc/redoc.standalone.js").status, 200);
}

TEST_F(ServerTest, RequestTimeLimitCountsFromTheFirstByteOfEachRequest) {
  // A request that took longer to handle than the request limit leaves the
  // connection usable for the next one.
  RawConnection c("127.0.0.1", port_);
  // The handler takes 2000 ms, beyond the 1500 ms request_timeout. That limit covers receiving a
  // request, not handling it, so the answer is still 200.
  c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 200);
  c.send("GET /things HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 200);

  // A request that begins late on a kept-alive connection (within the idle
  // limit) gets the whole request limit from its first byte, even though it
  // ends after the idle limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The 500 ms of silence are under the idle limit of 1000 ms. The request then ends at 1300 ms,
  // past the idle limit, but only 800 ms after its first byte.
  c.send("GET /things HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  c.send("Host: x\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 200);
}

TEST_F(ServerTest, FramingThatCannotBeTrustedIsRefused) {
  // The refused cases leave it unclear where the body ends or which host is meant. The accepted
  // ones are their counterparts: HTTP/1.0 needs no Host, and the chunk size 19 is hexadecimal for
  // the 25 bytes of the JSON body.
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"last coding not chunked",
       "POST /items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"chunked then another coding",
       "POST /items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"codings over two fields, chunked first",
       "POST /items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "gzip\r\n\r\n",
       400},
      {"chunked with a length as well",
       "POST /items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "3\r\n\r\n0\r\n\r\n",
       400},
      {"transfer coding in HTTP/1.0",
       "POST /items HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /things HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /things HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET /things HTTP/1.0\r\n\r\n", 200},
      {"chunked body",
       "POST /items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "19\r\n{\"name\": \"n\", \"price\": 1}\r\n0\r\n\r\n",
       201},
      {"blank lines before the request line", "\r\n\r\nGET /things HTTP/1.1\r\nHost: x\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    RawConnection conn("127.0.0.1", port_);
    conn.send(c.bytes);
    const auto r = conn.read_response();
    EXPECT_EQ(r.status, c.status) << c.name;
    // A refused request never lets the bytes after it through as another one.
    if (c.status == 400) {
      EXPECT_TRUE(conn.closed_by_peer(3000)) << c.name;
    }
  }

  // A body followed by a stray line break, then the next request.
  RawConnection conn("127.0.0.1", port_);
  // The length 24 covers the JSON up to its closing brace, so the line break after it belongs to
  // no request and has to be skipped before GET. Both requests go out in one send, and the answers
  // come back in order.
  conn.send(
      "POST /items HTTP/1.1\r\nHost: x\r\nContent-Length: 24\r\n\r\n"
      "{\"name\":\"n\",\"price\":1.5}\r\nGET /things HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(conn.read_response().status, 201);
  EXPECT_EQ(conn.read_response().status, 200);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  RawConnection c("127.0.0.1", port_);
  const std::string body = R"({"name": "nut", "price": 0.5})";
  // The body is held back until the interim 100 arrives. A server that waited for the body first
  // would leave both sides waiting.
  c.send("POST /items HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 100);
  c.send(body);
  const auto r = c.read_response();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"name":"nut","price":0.5,"tags":[]})");
}

TEST_F(ServerTest, ErrorDetailsFromOutsideAreAlwaysValidJsonAndWhole) {
  const auto r = http_request(port_, "GET", "/fail/garbled");
  EXPECT_EQ(r.status, 502);
  // The stray byte becomes U+FFFD; the NUL and what follows it are kept.
  const std::string expected = std::string("Tool: bad \xEF\xBF\xBD byte") + '\0' + " after";
  EXPECT_EQ(std::string_view(parse_json(r.body).at("detail").as_string()), expected);
}

// A server of its own, for tests that need other options or process-wide
// conditions (the log, descriptor limits).
class OwnServer {
 public:
  OwnServer(const App& app, ServerOptions options) {
    options.port = 0;
    server_ = std::make_unique<Server>(io_, app, options);
    server_->start();
    port = server_->port();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Joining after the stop ends the thread before the members are destroyed; destroying a
  // std::thread that is still joinable would terminate the program.
  ~OwnServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port = 0;

 private:
  // Declared before the server, so it is destroyed after it: the server is built on this context.
  boost::asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// Collects the lines of one logger while it lives.
class LogLines {
 public:
  explicit LogLines(std::string logger) : logger_(std::move(logger)) {
    // The observer holds a pointer to this object and is called while the server's thread logs and
    // the test's thread reads, so the lines are guarded by a mutex.
    set_log_observer([this](std::string_view logger, LogLevel level, std::string_view message) {
      // The name must match exactly, so a collector for "vurozivoze.http" does not pick up the
      // lines of "vurozivoze.http.access".
      if (logger != logger_) return;
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(message)});
    });
  }
  // The observer is cleared here because it points at this object, whose members are about to go.
  ~LogLines() { set_log_observer({}); }
  std::vector<std::pair<LogLevel, std::string>> lines() const {
    // Copies under the lock, so the caller can walk through the lines while more are being logged.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::string logger_;
  mutable std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

TEST_F(ServerTest, AccessLogEscapesWhatIsNotUtf8) {
  // Made before the server, so it is destroyed after it, and the server's thread has been joined
  // by the time the observer is cleared.
  LogLines access("vurozivoze.http.access");
  ServerOptions options;
  options.access_log = true;
  OwnServer own(*app_, options);
  RawConnection c("127.0.0.1", own.port);
  c.send("GET /things?q=\xFF\xC3\xA9\"x\\ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 200);
  const auto lines = access.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The stray byte is escaped; é (well-formed) stays; quotes cannot end the field.
  EXPECT_NE(lines[0].second.find("\"GET /things?q=\\xff\xC3\xA9\\\"x\\\\ HTTP/1.1\" 200 OK"),
            std::string::npos)
      << lines[0].second;
}

TEST(ServerResources, OutOfDescriptorsTheAcceptLoopWaitsAndSaysSoOnce) {
  App app(AppInfo{.title = "t", .description = "", .version = "1"});
  app.add(endpoint<NoParams, NoBody, std::vector<Item>>(
      {.method = "GET", .path = "/things", .name = "things"},
      []() -> boost::asio::awaitable<std::vector<Item>> { co_return std::vector<Item>{}; }));
  LogLines log("vurozivoze.http");
  ServerOptions options;
  options.access_log = false;
  OwnServer own(app, options);

  // The client's socket exists before the descriptors run out; connecting
  // needs no new one, accepting it does.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // Counts the entries of /proc/self/fd, which include the descriptor the count itself has open.
  // The limit is set 16 above that, so the loop below reaches it after a few opens.
  const auto open_now =
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(open_now + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);

  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(own.port);
  // The kernel completes the handshake from the listening socket's queue, so connect succeeds
  // although the server cannot accept yet.
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::getrusage(RUSAGE_SELF, &after);

  // Descriptors and limit are restored before the ASSERT below, which may return from the test, so
  // a failure there does not starve what runs after it.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);

  // User and system time together, in seconds; the microsecond parts are divided by 1e6.
  // RUSAGE_SELF counts the whole process, so the server's thread is included.
  auto cpu_seconds = [](const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  // Waiting between attempts, not retrying flat out (a busy loop burns a
  // whole second of CPU here).
  EXPECT_LT(cpu_seconds(after) - cpu_seconds(before), 0.3);
  int warnings = 0;
  for (const auto& [level, message] : log.lines())
    if (level == LogLevel::WARNING &&
        message.find("Cannot accept connections") != std::string::npos)
      ++warnings;
  // The loop had a full second to fail more than once, so a count of one shows that repeats are
  // kept quiet.
  EXPECT_EQ(warnings, 1);

  // With descriptors back, the waiting connection is served.
  const std::string request = "GET /things HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // With MSG_NOSIGNAL a connection closed by the server gives an error here and not a SIGPIPE that
  // would end the test program.
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  // The request asked for Connection: close, so recv returning 0 marks the end of the answer.
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(client);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
}

TEST_F(ServerTest, StaticFilesCarryValidatorsAndAnswerConditionalRequests) {
  const auto first = http_request(port_, "GET", "/site/assets/app.js");
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.header("etag");
  const std::string last_modified = first.header("last-modified");
  EXPECT_TRUE(etag.starts_with('"') && etag.ends_with('"')) << etag;
  EXPECT_TRUE(last_modified.ends_with(" GMT")) << last_modified;
  EXPECT_EQ(first.header("x-content-type-options"), "nosniff");

  const struct {
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "\"other\", W/" + etag}}, 304},  // weak comparison, in a list
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", last_modified}}, 304},
      {{{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      // An entity tag decides over a date.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", last_modified}}, 200},
  };
  for (const auto& c : cases) {
    const auto r = http_request(port_, "GET", "/site/assets/app.js", "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers.begin()->second;
    // A 304 has no body, since the client already holds the content, but it repeats the ETag.
    EXPECT_EQ(r.body, c.status == 304 ? "" : "let x = 1;");
    EXPECT_EQ(r.header("etag"), etag);
  }

  // Only names with a content hash under assets/ may be kept for good.
  const struct {
    const char* path;
    const char* cache_control;
  } caching[] = {
      {"/site/assets/index-B3xk9aQz.js", "public, max-age=31536000, immutable"},
      {"/site/assets/app-settings.js", "no-cache"},
      {"/site/index-4ed993c7.js", "no-cache"},
      {"/site/assets/app.js", "no-cache"},
      {"/site/", "no-cache"},
  };
  // app-settings.js has a dash but no hash after it, and index-4ed993c7.js has a hash but lies
  // outside assets/; for both, no-cache makes the client check again before each use.
  for (const auto& c : caching) {
    const auto r = http_request(port_, "GET", c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("cache-control"), c.cache_control) << c.path;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.path;
  }
}

TEST_F(ServerTest, StaticFilesServeOneByteRange) {
  const std::string content = data_bin_content();
  const auto whole = http_request(port_, "GET", "/site/data.bin");
  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == content);
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  const std::string etag = whole.header("etag");

  // Both ends of a range count, so 131060-131091 is 32 bytes. "-5" means the last five: 300000 - 5
  // = 299995. An end past the file is cut to 299999, whereas a start at or past 300000 gives 416.
  const struct {
    std::string range;
    int status;
    std::size_t first, length;  // of the part sent
    std::string content_range;
  } cases[] = {
      {"bytes=0-9", 206, 0, 10, "bytes 0-9/300000"},
      {"bytes=131060-131091", 206, 131060, 32, "bytes 131060-131091/300000"},  // across pieces
      {"bytes=299990-", 206, 299990, 10, "bytes 299990-299999/300000"},
      {"bytes=-5", 206, 299995, 5, "bytes 299995-299999/300000"},
      {"bytes=299998-999999999999999999999", 206, 299998, 2, "bytes 299998-299999/300000"},
      {"bytes=300000-", 416, 0, 0, "bytes */300000"},
      {"bytes=-0", 416, 0, 0, "bytes */300000"},
      // Ignored: the whole file.
      {"bytes=5-2", 200, 0, 300000, ""},
      {"items=0-5", 200, 0, 300000, ""},
      {"bytes=0-1,4-5", 200, 0, 300000, ""},
  };
  for (const auto& c : cases) {
    const auto r = http_request(port_, "GET", "/site/data.bin", "", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    if (c.status != 416) {
      EXPECT_TRUE(r.body == content.substr(c.first, c.length)) << c.range;
    }
  }

  // If-Range: the range only for the version the client holds.
  auto r = http_request(port_, "GET", "/site/data.bin", "",
                        {{"Range", "bytes=0-3"}, {"If-Range", etag}});
  EXPECT_EQ(r.status, 206);
  r = http_request(port_, "GET", "/site/data.bin", "",
                   {{"Range", "bytes=0-3"}, {"If-Range", "\"an-older-version\""}});
  // The tag no longer matches, so the whole file is sent: joining a part of the new version to an
  // old one would corrupt the client's copy.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), content.size());

  // HEAD announces the length and sends no body: the next answer on the
  // connection starts right after the head.
  RawConnection c("127.0.0.1", port_);
  // Both requests are sent in one go, so a body wrongly sent after HEAD would appear between the
  // two heads.
  c.send(
      "HEAD /site/data.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /site/assets/app.js HTTP/1.1\r\nHost: "
      "x\r\n\r\n");
  std::string bytes;
  for (int i = 0; i < 50 && bytes.find("let x = 1;") == std::string::npos; ++i)
    bytes += c.read_some(200);
  EXPECT_NE(bytes.find("Content-Length: 300000\r\n"), std::string::npos);
  const std::size_t second = bytes.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << bytes.substr(0, 300);
  // The last blank line before the second status line must end exactly where that line begins; a
  // body byte in between would move `second` further away.
  EXPECT_EQ(bytes.rfind("\r\n\r\n", second), second - 4);
}

TEST_F(ServerTest, LargeStaticFileIsStreamedNotHeldInMemory) {
  constexpr std::size_t kSize = 64u << 20;
  const fs::path big = static_dir_ / "site" / "big.bin";
  std::ofstream(big).close();
  fs::resize_file(big, kSize);  // a sparse file: zeros, no disk
  // ru_maxrss is the highest use so far, not the current one, so only growth of the peak during
  // this download counts; Linux gives it in kilobytes, hence the factor 1024 below.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);

  RawConnection c("127.0.0.1", port_);
  c.send("GET /site/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string head;
  std::size_t body_bytes = 0;
  // The loop ends at the full size or after 20 empty reads in total, so a stalled server fails the
  // size check instead of hanging the test.
  for (int idle = 0; idle < 20 && (head.empty() || body_bytes < kSize);) {
    std::string got = c.read_some(500);
    if (got.empty()) {
      ++idle;
      continue;
    }
    if (head.empty()) {
      // The first read has to contain the whole head; what follows the four bytes of the blank
      // line already counts as body.
      const std::size_t end = got.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      head = got.substr(0, end);
      body_bytes += got.size() - end - 4;
    } else {
      // The bytes are counted and dropped, because client and server share one process and keeping
      // them would raise the very peak that is measured.
      body_bytes += got.size();
    }
  }
  ::getrusage(RUSAGE_SELF, &after);
  fs::remove(big);
  EXPECT_NE(head.find("Content-Length: 67108864"), std::string::npos) << head;
  EXPECT_EQ(body_bytes, kSize);
  // Read whole, the file alone would have taken 64 MB (twice that while copied).
  // AddressSanitizer holds freed memory back for a while to catch late uses,
  // so under it the peak says nothing about what the server keeps.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT((after.ru_maxrss - before.ru_maxrss) * 1024, 16 << 20);
#endif
}

}  // namespace
}  // namespace vz::http
