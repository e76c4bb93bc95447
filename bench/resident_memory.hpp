#pragma once

// The process's resident memory, as the kernel counts it (every page that was
// touched, whoever allocated it): now, at its highest since the last reset,
// and starting a new peak.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vz::bench {

// A "VmRSS:"-style line of /proc/self/status, in kB; -1 when absent.
inline std::int64_t status_kb(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  std::int64_t kb = -1;
  while (f && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, std::strlen(key)) == 0) kb = std::atoll(line + std::strlen(key) + 1);
  if (f) std::fclose(f);
  return kb;
}
inline std::int64_t resident_bytes() { return status_kb("VmRSS") * 1024; }
inline std::int64_t peak_resident_bytes() { return status_kb("VmHWM") * 1024; }
// Starts a new peak from the current resident size.
inline void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace vz::bench
