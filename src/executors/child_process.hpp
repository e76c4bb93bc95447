#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vz::executors {

// Starts `argv` (argv[0] a path or a name looked up in PATH) with its
// standard input from `in_fd`, its output on `out_fd` and its error output
// on `err_fd` (each -1: /dev/null), and none of the service's other descriptors:
// Asio's sockets are not close-on-exec, and a child must not hold the
// listening socket or any event stream open. Signals the service blocks or
// ignores are back to their defaults. No shell is involved. Throws
// ExecutionFailure when the program cannot be started.
pid_t spawn_child(const std::vector<std::string>& argv, int out_fd, int err_fd, int in_fd = -1);

// Whether `program` is an executable file in one of PATH's folders.
bool program_on_path(std::string_view program);

struct CommandResult {
  int exit_code = -1;  // -1: ended by a signal or by the timeout
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a short command to its end and gathers its output, killing it after
// `timeout`. Blocks: call it off the event loop.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace vz::executors
