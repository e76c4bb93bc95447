#include "common/data_files.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "common/excerpt.hpp"
#include "vurozivoze/core/errors.hpp"

namespace fs = std::filesystem;

namespace vz::nodes {
namespace {

// Longest name of one file or folder, and longest path, on Linux file
// systems; a longer one fails in the system calls with a less helpful
// reason.
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxPath = 4095;
// Paths are the client's own text, not file contents: shown longer.
constexpr std::size_t kShownPath = 120;

bool is_inside(const fs::path& path, const fs::path& folder) {
  const auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end() || (std::next(f) == folder.end() && f->empty());
}

fs::path absolute_canonical(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  const fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute : canonical;
}

std::string setting(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::move(fallback);
}

// Whether `path` is `file`: the same name once resolved, or the same file
// under another name (a hard link).
bool same_file(const fs::path& path, const fs::path& file) {
  if (path == file) return true;
  std::error_code ec;
  return fs::equivalent(path, file, ec) && !ec;
}

// The first name in `path` that starts with '.', other
// than "." and "..".
std::string hidden_part(const fs::path& path) {
  for (const fs::path& part : path) {
    std::string name = part.string();
    if (name.size() > 1 && name.front() == '.' && name != "..") return name;
  }
  return {};
}

void check_text(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    throw InvalidArgument("The path " +
                          quoted_excerpt(path.substr(0, path.find('\0')), kShownPath) +
                          " is followed by a NUL character; a path cannot contain one");
  for (const fs::path& part : fs::path(path)) {
    const std::string name = part.string();
    if (name.size() > kMaxName)
      throw InvalidArgument("The file name " + quoted_excerpt(name, kShownPath) +
                            " is too long: " + std::to_string(name.size()) +
                            " characters, at most " + std::to_string(kMaxName) + " in one name");
  }
  if (path.size() > kMaxPath)
    throw InvalidArgument("The path is too long: " + std::to_string(path.size()) +
                          " characters, at most " + std::to_string(kMaxPath));
}

}  // namespace

fs::path data_directory() {
  const char* setting_text = std::getenv("VUROZIVOZE_DATA_DIR");
  std::error_code ec;
  const fs::path folder =
      setting_text && *setting_text ? fs::path(setting_text) : fs::current_path(ec) / "data";
  const fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  return ec ? folder : canonical;
}

void refuse_service_file(const fs::path& resolved, std::string_view given) {
  const std::string shown = quoted_excerpt(given, kShownPath);
  const std::string config = setting("VUROZIVOZE_CONFIG_PATH", "");
  if (!config.empty() && same_file(resolved, absolute_canonical(config)))
    throw InvalidArgument("The path " + shown +
                          " is the service's configuration file; nodes do not read or write it");
  const fs::path database = absolute_canonical(setting("VUROZIVOZE_DB_PATH", "vurozivoze.db"));
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    if (same_file(resolved, fs::path(database.string() + suffix)))
      throw InvalidArgument("The path " + shown +
                            " is the service's database or one of its journal files; nodes do "
                            "not read or write it");
  const fs::path folder = data_directory();
  const fs::path below =
      is_inside(resolved, folder) ? resolved.lexically_relative(folder) : fs::path();
  std::string hidden = hidden_part(below);
  // A relative path may name a hidden folder that a link then leaves.
  if (hidden.empty() && !fs::path(given).is_absolute()) hidden = hidden_part(fs::path(given));
  if (!hidden.empty())
    throw InvalidArgument("The path " + shown + " leads through the hidden name " +
                          quoted_excerpt(hidden, kShownPath) +
                          "; files and folders whose name starts with '.' are not read or written "
                          "by nodes");
}

namespace {

// `path` (relative to the data directory, or absolute) with every link of
// its existing part resolved, once it is known to lie inside the data
// directory and to be none of the service's own files; `exists` tells
// whether the whole path exists. The one containment check of reading and
// writing.
fs::path contained_path(std::string_view path, bool& exists) {
  check_text(path);
  const fs::path folder = data_directory();
  const fs::path given(path);
  const fs::path candidate = given.is_absolute() ? given : folder / given;
  std::error_code ec;
  fs::path resolved = fs::canonical(candidate, ec);
  exists = !ec;
  // Refused before existence is told, so nothing is learnt about files
  // outside the data directory.
  fs::path judged = resolved;
  if (ec) {
    judged = fs::weakly_canonical(candidate, ec);
    if (ec)
      throw InvalidArgument("The path " + quoted_excerpt(path, kShownPath) +
                            " cannot be resolved: " + ec.message());
  }
  if (!is_inside(judged, folder))
    throw InvalidArgument("The path " + quoted_excerpt(path, kShownPath) +
                          " lies outside the data directory; give a path inside it "
                          "(the data directory is set by VUROZIVOZE_DATA_DIR)");
  refuse_service_file(judged, path);
  return judged;
}

}  // namespace

fs::path resolve_data_file(std::string_view path) {
  if (path.empty())
    throw InvalidArgument(
        "No file is configured: set file_path to a CSV or JSON file "
        "in the data directory, or upload one");
  bool exists = false;
  fs::path resolved = contained_path(path, exists);
  std::error_code ec;
  if (!exists || !fs::is_regular_file(resolved, ec))
    throw NotFound("File not found: " + quoted_excerpt(path, kShownPath) +
                   " in the data directory");
  return resolved;
}

fs::path resolve_data_target(std::string_view path) {
  if (path.empty()) throw InvalidArgument("No file path is given to write to");
  bool exists = false;
  const fs::path target = contained_path(path, exists);
  std::error_code ec;
  if (exists && !fs::is_regular_file(target, ec))
    throw InvalidArgument("The path " + quoted_excerpt(path, kShownPath) +
                          " names a folder or a special file, not a file to write");
  // The folders on the way are made; a link among them that leads out was
  // refused above, and one made meanwhile is refused here.
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    throw InvalidArgument("The folder of " + quoted_excerpt(path, kShownPath) +
                          " cannot be made: " + ec.message());
  const fs::path folder = fs::canonical(target.parent_path(), ec);
  if (ec || !is_inside(folder, data_directory()))
    throw InvalidArgument("The path " + quoted_excerpt(path, kShownPath) +
                          " lies outside the data directory");
  return folder / target.filename();
}

std::string checked_upload_name(std::string_view name) {
  const bool plain = !name.empty() && name.size() <= 200 && name.front() != '.' &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                              c == '_' || c == ' ';
                     });
  if (!plain)
    throw InvalidArgument("The file name " + quoted_excerpt(name, kShownPath) +
                          " is not a plain file name: use letters, digits, '.', '-', '_' "
                          "and spaces, not starting with a dot");
  return std::string(name);
}

}  // namespace vz::nodes
