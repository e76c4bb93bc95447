#include "executors/worker.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "executors/job_channel.hpp"
#include "executors/job_files.hpp"
#include "nodes/registry.hpp"
#include "vurozivoze/nodes/node_base.hpp"
#include "vurozivoze/nodes/portable_value.hpp"

namespace vz::executors {
namespace fs = std::filesystem;

namespace {

// Where the exit file goes when memory runs out: set before any work, read
// without allocating.
char g_exit_file[4096];
std::uint64_t g_memory_limit_mb = 0;

void apply_limits(const JobRequest& request) {
  if (request.memory_limit_mb > 0) {
    // The data limit counts what malloc maps; few arenas keep its reserved
    // but unused address space from tripping the limit long before the node
    // used that much.
    mallopt(M_ARENA_MAX, 2);
    const rlim_t bytes = static_cast<rlim_t>(request.memory_limit_mb) << 20;
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_DATA, &limit);
  }
  if (request.cpu_seconds > 0) {
    // The limit counts the process's whole life; a worker started ahead of
    // its job has already spent a little on starting.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const rlim_t spent = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec);
    const rlimit limit{spent + request.cpu_seconds, spent + request.cpu_seconds + 1};
    setrlimit(RLIMIT_CPU, &limit);
  }
}

}  // namespace

void worker_out_of_memory() {
  // Written by hand: the allocator has just failed us.
  static const char text[] =
      R"({"status": "memory", "kind": 6, "message": "Node process passed its memory limit"})";
  if (g_exit_file[0] != '\0') {
    const int fd = ::open(g_exit_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      [[maybe_unused]] auto n = ::write(fd, text, sizeof text - 1);
      ::close(fd);
    }
  }
  static const char line[] = "worker: out of memory under its limit\n";
  [[maybe_unused]] auto n = ::write(2, line, sizeof line - 1);
  ::_exit(kWorkerOutOfMemory);
}

int run_worker_job(const fs::path& job_dir) {
  const std::string exit_path = (job_dir / kExitFile).string();
  std::strncpy(g_exit_file, exit_path.c_str(), sizeof g_exit_file - 1);
  JobExit failure;
  try {
    const JobRequest request = read_job_request(job_dir);
    g_memory_limit_mb = request.memory_limit_mb;
    apply_limits(request);

    NodeRegistry registry;
    for (const auto& dir : request.plugin_dirs) load_plugin_directory(registry, dir);
    std::unique_ptr<WorkflowNode> node =
        registry.create_node(request.node_type, request.node_id, request.config);

    InputMap inputs;
    {
      const fs::path file = job_dir / kInputsFile;
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw ExecutionFailure("Cannot open " + file.string());
      PortableReader reader(fd, "Value file '" + file.string() + "'", PortableContent::Inputs,
                            &registry.value_codecs());
      inputs = reader.inputs();
      reader.finish();
      ::close(fd);
    }

    boost::asio::io_context io;
    auto work = [&]() -> boost::asio::awaitable<NodeOutputs> {
      co_return co_await node->_execute_impl(inputs);
    };
    auto future = boost::asio::co_spawn(io, work(), boost::asio::use_future);
    io.run();
    const NodeOutputs outputs = future.get();

    save_portable_outputs(job_dir / kOutputsFile, outputs, &registry.value_codecs());
    write_job_exit(job_dir,
                   JobExit{.status = "completed", .kind = ErrorKind::Failed, .message = {}});
    return 0;
  } catch (const Error& e) {
    failure = JobExit{.status = "failed", .kind = e.kind(), .message = e.message()};
  } catch (const std::exception& e) {
    failure = JobExit{.status = "failed", .kind = ErrorKind::Failed, .message = e.what()};
  }
  std::cerr << "worker: " << failure.message << std::endl;
  // A directory that cannot take the exit file either (the reason the work
  // failed, perhaps) leaves the service to say so from the error output.
  try {
    write_job_exit(job_dir, failure);
  } catch (const std::exception& e) {
    std::cerr << "worker: cannot write its exit status: " << e.what() << std::endl;
  }
  return kWorkerFailed;
}

namespace {

// Best effort: mapped and linked now, the job's own loading of the same unit
// is only a lookup. A unit that fails here fails again in the job, which
// says so in its exit file.
void preload_units(const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) ::dlopen((dir / "node.so").c_str(), RTLD_NOW | RTLD_LOCAL);
}

// A waiting worker's life once started: its job from standard input, its
// output to the job's descriptor, standard input then /dev/null.
int wait_for_job() {
  std::optional<ChannelMessage> job = receive_message(0);
  if (!job || job->fd < 0) return 0;  // the service closed the channel: no job will come
  ::dup2(job->fd, 1);
  ::dup2(job->fd, 2);
  ::close(job->fd);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(null_fd, 0);
  ::close(null_fd);
  return run_worker_job(job->text);
}

// A copy shares its pages with the template until it writes them, and the
// first write to each costs a page fault (dear under virtualisation). Taking
// its own copy of every writable page while it waits (a few hundred
// kilobytes) keeps most of those faults out of the job's time.
constexpr std::uintptr_t kLargestOwnedMapping = std::uintptr_t{8} << 20;

// It reads and writes memory that belongs to no object of its own (globals'
// padding among it), which is the point: not a matter for AddressSanitizer.
__attribute__((no_sanitize("address"))) void own_writable_pages() {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  char line[512];
  while (std::fgets(line, sizeof line, maps)) {
    std::uintptr_t start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p' || std::strstr(line, "[stack]"))
      continue;
    // Large writable mappings are reservations, not data the job will touch
    // (a sanitizer's shadow memory is terabytes of them): leave them be.
    if (end - start > kLargestOwnedMapping) continue;
    for (std::uintptr_t at = start; at < end; at += page) {
      auto* byte = reinterpret_cast<volatile char*>(at);
      *byte = *byte;
    }
  }
  std::fclose(maps);
}

std::vector<fs::path> lines_of(const std::string& text) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

int run_waiting_worker(const std::vector<fs::path>& preload) {
  preload_units(preload);
  return wait_for_job();
}

int run_worker_template(const std::vector<fs::path>& preload) {
  preload_units(preload);
  for (;;) {
    std::optional<ChannelMessage> request = receive_message(0);
    if (!request) return 0;  // the service closed the channel
    if (request->fd >= 0) ::close(request->fd);
    preload_units(lines_of(request->text));
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return kWorkerFailed;
    // A copy of this process whose parent is the service, as if the service
    // had started it: the service follows it and reaps it like any worker.
    // This process has one thread, so the copy is a clean one.
    const long pid = ::syscall(SYS_clone, CLONE_PARENT, nullptr, nullptr, nullptr, 0);
    if (pid == 0) {
      ::dup2(ends[1], 0);  // its job channel in place of this process's
      ::close(ends[0]);
      ::close(ends[1]);
      own_writable_pages();
      const int code = wait_for_job();
      // The job's files are written and closed. Ending without the exit
      // handlers spares the copy the destructors of everything the template
      // loaded (a few milliseconds); what is left in the output buffers goes
      // to the job's stderr.log first.
      std::cout.flush();
      std::cerr.flush();
      std::fflush(nullptr);
      ::_exit(code);
    }
    ::close(ends[1]);
    const bool sent = pid > 0 && send_message(0, std::to_string(pid), ends[0]);
    ::close(ends[0]);
    if (!sent && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);  // the service reaps it
  }
}

}  // namespace vz::executors
