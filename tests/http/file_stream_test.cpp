// Files as response bodies: the stream of an open file's bytes, and the
// Content-Disposition that offers a download under its name.
#include "http/file_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "support/run_coroutine.hpp"

namespace vz::http {
namespace {

// The plain filename replaces quotes, backslashes, control characters and each non-ASCII byte with
// an underscore, so the two bytes of é give two of them. The filename* form keeps the name whole
// by percent-encoding its UTF-8 bytes.
TEST(AttachmentDisposition, KeepsPlainNamesAndEncodesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"front.csv", "attachment; filename=\"front.csv\"; filename*=UTF-8''front.csv"},
      {"my results.csv",
       "attachment; filename=\"my results.csv\"; filename*=UTF-8''my%20results.csv"},
      {"a\"b\\c.json", "attachment; filename=\"a_b_c.json\"; filename*=UTF-8''a%22b%5Cc.json"},
      {"r\xC3\xA9sum\xC3\xA9.csv",
       "attachment; filename=\"r__sum__.csv\"; filename*=UTF-8''r%C3%A9sum%C3%A9.csv"},
      {"line\r\nbreak", "attachment; filename=\"line__break\"; filename*=UTF-8''line%0D%0Abreak"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(attachment_disposition(name), want) << name;
}

TEST(FileStream, SendsTheRangeOfTheOpenedFileEvenOnceItsNameIsGone) {
  const auto path =
      std::filesystem::temp_directory_path() / ("vz_file_stream_" + std::to_string(::getpid()));
  std::string text(300'000, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::ofstream(path, std::ios::binary) << text;
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the file's data reachable after the name is removed, so the stream
  // must work from fd and not from the path.
  std::filesystem::remove(path);

  // Leaves out 10 bytes at each end: offset 10 with length 299,980 stops at byte 299,989, so a
  // wrong start or a read to the end of the file would both change the result.
  auto stream = file_stream(fd, 10, text.size() - 20);
  boost::asio::io_context io;
  auto read_all = [&]() -> boost::asio::awaitable<std::string> {
    std::string all;
    while (auto piece = co_await stream->next()) all += *piece;
    co_return all;
  };
  EXPECT_EQ(vz::testing::run(io, read_all()), text.substr(10, text.size() - 20));
}

}  // namespace
}  // namespace vz::http
