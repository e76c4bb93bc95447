// Command-line stand-in of the external CAD tool: serves the design-pool API
// on 127.0.0.1 until interrupted. See README.md.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin_server.hpp"

namespace {
// A signal handler receives no context of its own, so the server is reached through this pointer;
// it is null until the server exists and again once run() has returned.
vz::standin::StandinServer* running = nullptr;
extern "C" void on_signal(int) {
  if (running) running->stop();
}
}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 12344;
  for (int i = 1; i < argc; ++i) {
    // A trailing --port without a value fails this test and ends in the usage text with exit code
    // 2.
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      // Parsing stops at the first non-digit, so "80x" leaves end at the x and is rejected.
      if (*end != '\0' || port > 65535) {
        std::fprintf(stderr, "invalid port '%s'\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--port N]   (N = 0 picks a free port)\n", argv[0]);
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  try {
    vz::standin::StandinServer server(static_cast<unsigned short>(port));
    running = &server;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("viruvi_standin listening on %s\n", server.base_url().c_str());
    // run() blocks next, and buffered output would keep the address from a reader on a pipe.
    std::fflush(stdout);
    server.run();
    running = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "viruvi_standin: %s\n", e.what());
    return 1;
  }
  return 0;
}
