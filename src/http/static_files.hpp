#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "http/message.hpp"

namespace vz::http {

// Serves the files below one directory under a URL prefix. In HTML mode a
// directory that holds an "index.html" serves that file (after a redirect that
// adds the trailing slash). Nothing outside the directory is ever served: a
// path that escapes it, by ".." or an encoded form, answers 404.
//
// Files are streamed from disk piece by piece (a large file never sits in
// memory), with ETag and Last-Modified validators, conditional GET (304),
// one byte range per request (206, or 416 when it lies outside the file) and
// X-Content-Type-Options: nosniff. Content-hashed build assets (under
// assets/, named like "index-B3xk9aQz.js") may be cached for a year as
// immutable; every other file is revalidated on each use.
class StaticMount {
 public:
  StaticMount(std::string prefix, std::filesystem::path directory, std::string name, bool html);

  // True when `path` lies under this mount's prefix.
  bool covers(std::string_view path) const;
  Response serve(const Request& request) const;

  const std::string& prefix() const { return prefix_; }
  const std::string& name() const { return name_; }

 private:
  std::optional<std::filesystem::path> resolve(std::string_view relative) const;

  std::string prefix_;
  std::filesystem::path root_;
  std::string name_;
  bool html_;
};

// The content type to send for a file name.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace vz::http
