#pragma once

// A response body read from an open file piece by piece as the server sends
// it, so a large file never sits in memory.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace vz::http {

// The `length` bytes of the file `fd` from `offset`. Takes the descriptor
// (closed with the stream), so the bytes sent are those of the file that was
// opened, even if its name is replaced meanwhile. A file that shrinks ends
// the body short, and the server then drops the connection rather than send
// a body of the wrong size.
std::shared_ptr<ResponseStream> file_stream(int fd, std::uint64_t offset, std::uint64_t length);

// The Content-Disposition value that offers a download saved as
// `file_name`: an ASCII fallback and the exact UTF-8 name (RFC 6266).
std::string attachment_disposition(std::string_view file_name);

}  // namespace vz::http
