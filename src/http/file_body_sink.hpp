#pragma once

// A streamed request body written to a temporary file as it arrives, each
// piece on the worker pool so that the event loop never waits for the disk.
// The file is made when the sink is made, in the folder given, under a
// hidden name of its own (".upload-<random>.part"); `finish` hands it to the
// completion, and the file is removed when the sink goes (a body that never
// finished) or after the completion (unless the completion moved it away).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "http/route.hpp"

namespace vz::http {

class FileBodySink : public BodySink {
 public:
  using Completion = std::function<boost::asio::awaitable<Response>(
      const std::filesystem::path& file, std::uint64_t bytes)>;

  // Throws InvalidArgument when the file cannot be made in `folder`.
  FileBodySink(const std::filesystem::path& folder, Completion done);
  ~FileBodySink() override;

  boost::asio::awaitable<void> write(std::string piece) override;
  boost::asio::awaitable<Response> finish(std::uint64_t bytes) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct File;  // the open file, shared with a write on the pool
  std::filesystem::path path_;
  std::shared_ptr<File> file_;
  Completion done_;
};

}  // namespace vz::http
