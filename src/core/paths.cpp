/*
 * Finds directories from the running process itself, falling back to the current directory when
 * the library or program path cannot be read.
 */
#include "core/paths.hpp"

#include <dlfcn.h>

namespace vz {
namespace fs = std::filesystem;

fs::path framework_directory() {
  Dl_info info{};
  // Looks up the address of this very function, so the answer is the module that contains this
  // code.
  if (dladdr(reinterpret_cast<void*>(&framework_directory), &info) && info.dli_fname) {
    std::error_code ec;
    auto path = fs::canonical(info.dli_fname, ec);
    if (!ec) return path.parent_path();
  }
  return fs::current_path();
}

fs::path executable_directory() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

std::optional<fs::path> resource_directory() {
  std::error_code ec;
  const fs::path dir = executable_directory() / ".." / "share" / "vurozivoze";
  if (fs::is_directory(dir, ec)) return fs::canonical(dir, ec);
  return std::nullopt;
}

}  // namespace vz
