#pragma once

namespace vz::app {

// The whole life of the service process: command line, configuration, log,
// application assembly, banner, serving. Returns the exit status.
int run_vurozivoze(int argc, char** argv);

}  // namespace vz::app
