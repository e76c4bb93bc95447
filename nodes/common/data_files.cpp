#include "data_directory.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "core/errors.hpp"

namespace fs = std::filesystem;

namespace vz::file_input {
namespace {

bool is_inside(const fs::path& path, const fs::path& folder) {
  const auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end() || (std::next(f) == folder.end() && f->empty());
}

}  // namespace

fs::path data_directory() {
  const char* setting = std::getenv("VUROZIVOZE_DATA_DIR");
  std::error_code ec;
  const fs::path folder = setting && *setting ? fs::path(setting) : fs::current_path(ec);
  const fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  return ec ? folder : canonical;
}

fs::path resolve_data_file(std::string_view path) {
  if (path.empty())
    throw InvalidArgument(
        "No file is configured: set file_path to a CSV or JSON file "
        "in the data directory, or upload one");
  const fs::path folder = data_directory();
  const fs::path given(path);
  const fs::path candidate = given.is_absolute() ? given : folder / given;
  std::error_code ec;
  fs::path resolved = fs::canonical(candidate, ec);
  // Refused before existence is told, so nothing is learnt about files
  // outside the data directory.
  const fs::path judged = ec ? fs::weakly_canonical(candidate, ec) : resolved;
  if (!is_inside(judged, folder))
    throw InvalidArgument("The path \"" + std::string(path) +
                          "\" lies outside the data directory; give a path inside it "
                          "(the data directory is set by VUROZIVOZE_DATA_DIR)");
  if (resolved.empty() || !fs::is_regular_file(resolved, ec))
    throw NotFound("File not found: \"" + std::string(path) + "\" in the data directory");
  return resolved;
}

std::string checked_upload_name(std::string_view name) {
  const bool plain = !name.empty() && name.size() <= 200 && name.front() != '.' &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                              c == '_' || c == ' ';
                     });
  if (!plain)
    throw InvalidArgument("The file name \"" + std::string(name) +
                          "\" is not a plain file name: use letters, digits, '.', '-', '_' "
                          "and spaces, not starting with a dot");
  return std::string(name);
}

}  // namespace vz::file_input
