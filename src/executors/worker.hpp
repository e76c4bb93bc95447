#pragma once

#include <filesystem>
#include <vector>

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

// The worker started ahead of its job (see job_channel.hpp): loads the
// plug-in units of `preload` (plug-in directories) while it waits, then
// waits on its standard input for one job, sends its output and error output
// to the descriptor that came with it and runs it as run_worker_job does.
// Ends with 0 and no job when the service closes the channel first: a
// waiting worker never outlives the service.
int run_waiting_worker(const std::vector<std::filesystem::path>& preload);

// The worker template (see job_channel.hpp): loads the plug-in units of
// `preload`, then answers each request on its standard input with a
// waiting worker made as a copy of itself (already started, linked and
// loaded; the service is its parent), loading the request's plug-in units
// first. Never runs a job itself: it returns 0 when the service closes the
// channel; each copy ends the process with what its job gives (as
// run_waiting_worker), its output flushed but without the exit handlers.
int run_worker_template(const std::vector<std::filesystem::path>& preload);

// Called by the worker program when an allocation failed: writes the exit
// file and ends the process with kWorkerOutOfMemory. Never returns.
[[noreturn]] void worker_out_of_memory();

}  // namespace vz::executors
