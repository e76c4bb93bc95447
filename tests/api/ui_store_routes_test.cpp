// The UI store routes through the real application and server.
#include <gtest/gtest.h>

#include <string>

#include "api/process_services.hpp"
#include "storage/factory.hpp"
#include "storage/memory_storage.hpp"
#include "support/http_test_client.hpp"
#include "support/schema_check.hpp"
#include "test_service.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/json_writer.hpp"

namespace vz::api {
namespace {

using vz::testing::http_request;
using vz::testing::TestResponse;
using Json = boost::json::value;

// The request body {"data": <text as a JSON string>}.
std::string body_of(const std::string& text) {
  std::string body;
  // The writer appends to body as it goes, so the text is complete only after end_object. Going
  // through it escapes quotes and line breaks in the text, which lets JSON text travel as a plain
  // string value.
  JsonWriter w(body);
  w.begin_object();
  w.key("data");
  w.string(text);
  w.end_object();
  return body;
}

// One service runs for the whole suite, so the store outlives each test. SetUp empties it through
// the API itself and stops a test whose store could not be cleared, since the exact key lists and
// totals below count on an empty start.
class UIStoreRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new vz::testing::TestService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(call("DELETE", "/ui-store/").status, 204); }

  static TestResponse call(const std::string& method, const std::string& target,
                           const std::string& body = {}) {
    return service_->call(method, target, body);
  }
  // The key goes into the path as given; any percent escapes must already be in it.
  static TestResponse put_text(const std::string& method, const std::string& key,
                               const std::string& text) {
    return call(method, "/ui-store/" + key, body_of(text));
  }
  // as_string throws when the detail is not a string, so this is only for answers whose detail is
  // plain text.
  static std::string detail(const TestResponse& r) {
    const Json body = parse_json(r.body);
    return std::string(body.at("detail").as_string());
  }
  // The array is compared as a whole by the tests, so they check the order of the keys as well as
  // which ones exist.
  static Json keys() { return parse_json(call("GET", "/ui-store/").body).at("keys"); }
  static Json stats() { return parse_json(call("GET", "/ui-store/stats/info").body); }

  static inline vz::testing::TestService* service_ = nullptr;
};

TEST_F(UIStoreRoutesTest, TextsComeBackByteForByteInTheirKeysOrder) {
  // Parsing and writing this text again would show: it has outer spaces, a trailing zero in 1.50,
  // z before a, and NaN and -Infinity, which strict JSON does not have.
  const std::string layout = " {\"z\": [1.50, NaN, -Infinity],\n\t\"a\": \"\xc3\xa9\"} ";
  auto r = put_text("POST", "layout", layout);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(parse_json(r.body).at("data").as_string(), layout);
  EXPECT_EQ(parse_json(r.body).at("key").as_string(), "layout");
  // All three go under one key, each replacing the one before, so "scalar" adds a single entry
  // placed after "layout".
  for (const char* text : {"42", "\"plain\"", "null"})
    EXPECT_EQ(put_text("POST", "scalar", text).status, 201) << text;

  r = call("GET", "/ui-store/layout");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse_json(r.body).at("data").as_string(), layout);

  // Storing again replaces the text; the key keeps its place.
  EXPECT_EQ(put_text("POST", "layout", "[1]").status, 201);
  // PUT on an existing key answers 200, while POST answers 201 even when it replaces a text.
  EXPECT_EQ(put_text("PUT", "scalar", "{}").status, 200);
  EXPECT_EQ(keys(), parse_json(R"(["layout","scalar"])"));
  // "[1]" gives 3 and "{}" gives 2, in total 5; the keys are not part of this figure.
  EXPECT_EQ(stats(), parse_json(R"({"total_entries":2,"total_size_bytes":5})"));
  // Statistics count characters, not bytes.
  EXPECT_EQ(put_text("POST", "accent", "\"\xc3\xa9\"").status, 201);
  // The new text is a quote, one accented letter and a quote: 3 characters in 4 bytes. 5 + 3 = 8,
  // where counting bytes would give 9.
  EXPECT_EQ(stats().at("total_size_bytes"), 8);

  EXPECT_EQ(call("DELETE", "/ui-store/scalar").status, 204);
  EXPECT_EQ(keys(), parse_json(R"(["layout","accent"])"));
  EXPECT_EQ(call("DELETE", "/ui-store/").status, 204);
  EXPECT_EQ(stats(), parse_json(R"({"total_entries":0,"total_size_bytes":0})"));
}

