// The streamed upload of the file input node type through the real server:
// the body lands whole or not at all, bounded by the node's own size limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_test_client.hpp"
#include "test_service.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz::api {
namespace {

namespace fs = std::filesystem;
using vz::testing::RawConnection;
using vz::testing::TestResponse;
using Json = boost::json::value;

// Uploads go over raw connections to one service that the whole suite shares, so that each test
// decides how the body is framed, split or cut off. The suite set-up points the service at a data
// directory of its own and creates one workflow; upload_target then adds a fresh node with the
// size limit a request needs. Tests judge an upload both by the answer and by what is on disk, and
// SetUp empties the upload directory so that listings start from nothing.
class FileUploadStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    root_ = new fs::path(fs::temp_directory_path() /
                         ("vz_stream_upload_" + std::to_string(::getpid())));
    fs::create_directories(*root_ / "data");
    ::setenv("VUROZIVOZE_DATA_DIR", (*root_ / "data").c_str(), 1);
    // Created after the directory and the variable, so that both are in place when the service
    // starts.
    service_ = new vz::testing::TestService();
    const auto r = service_->call("POST", "/workflows/", R"({"name":"uploads"})");
    workflow_ = new std::string(parse_json(r.body).at("workflow_id").as_string());
  }
  static void TearDownTestSuite() {
    // The service goes before its directory is removed, and root_ is freed only after remove_all
    // has used it.
    delete service_;
    ::unsetenv("VUROZIVOZE_DATA_DIR");
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
    delete workflow_;
  }
  void SetUp() override {
    std::error_code ec;
    // The error_code overload doesn't throw. The directory itself goes too, so the first upload of
    // a test also shows that the service creates it when needed.
    fs::remove_all(uploads(), ec);
  }

  static fs::path uploads() { return *root_ / "data" / "uploads"; }
  // Lists whatever lies directly in the upload directory, under any name, so a leftover partial
  // file shows up as well. A missing directory gives an empty list through the error code instead
  // of an exception.
  static std::vector<std::string> uploaded() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(uploads(), ec))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order; sorting lets tests compare with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Binary mode keeps line ends as they are, for comparison byte by byte. A file that can't be
  // opened reads as an empty text.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A file input node with `max_file_mb`, and the target of its streamed upload.
  static std::string upload_target(double max_file_mb, const std::string& query) {
    // std::to_string writes six decimals, so 0.01 is sent as 0.010000 and 64 as 64.000000, both
    // valid JSON numbers.
    const auto r = service_->call("POST", "/workflows/" + *workflow_ + "/nodes",
                                  R"({"node_type":"file_input","config":{"max_file_mb":)" +
                                      std::to_string(max_file_mb) + "}}");
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string node(parse_json(r.body).at("node_id").as_string());
    // Node ids come from the clock: the next node must not share this one's.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The query is appended unchanged, so callers must percent-encode it themselves.
    return "/workflows/" + *workflow_ + "/file_input/" + node + "/upload-stream?" + query;
  }
  // Each line in `framing` must bring its own line end; the last one added here makes the blank
  // line that closes the headers.
  static std::string head(const std::string& target, const std::string& framing) {
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: text/csv\r\n" + framing +
           "\r\n";
  }
  static TestResponse post(const std::string& target, const std::string& body) {
    RawConnection c("127.0.0.1", service_->port());
    c.send(head(target, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
    return c.read_response();
  }
  // Sends the body in pieces of `chunk` bytes, the last one possibly shorter. `chunk` must be
  // above zero, or the loop would not advance.
  static TestResponse post_chunked(const std::string& target, const std::string& body,
                                   std::size_t chunk) {
    RawConnection c("127.0.0.1", service_->port());
    c.send(head(target, "Transfer-Encoding: chunked\r\n"));
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      const std::string piece = body.substr(at, chunk);
      std::ostringstream size;
      // Chunk sizes are hexadecimal in HTTP: a piece of 4000 bytes is announced as fa0.
      size << std::hex << piece.size();
      c.send(size.str() + "\r\n" + piece + "\r\n");
    }
    // The chunk of size zero ends the body; without it the server would go on waiting for more.
    c.send("0\r\n\r\n");
    return c.read_response();
  }
  // Gives exactly `bytes` bytes: rows such as "1,0.250000,7" are added until the length is
  // reached, then the surplus is cut, which may leave the last row incomplete.
  static std::string csv(std::size_t bytes) {
    std::string text = "id,a,b\n";
    for (std::size_t row = 1; text.size() < bytes; ++row)
      text += std::to_string(row) + "," + std::to_string(row * 0.25) + ",7\n";
    text.resize(bytes);
    return text;
  }
  static std::string detail(const TestResponse& r) {
    return std::string(parse_json(r.body).at("detail").as_string());
  }

  // Pointers, so that the suite's set-up and tear-down decide when the objects are made and
  // destroyed.
  static inline fs::path* root_ = nullptr;
  static inline vz::testing::TestService* service_ = nullptr;
  static inline std::string* workflow_ = nullptr;
};

