/*
 * Starts a program with fork and execve, sends its two output streams to temporary files, and
 * watches it by polling. The parent reads those files afresh at each look, so output can be
 * searched while the child still runs. status_ records whether the child has been reaped, which
 * decides what the destructor must still do. The free functions serve tests of a network service:
 * choose a port, find the binary, start it as a ChildProcess, then wait until it accepts
 * connections.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vz::testing {
namespace {

// A file that does not exist yet reads as empty, which lets the parent poll before the child has
// created it.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int counter = 0;

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& cwd) {
  // The process id separates test programs running side by side, and the counter separates the
  // children of one program.
  const std::string base =
      "/tmp/vz_child_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  out_path_ = base + ".out";
  err_path_ = base + ".err";
  std::vector<std::string> env_strings;
  // The sanitizers' settings reach the program too, so that a sanitized build
  // checks it under the same rules as the tests themselves.
  for (const char* keep :
       {"PATH", "HOME", "LANG", "TZ", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env_strings.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The output paths are absolute, so the change of directory does not move them, but a relative
    // `program` is looked up from `cwd`. Failures leave through _exit, which skips the exit
    // handlers and buffered output copied from the parent.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The pointers borrow from strings that stay alive until execve replaces the process; both
    // arrays must end in a null pointer.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // A status_ of -1 means not yet reaped. After wait() has collected the child its id may belong
  // to another process, so it must not be signalled here.
  if (pid_ > 0 && status_ == -1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

int ChildProcess::wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // An exit code is passed on as it is; death by a signal becomes 128 plus its number, so
      // SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Any value but -1 tells the destructor that the child is gone; the caller gets -1 for the
  // time-out.
  status_ = -2;
  return -1;
}

// Returns without waiting for the effect; a later wait() collects the exit.
void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

std::string ChildProcess::stdout_text() const { return read_file(out_path_); }
std::string ChildProcess::stderr_text() const { return read_file(err_path_); }

// Searches the whole output each time, so a text written in several pieces is still found, as is
// one printed before the call.
bool ChildProcess::wait_for_stdout(const std::string& text, int timeout_ms) const {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (stdout_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ChildProcess::wait_for_stderr(const std::string& text, int timeout_ms) const {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (stderr_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

unsigned short free_port() {
  // Ports the kernel hands out for outgoing connections (32768 and up by
  // default) could be taken by any client between this check and the
  // service's bind, so the port is drawn below that range.
  static std::mt19937 rng(
      static_cast<unsigned>(::getpid()) * 7919u +
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Gives 20000 to 31999.
    const auto port = static_cast<unsigned short>(20000 + rng() % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // A successful bind shows that the port is free. The socket is closed before returning so that
    // the service can bind it.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free loopback port found");
}

std::string service_binary() {
  const char* build = std::getenv("VZ_BUILD_DIR");
  return std::string(build ? build : ".") + "/run_vurozivoze";
}

// Allows 20 seconds for the banner, then up to 400 attempts 25 ms apart, about 10 seconds of
// pauses.
bool wait_until_serving(const ChildProcess& process, unsigned short port) {
  if (!process.wait_for_stdout("Press Ctrl+C to stop the server", 20000)) return false;
  for (int attempt = 0; attempt < 400; ++attempt) {
    // Each attempt needs a new socket, as one whose connect failed cannot be relied on for another
    // try.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace vz::testing
