// The worker program: runs one node execution from a job directory.
//   vurozivoze_worker <job directory>
//   vurozivoze_worker --wait [<plug-in directory> ...]
//   vurozivoze_worker --serve [<plug-in directory> ...]
// The second form is started ahead of its job and receives it on its
// standard input (see job_channel.hpp), the plug-ins named already loaded;
// the third makes such workers as copies of itself, on request.

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <typeinfo>
#include <vector>

#include "executors/worker.hpp"

// Every exception thrown in the process passes here first (the program
// exports the symbol, so the framework and the plug-ins bind to it). An
// allocation failure ends the worker as out of memory instead of reaching
// code that would catch it and carry on with a different result.
// (The C library's headers declare it with an untyped second argument.)
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type_info, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const auto real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  const auto* type = static_cast<const std::type_info*>(type_info);
  if (type && (*type == typeid(std::bad_alloc) || *type == typeid(std::bad_array_new_length)))
    vz::executors::worker_out_of_memory();
  real(object, type_info, destroy);
  __builtin_unreachable();
}

int main(int argc, char** argv) {
  const bool waiting = argc >= 2 && std::strcmp(argv[1], "--wait") == 0;
  const bool serving = argc >= 2 && std::strcmp(argv[1], "--serve") == 0;
  if (!waiting && !serving && argc != 2) {
    std::fprintf(stderr, "usage: %s <job directory> | --wait|--serve [<plug-in directory> ...]\n",
                 argv[0]);
    return 64;
  }
  std::set_new_handler([] { vz::executors::worker_out_of_memory(); });
  const std::vector<std::filesystem::path> preload(argv + std::min(argc, 2), argv + argc);
  if (waiting) return vz::executors::run_waiting_worker(preload);
  if (serving) return vz::executors::run_worker_template(preload);
  return vz::executors::run_worker_job(argv[1]);
}
