#include "http/file_body_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/off_loop.hpp"

namespace vz::http {

namespace fs = std::filesystem;

struct FileBodySink::File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

std::string random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  std::uint64_t bits = generator();
  for (char& c : text) {
    c = kDigits[bits & 15];
    bits >>= 4;
  }
  return text;
}

// Writes all of `piece`; throws InvalidArgument naming the system's reason.
void write_all(int fd, const std::string& piece) {
  const char* data = piece.data();
  std::size_t left = piece.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InvalidArgument("The file could not be written: " +
                            std::system_category().message(errno));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

FileBodySink::FileBodySink(const fs::path& folder, Completion done)
    : file_(std::make_shared<File>()), done_(std::move(done)) {
  // O_EXCL: a new file of our own, never one that is there already.
  for (int attempt = 0; attempt < 8 && file_->fd < 0; ++attempt) {
    path_ = folder / (".upload-" + random_suffix() + ".part");
    file_->fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file_->fd < 0 && errno != EEXIST) break;
  }
  if (file_->fd < 0)
    throw InvalidArgument("The upload cannot be stored: " + std::system_category().message(errno));
}

FileBodySink::~FileBodySink() {
  file_.reset();
  std::error_code ignored;
  fs::remove(path_, ignored);
}

boost::asio::awaitable<void> FileBodySink::write(std::string piece) {
  // The pool holds the file and the piece until the write is done, whatever
  // happens to the sink meanwhile.
  auto work = [file = file_, piece = std::move(piece)] {
    write_all(file->fd, piece);
    return true;
  };
  auto writing = run_off_loop(std::move(work));
  co_await std::move(writing);
}

boost::asio::awaitable<Response> FileBodySink::finish(std::uint64_t bytes) {
  // Closed first: the completion may read the file or move it.
  auto closing = run_off_loop([file = std::exchange(file_, nullptr)]() mutable {
    const int fd = std::exchange(file->fd, -1);
    if (::close(fd) != 0)
      throw InvalidArgument("The file could not be written: " +
                            std::system_category().message(errno));
    return true;
  });
  co_await std::move(closing);
  auto completing = done_(path_, bytes);
  co_return co_await std::move(completing);
}

}  // namespace vz::http
