#include "app/run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "api/application.hpp"
#include "api/settings.hpp"
#include "app/command_line.hpp"
#include "app/config.hpp"
#include "http/server.hpp"
#include "storage/factory.hpp"
#include "vurozivoze/core/log.hpp"

namespace vz::app {
namespace {

void print_banner(const StartupConfig& config) {
  const std::string rule(60, '=');
  const std::string address = config.host + ":" + std::to_string(config.port);
  std::cout << rule << "\n"
            << "Viruvi Vuro Zivoze - Production Server\n"
            << rule << "\n"
            << "Host: " << config.host << "\n"
            << "Port: " << config.port << "\n"
            << "Log Level: " << config.log_level << "\n"
            << "Workers: " << config.workers << "\n"
            << "\n"
            << "API Documentation:\n"
            << "  - Swagger UI: http://" << address << "/docs\n"
            << "  - ReDoc: http://" << address << "/redoc\n"
            << "\n"
            << "Press Ctrl+C to stop the server\n"
            << rule << std::endl;
}

// Ends the process once the loop has stopped. Work may still run on the
// worker pool (a node that does not heed cancellation), and joining it would
// keep the process for as long as that work runs: instead the stores finish
// the write under way and close, so what was acknowledged stays committed,
// and the process leaves without waiting for any other thread.
[[noreturn]] void end_process() {
  close_storage();
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

// Serves until SIGINT or SIGTERM. The first signal begins a graceful end:
// no new connections, in-flight requests get up to the grace period to
// finish, event streams end; then the process ends (end_process). A second signal ends the
// process at once. Ctrl+C (SIGINT) also prints the shutdown line.
void serve(const http::App& app, const StartupConfig& config) {
  if (config.port < 0 || config.port > 65535)
    throw std::runtime_error("port " + std::to_string(config.port) + " is outside 0-65535");
  boost::asio::io_context io;
  // Ctrl+C is caught from here on, also while the server binds.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  http::ServerOptions options;
  options.host = config.host;
  options.port = static_cast<unsigned short>(config.port);
  options.access_log = config.access_log;
  http::Server server(io, app, options);
  if (config.workers > 1)
    log_info("vurozivoze.http",
             "Running one process with one event loop: every workflow, cache and event "
             "subscription lives in its memory, so extra worker processes are not started");
  server.start();

  const auto grace = std::chrono::milliseconds(std::llround(config.shutdown_grace * 1000));
  bool stopping = false;
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        if (stopping) {
          // The operator will not wait: end now, by the signal itself.
          log_warning("vurozivoze.http", "Second signal: exiting without waiting");
          std::signal(signal, SIG_DFL);
          std::raise(signal);
          return;
        }
        stopping = true;
        if (signal == SIGINT) std::cout << "\nShutting down Viruvi Vuro Zivoze..." << std::endl;
        server.shutdown(grace, [&](std::size_t) {
          // Handlers still running (a long workflow) end with the loop.
          signals.cancel();
          io.stop();
        });
        signals.async_wait(on_signal);
      };
  signals.async_wait(on_signal);
  io.run();
  end_process();
}

}  // namespace

int run_vurozivoze(int argc, char** argv) {
  std::optional<int> exit_code;
  const CommandLine cl = parse_command_line(argc, argv, exit_code);
  if (exit_code) return *exit_code;

  StartupConfig config;
  try {
    config = load_config(cl.config);
  } catch (const ConfigError& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
  if (!cl.host.empty()) config.host = cl.host;
  if (cl.port != 0) config.port = cl.port;
  if (!cl.log_level.empty()) config.log_level = cl.log_level;
  if (cl.workers != 0) config.workers = cl.workers;
  if (cl.shutdown_grace) config.shutdown_grace = *cl.shutdown_grace;

  setup_logging(config.log_level);

  // Every other setting is read here, once; one that cannot be used is
  // reported now rather than at the first request that needs it.
  const api::ServiceSettings settings = api::read_service_settings();
  for (const auto& problem : settings.problems) log_warning("vurozivoze.settings", problem);

  const http::App* app = nullptr;
  try {
    app = &api::create_app(settings);
  } catch (const std::exception& e) {
    std::cout << "Error importing application: " << e.what() << "\n"
              << "Make sure the Viruvi Vuro Zivoze is properly installed." << std::endl;
    return 1;
  }

  print_banner(config);

  try {
    serve(*app, config);
  } catch (const std::exception& e) {
    std::cout << "Error starting server: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace vz::app
