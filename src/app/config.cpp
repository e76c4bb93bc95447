/*
 * Builds the start-up configuration from the process environment, after merging a .env file into
 * it. The file is loaded first without replacing variables already set, so one later pass over the
 * environment sees both sources in the right precedence. Numbers are parsed strictly, and text
 * that is not entirely a valid number raises ConfigError. Because the environment is modified,
 * load_config must run before other threads start.
 */
#include "app/config.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vurozivoze/core/text.hpp"

namespace vz::app {
namespace {

// Keeps unset and empty apart: an unset variable leaves the default in place, while one set to
// nothing yields an empty string that replaces it or, for a number, fails to parse.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// std::from_chars accepts a minus sign but no plus, so a leading plus is skipped first: "+8000"
// gives 8000. The end pointer must reach the end of the text, which rejects "80a".
long long whole_number(const char* variable, const std::string& text) {
  const std::string t = trim(text);
  long long n = 0;
  const char* first = t.data();
  if (!t.empty() && t.front() == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size())
    throw ConfigError(std::string(variable) + " must be a whole number, got '" + text + "'");
  return n;
}

double seconds(const char* variable, const std::string& text) {
  const std::string t = trim(text);
  double n = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Written as !(n >= 0) so that NaN, which from_chars can parse, is refused too; "inf" fails the
  // upper limit.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || !(n >= 0) || n > 24 * 3600)
    throw ConfigError(std::string(variable) +
                      " must be a number of seconds from 0 to 86400, got '" + text + "'");
  return n;
}

}  // namespace

// Since existing variables are never replaced, the first of two lines with the same key wins.
bool load_env_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::string text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.rfind("export ", 0) == 0) text = trim(text.substr(7));
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(text.substr(0, eq));
    std::string value = trim(text.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else if (const auto hash = value.find(" #"); hash != std::string::npos) {
      // The mark needs a space before it: "8000 # dev" becomes "8000", while "a#b" stays whole.
      value = trim(value.substr(0, hash));  // trailing comment
    }
    if (key.empty()) continue;
    // Read once at start-up, before any thread is started.
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);  // NOLINT(concurrency-mt-unsafe)
  }
  return true;
}

StartupConfig load_config(const std::optional<std::string>& config_file) {
  namespace fs = std::filesystem;
  // The error_code overloads keep file system failures from throwing. A given path that is not a
  // regular file falls through to ".env".
  std::error_code ec;
  std::optional<std::string> loaded;
  if (config_file && fs::is_regular_file(*config_file, ec))
    loaded = *config_file;
  else if (fs::is_regular_file(".env", ec))
    loaded = ".env";
  if (loaded) {
    load_env_file(*loaded);
    // Nodes refuse to read the file that holds the service's secrets; this
    // is how they learn which one it is.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(*loaded, ec), ec);
    // Overwriting is on here, unlike for the file's entries, so neither an inherited value nor one
    // set in the file itself can name a different path.
    if (!ec)
      ::setenv("VUROZIVOZE_CONFIG_PATH", resolved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  // The default data directory is a folder of its own, never the working
  // directory with the configuration and the database in it.
  if (const char* data_dir = std::getenv("VUROZIVOZE_DATA_DIR"); !data_dir || !*data_dir)
    fs::create_directories("data", ec);

  StartupConfig config;
  if (auto v = env("VUROZIVOZE_HOST")) config.host = *v;
  if (auto v = env("VUROZIVOZE_PORT")) config.port = whole_number("VUROZIVOZE_PORT", *v);
  if (auto v = env("VUROZIVOZE_LOG_LEVEL")) config.log_level = *v;
  if (auto v = env("VUROZIVOZE_WORKERS")) config.workers = whole_number("VUROZIVOZE_WORKERS", *v);
  // Any value other than "true", in whatever letter case, turns access logging off, including "1"
  // and "yes".
  if (auto v = env("VUROZIVOZE_ACCESS_LOG")) config.access_log = to_lower(*v) == "true";
  if (auto v = env("VUROZIVOZE_SHUTDOWN_GRACE"))
    config.shutdown_grace = seconds("VUROZIVOZE_SHUTDOWN_GRACE", *v);
  return config;
}

}  // namespace vz::app
