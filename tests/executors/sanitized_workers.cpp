// Workers started by these tests end the way they do in the service, also when
// the tests and the worker program are built with AddressSanitizer: its
// runtime would otherwise turn a worker's SIGSEGV into its own report and an
// exit code, and its leak check at exit into a failed worker. The test
// program's own checks keep the options it started with; only the children
// read the changed ones.
#include <cstdlib>
#include <string>

namespace {

#if defined(__SANITIZE_ADDRESS__)
const bool workers_keep_their_signals = [] {
  const char* current = std::getenv("ASAN_OPTIONS");
  std::string options = current ? current : "";
  if (!options.empty()) options += ':';
  options += "handle_segv=0:detect_leaks=0";
  return ::setenv("ASAN_OPTIONS", options.c_str(), 1) == 0;
}();
#endif

}  // namespace