TEST_F(UIStoreRoutesTest, RefusalsSayWhyAndChangeNothing) {
  // This entry is the witness: the refused PUT in the table aims at it, and the checks at the end
  // expect its old text.
  ASSERT_EQ(put_text("POST", "kept", "[\"old\"]").status, 201);
  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;  // prefix of the detail; empty: not checked
  };
  const Case cases[] = {
      {"POST", "/ui-store/empty", body_of(""), 400,
       "Invalid JSON string: Expecting value: line 1 column 1 (char 0)"},
      {"POST", "/ui-store/bad", body_of("{\"a\":\n  tru}"), 400,
       "Invalid JSON string: Expecting value: line 2 column 3 (char 8)"},
      {"PUT", "/ui-store/kept", body_of("[1,"), 400, "Invalid JSON string: "},
      // A missing key is reported before the text is looked at.
      {"PUT", "/ui-store/missing", body_of("not json"), 404,
       "UI data with key 'missing' not found"},
      {"GET", "/ui-store/stats", "", 404, "UI data with key 'stats' not found"},
      {"DELETE", "/ui-store/missing", "", 404, "UI data with key 'missing' not found"},
      {"POST", "/ui-store/nodata", "{}", 422, ""},
      {"POST", "/ui-store/number", "{\"data\": 5}", 422, ""},
      {"POST", "/ui-store/utf8", "{\"data\": \"\xff\"}", 422, ""},
      {"POST", "/ui-store/huge", body_of("\"" + std::string(2 << 20, 'x') + "\""), 413,
       "UI data is too large: "},
      {"POST", "/ui-store/deep", body_of(std::string(100'000, '[')), 400,
       "Invalid JSON string: Nesting too deep: line 1 column 513 (char 512)"},
      {"POST", "/ui-store/" + std::string(10'000, 'k'), body_of("1"), 400, "UI key is too long: "},
      // Keys that are not UTF-8 text could only be listed as replacement
      // characters, names nobody can read back.
      {"POST", "/ui-store/%FF", body_of("1"), 400, "UI key is not valid UTF-8 text"},
      {"POST", "/ui-store/caf%C3", body_of("1"), 400, "UI key is not valid UTF-8 text"},
      {"POST", "/ui-store/%ED%A0%80", body_of("1"), 400, "UI key is not valid UTF-8 text"},
      {"PUT", "/ui-store/%C3%28", body_of("1"), 400, "UI key is not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, c.target, c.body);
    // The target is shortened because one case has a key of 10,000 characters.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target.substr(0, 40) << ": " << r.body;
    if (!c.detail.empty()) {
      EXPECT_TRUE(detail(r).starts_with(c.detail)) << detail(r);
    }
  }
  // An encoded slash makes two segments: no key route matches.
  EXPECT_GE(call("POST", "/ui-store/a%2Fb", body_of("1")).status, 400);

  EXPECT_EQ(keys(), parse_json(R"(["kept"])"));
  EXPECT_EQ(parse_json(call("GET", "/ui-store/kept").body).at("data"), "[\"old\"]");
}

TEST_F(UIStoreRoutesTest, AFullStoreRefusesWith507AndKeepsWhatItHeld) {
  // A store bounded to 40 bytes of keys and texts, in place of the
  // configured one for this test.
  const auto configured = get_ui_store_storage();
  set_ui_store_storage(std::make_shared<InMemoryUIStoreStorage>(40));
  // A run of one digit is a valid JSON number, so the length of each text is easy to choose; the
  // key adds one more byte.
  ASSERT_EQ(put_text("POST", "a", std::string(20, '1')).status, 201);  // 21 bytes
  ASSERT_EQ(put_text("POST", "b", std::string(10, '2')).status, 201);  // 32 bytes
  const Json before = stats();

  // Both writes pass the bound of 40. A new "c" would need 32 + 1 + 19 = 52. Replacing the text of
  // "b" would need 32 - 10 + 19 = 41, one byte too many even with the old text taken off.
  for (const auto& [method, key] : {std::pair{"POST", "c"}, std::pair{"PUT", "b"}}) {
    const auto r = put_text(method, key, std::string(19, '3'));
    EXPECT_EQ(r.status, 507) << method << " " << r.body;
    EXPECT_TRUE(detail(r).starts_with("The UI store is full: ")) << detail(r);
    EXPECT_NE(detail(r).find("40 bytes"), std::string::npos) << detail(r);
  }
  EXPECT_EQ(stats(), before);
  EXPECT_EQ(keys(), parse_json(R"(["a","b"])"));
  // The refused PUT must leave the old text readable, not just the totals unchanged.
  EXPECT_EQ(parse_json(call("GET", "/ui-store/b").body).at("data").as_string(),
            std::string(10, '2'));

  // A replaced text counts no more, and deleting makes room.
  EXPECT_EQ(put_text("PUT", "a", std::string(25, '4')).status, 200);
  // The replacement brought the store to 32 - 20 + 25 = 37 bytes. Without "b" it is 26, and "c"
  // with its 12 digits then makes 39, which fits; with "b" still there it would be 50.
  EXPECT_EQ(call("DELETE", "/ui-store/b").status, 204);
  EXPECT_EQ(put_text("POST", "c", std::string(12, '5')).status, 201);
  set_ui_store_storage(configured);
}

TEST_F(UIStoreRoutesTest, DocumentedWithExamplesAndAnsweredAsDocumented) {
  // The key route needs a stored entry, or its GET below would answer 404 instead of the
  // documented body.
  ASSERT_EQ(put_text("POST", "user-preferences", "{}").status, 201);
  // doc and post are references into this value, so it has to stay alive for the whole test.
  const Json parsed = parse_json(call("GET", "/openapi.json").body);
  const auto& doc = parsed.as_object();
  const auto& post = doc.at("paths").at("/ui-store/{key}").at("post");
  EXPECT_EQ(post.at("requestBody").at("content").at("application/json").at("example"),
            parse_json(R"({"data":"{\"theme\": \"dark\", \"layout\": \"grid\"}"})"));
  // Each pair holds the path as the document spells it, with its placeholder, and a real address
  // to request.
  for (const auto& [path, target] : {std::pair{"/ui-store/{key}", "/ui-store/user-preferences"},
                                     std::pair{"/ui-store/", "/ui-store/"},
                                     std::pair{"/ui-store/stats/info", "/ui-store/stats/info"}}) {
    const auto& schema = vz::testing::documented_response_schema(doc, path, "get");
    EXPECT_EQ(vz::testing::schema_mismatches(parse_json(call("GET", target).body), schema, doc),
              std::vector<std::string>{})
        << path;
  }
}

}  // namespace
}  // namespace vz::api
