#pragma once

// Runs the real service binary as a child process for command-line tests.

#include <map>
#include <string>
#include <vector>

namespace vz::testing {

class ChildProcess {
 public:
  // Starts `program` with `args` in `cwd`; `env` replaces the environment
  // (PATH and HOME are kept). Output goes to files read by stdout_text().
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& cwd);
  ~ChildProcess();

  // Waits up to `timeout_ms` for the exit; returns the exit status, or -1 on
  // a time-out (the child is then killed).
  int wait(int timeout_ms);
  void signal(int sig);
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until standard output contains `text`.
  bool wait_for_stdout(const std::string& text, int timeout_ms) const;
  bool wait_for_stderr(const std::string& text, int timeout_ms) const;

 private:
  int pid_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
};

// A loopback port that was free a moment ago, outside the range the kernel
// uses for outgoing connections.
unsigned short free_port();
// The service binary in the build tree.
std::string service_binary();
// Waits until the service started as `process` printed its banner and then
// accepts connections on `port` (the banner is printed before the server
// binds, so the banner alone is not readiness).
bool wait_until_serving(const ChildProcess& process, unsigned short port);

}  // namespace vz::testing
