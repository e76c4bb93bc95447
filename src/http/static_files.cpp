#include "http/static_files.hpp"

#include <fstream>
#include <sstream>

namespace vz::http {
namespace fs = std::filesystem;

StaticMount::StaticMount(std::string prefix, fs::path directory, std::string name, bool html)
    : prefix_(std::move(prefix)), name_(std::move(name)), html_(html) {
  while (prefix_.size() > 1 && prefix_.back() == '/') prefix_.pop_back();
  std::error_code ec;
  root_ = fs::canonical(directory, ec);
  if (ec) root_ = directory.lexically_normal();
}

bool StaticMount::covers(std::string_view path) const {
  if (path.substr(0, prefix_.size()) != prefix_) return false;
  return path.size() == prefix_.size() || path[prefix_.size()] == '/';
}

std::optional<fs::path> StaticMount::resolve(std::string_view relative) const {
  fs::path candidate = root_;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    const std::size_t slash = relative.find('/', pos);
    const std::string_view segment =
        relative.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (segment == "..") return std::nullopt;
    if (segment.find('\0') != std::string_view::npos ||
        segment.find('\\') != std::string_view::npos)
      return std::nullopt;
    if (!segment.empty() && segment != ".") candidate /= std::string(segment);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // Symbolic links may point anywhere: the resolved file must still lie below the root.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(candidate, ec);
  if (ec) return std::nullopt;
  const auto [root_end, _] = std::mismatch(root_.begin(), root_.end(), real.begin(), real.end());
  if (root_end != root_.end()) return std::nullopt;
  return real;
}

Response StaticMount::serve(const Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    Response r = Response::error(405, "Method Not Allowed");
    r.headers["Allow"] = "GET, HEAD";
    return r;
  }
  const std::string_view relative = std::string_view(request.path).substr(prefix_.size());
  const auto file = resolve(relative);
  std::error_code ec;
  if (!file) return Response::error(404, "Not Found");

  fs::path target = *file;
  if (fs::is_directory(target, ec)) {
    if (!html_ || !fs::is_regular_file(target / "index.html", ec))
      return Response::error(404, "Not Found");
    if (request.path.empty() || request.path.back() != '/') {
      std::string location = request.raw_path + "/";
      if (!request.query_string.empty()) location += "?" + request.query_string;
      return Response::redirect(location);
    }
    target /= "index.html";
  }
  if (!fs::is_regular_file(target, ec)) return Response::error(404, "Not Found");

  std::ifstream in(target, std::ios::binary);
  if (!in) return Response::error(404, "Not Found");
  std::ostringstream content;
  content << in.rdbuf();
  Response r = Response::text(content.str(), content_type_for(target));
  return r;
}

std::string content_type_for(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff") return "font/woff";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace vz::http