TEST_F(FileUploadStreamTest, ABodyLargerThanTheJsonCapLandsWholeAndByteIdentical) {
  const std::string body = csv(20'000'000);
  const auto r = post(upload_target(64, "file_name=big.csv"), body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      parse_json(r.body),
      parse_json(R"({"file_path":"uploads/big.csv","bytes":20000000,"columns":["id","a","b"]})"));
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 20 MB texts on a mismatch.
  EXPECT_TRUE(read(uploads() / "big.csv") == body);
  // The full listing also rules out a temporary file left beside the finished one.
  EXPECT_EQ(uploaded(), std::vector<std::string>{"big.csv"});

  // In chunks, too.
  const std::string chunked = csv(3'000'000);
  // 3,000,000 bytes in pieces of 100,000 make 30 chunks, with no total length announced
  // beforehand.
  const auto c = post_chunked(upload_target(64, "file_name=chunked.csv"), chunked, 100'000);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_TRUE(read(uploads() / "chunked.csv") == chunked);
  EXPECT_EQ(uploaded(), (std::vector<std::string>{"big.csv", "chunked.csv"}));
}

TEST_F(FileUploadStreamTest, ABodyOverTheNodesLimitIsRefusedAndLeavesNothing) {
  const std::string refusal =
      "The file is larger than this node's 0.01 MB limit; raise "
      "max_file_mb to upload it";
  // Announced: refused before any of it is read.
  {
    RawConnection c("127.0.0.1", service_->port());
    // The headers go out with no body at all. An answer can therefore rest only on the announced
    // length; a server that waited for the data would not reply.
    c.send(head(upload_target(0.01, "file_name=big.csv"), "Content-Length: 2000000\r\n"));
    const auto r = c.read_response();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(detail(r), refusal);
  }
  // Chunked: refused once it runs past the limit.
  const auto r = post_chunked(upload_target(0.01, "file_name=big.csv"), csv(40'000), 4'000);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(detail(r), refusal);
  EXPECT_EQ(uploaded(), std::vector<std::string>{});
}

TEST_F(FileUploadStreamTest, AConnectionCutInTheMiddleLeavesNothing) {
  // Polls every 20 ms for up to 10 seconds and returns in either case, so the caller must check
  // the condition again afterwards.
  const auto wait_until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  {
    RawConnection c("127.0.0.1", service_->port());
    // Announces 10,000,000 bytes but sends 3,000,000, which leaves the server waiting for the rest
    // until the connection closes at the end of this block.
    c.send(head(upload_target(64, "file_name=cut.csv"), "Content-Length: 10000000\r\n") +
           csv(3'000'000));
    // Cut only once the server has begun writing the body, or the cut
    // could come before the partial file it should remove.
    wait_until([] { return !uploaded().empty(); });
    // Without this the last check could pass merely because no file had ever been there.
    ASSERT_FALSE(uploaded().empty()) << "the server never began writing the body";
  }
  // The server notices the end of the connection on its own time.
  wait_until([] { return uploaded().empty(); });
  EXPECT_EQ(uploaded(), std::vector<std::string>{});
}

TEST_F(FileUploadStreamTest, NamesAndExistingFilesAreRefusedAsTheJsonUploadRefusesThem) {
  // %2F is an encoded slash, so these names stand for a path to the parent directory, a hidden
  // file, a path into a subdirectory and an empty name.
  for (const std::string name : {"..%2Fescape.csv", ".hidden.csv", "a%2Fb.csv", ""}) {
    const auto r = post(upload_target(64, "file_name=" + name), "id,a\n1,2\n");
    EXPECT_EQ(r.status, 400) << name << r.body;
  }
  // Leaving file_name out altogether answers 422, unlike the empty name above, which answers 400.
  EXPECT_EQ(post(upload_target(64, "overwrite=true"), "x").status, 422);
  EXPECT_EQ(uploaded(), std::vector<std::string>{});

  ASSERT_EQ(post(upload_target(64, "file_name=kept.csv"), "id,a\n1,2\n").status, 200);
  // upload_target makes a new node for each call, so the clash is over the file in the shared
  // upload directory and not over the node.
  const auto again = post(upload_target(64, "file_name=kept.csv"), "id,b\n3,4\n");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail(again),
            "A file named \"kept.csv\" was uploaded before; send overwrite: true to replace it");
  // The refused upload must leave the first content untouched.
  EXPECT_EQ(read(uploads() / "kept.csv"), "id,a\n1,2\n");
  const auto replaced = post(upload_target(64, "file_name=kept.csv&overwrite=true"), "id,b\n3,4\n");
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(read(uploads() / "kept.csv"), "id,b\n3,4\n");
  EXPECT_EQ(uploaded(), std::vector<std::string>{"kept.csv"});
}

TEST_F(FileUploadStreamTest, TheRouteIsDescribedWithABinaryBody) {
  const Json doc = parse_json(service_->call("GET", "/openapi.json").body);
  const Json& op =
      doc.at("paths").at("/workflows/{workflow_id}/file_input/{node_id}/upload-stream").at("post");
  EXPECT_EQ(op.at("requestBody").at("content").at("application/octet-stream").at("schema"),
            parse_json(R"({"type":"string","format":"binary"})"));
  std::vector<std::string> params;
  for (const auto& p : op.at("parameters").as_array())
    params.emplace_back(p.at("name").as_string());
  // The order counts as well: the parameters of the path first, then those of the query.
  EXPECT_EQ(params, (std::vector<std::string>{"workflow_id", "node_id", "file_name", "overwrite"}));
  EXPECT_TRUE(
      op.at("responses").at("200").at("content").at("application/json").at("schema").is_object());
}

}  // namespace
}  // namespace vz::api
