#pragma once

#include <optional>
#include <string>

namespace vz::app {

inline constexpr const char* kServiceName = "Viruvi Vuro Zivoze";
inline constexpr const char* kServiceVersion = "1.0.0";

// What the command line asked for. Empty texts and zero numbers mean "not
// given": they leave the configured value in place.
struct CommandLine {
  std::string host;
  long long port = 0;
  std::optional<std::string> config;
  std::string log_level;
  long long workers = 0;
  std::optional<double> shutdown_grace;  // 0 is a value here: no waiting
};

// Parses the arguments. Help and --version print to standard output and set
// `exit_code` to 0; an invalid command line prints the usage and the error to
// standard error and sets it to 2. Otherwise `exit_code` stays empty.
CommandLine parse_command_line(int argc, char** argv, std::optional<int>& exit_code);

}  // namespace vz::app
