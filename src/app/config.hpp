#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace vz::app {

// The start-up configuration: command line over process environment over the
// .env file over built-in defaults.
struct StartupConfig {
  std::string host = "127.0.0.1";
  long long port = 8000;
  std::string log_level = "info";
  long long workers = 1;
  bool access_log = true;
  // Seconds that in-flight requests get to finish once a shutdown begins.
  double shutdown_grace = 10.0;
};

// A variable that must hold a number does not.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads `config_file` when it names an existing file, else ".env" in the
// working directory when there is one, into the process environment (variables
// already set win), then reads the configuration from the environment. The
// loaded file's absolute path is exported as VUROZIVOZE_CONFIG_PATH (nodes
// refuse to read it), and without VUROZIVOZE_DATA_DIR the default data
// directory, data/ in the working directory, is made.
StartupConfig load_config(const std::optional<std::string>& config_file);

// Sets each KEY=VALUE of a .env file that the environment does not already
// hold. Lines starting with '#' are comments; "export KEY=VALUE" and quoted
// values are accepted. Returns false when the file cannot be read.
bool load_env_file(const std::string& path);

}  // namespace vz::app
