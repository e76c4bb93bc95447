#include "http/file_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace vz::http {
namespace {

// Large enough that a file takes few writes, small enough that reading one
// piece (from the page cache, on the event loop) takes microseconds.
constexpr std::size_t kPieceSize = 128 * 1024;

// One byte range of an open file, read piece by piece as the server sends it.
// Owns the descriptor, so the bytes sent are those of the file that was
// opened, even if it is replaced meanwhile.
class FileStream : public ResponseStream {
 public:
  FileStream(int fd, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), offset_(offset), remaining_(length) {}
  ~FileStream() override { ::close(fd_); }
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (remaining_ == 0) co_return std::nullopt;
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kPieceSize)),
                      '\0');
    ssize_t got;
    do {
      got = ::pread(fd_, piece.data(), piece.size(), static_cast<off_t>(offset_));
    } while (got < 0 && errno == EINTR);
    // A file that shrank (or fails to read) ends the body short; the server
    // then drops the connection rather than send a body of the wrong size.
    if (got <= 0) co_return std::nullopt;
    piece.resize(static_cast<std::size_t>(got));
    offset_ += static_cast<std::uint64_t>(got);
    remaining_ -= static_cast<std::uint64_t>(got);
    co_return piece;
  }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
};

}  // namespace

std::shared_ptr<ResponseStream> file_stream(int fd, std::uint64_t offset, std::uint64_t length) {
  return std::make_shared<FileStream>(fd, offset, length);
}

std::string attachment_disposition(std::string_view file_name) {
  // The fallback keeps printable ASCII other than quotes and backslashes;
  // filename* carries every byte, percent-encoded where needed.
  std::string fallback, encoded;
  for (unsigned char c : file_name) {
    const bool plain_char = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    fallback += plain_char ? static_cast<char>(c) : '_';
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace vz::http
