/*
 * Starts other programs with a controlled set of descriptors and collects the output of commands
 * run under a time limit. run_command hands the write ends of two pipes to spawn_child, drains the
 * read ends with poll until both close or time runs out, then reaps the child. A direct caller of
 * spawn_child gets a bare pid and must wait for it itself.
 */
#include "executors/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vurozivoze/core/errors.hpp"

extern char** environ;

namespace vz::executors {

pid_t spawn_child(const std::vector<std::string>& argv, int out_fd, int err_fd, int in_fd) {
  // The child performs these actions in the order added, so the copies onto 0 to 2 exist before
  // everything from 3 up is closed.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of the service's beyond the standard three: not the listening
  // socket, not a client's connection, not the database.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals stay so across exec, hence the empty mask and the default handling
  // of these three.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawnp(&pid, argv.at(0).c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw ExecutionFailure("Cannot start " + argv.at(0) + ": " + std::strerror(rc));
  return pid;
}

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps the pipe out of unrelated children; dup2 clears the flag on the child's
    // copies.
    if (::pipe2(fd, O_CLOEXEC) != 0)
      throw ExecutionFailure(std::string("Cannot make a pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_write() {
    ::close(fd[1]);
    // Keeps the destructor from closing a number that may by then belong to another file.
    fd[1] = -1;
  }
};

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  Pipe out, err;
  const pid_t pid = spawn_child(argv, out.fd[1], err.fd[1]);
  // While the parent holds a write end, its read end never reports end of file and the loop would
  // last until the deadline.
  out.close_write();
  err.close_write();

  CommandResult result;
  // A fixed instant, so arriving output does not extend the limit: with 5000 ms allowed and 3200
  // gone, poll waits at most 1800.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that timed out or was ended by a signal leaves exit_code at its initial value.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// Whether `program` is an executable file in one of PATH's folders.
bool program_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    // "/usr/bin::/bin" yields "/usr/bin", an empty entry that is skipped, then "/bin"; with no
    // colon left, the rest is the last entry.
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.empty() && ::access((dir + "/" + std::string(program)).c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

}  // namespace vz::executors
