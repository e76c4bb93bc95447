/*
 * Turns the program arguments into a CommandLine using CLI11. Each option is bound to a field of
 * the result, so parsing fills it directly and an option not given leaves its field at the
 * default. Help, version and errors leave the parser as exceptions, which are turned into printed
 * text and an exit code.
 */
#include "app/command_line.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

namespace vz::app {
namespace {

// The parser already leaves one empty line before the footer.
constexpr const char* kEpilog = R"(Environment Variables:
  VUROZIVOZE_HOST         Server host (default: 127.0.0.1)
  VUROZIVOZE_PORT         Server port (default: 8000)
  VUROZIVOZE_LOG_LEVEL    Log level (default: info)
  VUROZIVOZE_WORKERS      Number of workers (default: 1)
  VUROZIVOZE_ACCESS_LOG   Enable access logging (default: true)

Examples:
  # Start with default configuration
  run_vurozivoze

  # Start on different port
  run_vurozivoze --port 9000

  # Use custom config file
  run_vurozivoze --config /path/to/config.env

  # Bind to all interfaces for Docker deployment
  run_vurozivoze --host 0.0.0.0)";

// Printed before an error message, while --help uses the parser's generated text. A new option
// must therefore be added here by hand as well.
constexpr const char* kUsage =
    "usage: run_vurozivoze [-h] [--host HOST] [--port PORT] [--config CONFIG]\n"
    "                      [--log-level {debug,info,warning,error}] [--workers WORKERS]\n"
    "                      [--shutdown-grace SECONDS] [--version]\n";

}  // namespace

CommandLine parse_command_line(int argc, char** argv, std::optional<int>& exit_code) {
  CommandLine cl;
  CLI::App parser{"Viruvi Vuro Zivoze - Production Server", "run_vurozivoze"};
  parser.footer(kEpilog);
  parser.add_option("--host", cl.host, "Host to bind to (overrides VUROZIVOZE_HOST)")
      ->option_text("HOST");
  parser.add_option("--port", cl.port, "Port to bind to (overrides VUROZIVOZE_PORT)")
      ->option_text("PORT");
  parser.add_option("--config", cl.config, "Path to configuration file (.env format)")
      ->option_text("CONFIG");
  // The match is case-sensitive, so "INFO" is rejected and ends with exit code 2.
  parser
      .add_option("--log-level", cl.log_level, "Logging level (overrides VUROZIVOZE_LOG_LEVEL)")
      ->check(CLI::IsMember({"debug", "info", "warning", "error"}))
      ->option_text("{debug,info,warning,error}");
  parser
      .add_option("--workers", cl.workers,
                  "Number of worker processes (overrides VUROZIVOZE_WORKERS)")
      ->option_text("WORKERS");
  // Both ends are allowed. The upper limit, 86400, equals the 24 * 3600 that config.cpp applies to
  // the environment variable, so the two must change together.
  parser
      .add_option("--shutdown-grace", cl.shutdown_grace,
                  "Seconds that in-flight requests get to finish after Ctrl+C or SIGTERM "
                  "(overrides VUROZIVOZE_SHUTDOWN_GRACE)")
      ->check(CLI::Range(0.0, 86400.0))
      ->option_text("SECONDS");
  parser.set_version_flag("--version", std::string(kServiceName) + " v" + kServiceVersion,
                          "Show the version and exit");

  // In CLI11 the help and version exceptions derive from ParseError, so their handlers must come
  // first; otherwise both would be reported as errors with code 2.
  try {
    parser.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << parser.help() << std::flush;
    exit_code = 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << std::endl;
    exit_code = 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << kUsage << "run_vurozivoze: error: " << e.what() << std::endl;
    exit_code = 2;
  }
  // Also reached after a failure, when the fields may be partly filled, so the caller must look at
  // exit_code first.
  return cl;
}

}  // namespace vz::app
