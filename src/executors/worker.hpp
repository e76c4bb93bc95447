#pragma once

#include <filesystem>

namespace vz::executors {

// The worker program's work for one job directory (see job_files.hpp): sets
// its limits, loads the plug-ins the request names, builds the node from its
// configuration, reads the inputs, runs the node type's work on a loop of its
// own and writes the outputs and the exit file. Returns the process's exit
// code: 0 when the work completed, kWorkerFailed when it failed (the exit
// file says how). Running out of memory under the limit ends the process at
// once with kWorkerOutOfMemory (see worker_main.cpp): a node never carries on
// with a result computed around a failed allocation.
int run_worker_job(const std::filesystem::path& job_dir);

// Called by the worker program when an allocation failed: writes the exit
// file and ends the process with kWorkerOutOfMemory. Never returns.
[[noreturn]] void worker_out_of_memory();

}  // namespace vz::executors
