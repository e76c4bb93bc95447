#pragma once

// Instruction sets beyond the x86-64 baseline, asked of the processor once:
// code built for them (target attributes) runs only where they are present.

namespace vz {

#if defined(__x86_64__)
inline bool has_ssse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

}  // namespace vz
