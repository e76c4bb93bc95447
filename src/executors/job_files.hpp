#pragma once

// The files of one node execution outside the service, in a directory of
// its own below the work directory (readable by the service's user only):
//
//   request.json  what to run: {"node_type", "node_id", "config",
//                 "plugin_dirs": [...], "memory_limit_mb", "cpu_seconds"}
//   inputs.vzv    the input values, in the portable form
//   outputs.vzv   the outputs, written by the worker when the work succeeded
//   exit.json     how it ended: {"status": "completed" | "failed" | "memory",
//                 "kind": error kind, "message": text}, written last
//   stderr.log    the worker's error output
//
// The worker program is the same under every executor that leaves the
// service; only how it is started and followed differs.

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vurozivoze/core/errors.hpp"

namespace vz::executors {

inline constexpr const char* kRequestFile = "request.json";
inline constexpr const char* kInputsFile = "inputs.vzv";
inline constexpr const char* kOutputsFile = "outputs.vzv";
inline constexpr const char* kExitFile = "exit.json";
inline constexpr const char* kStderrFile = "stderr.log";

// Exit codes of the worker program beside 0 (completed).
inline constexpr int kWorkerFailed = 2;  // the node's work failed; exit.json says how
inline constexpr int kWorkerOutOfMemory = 3;

struct JobRequest {
  std::string node_type;
  std::string node_id;
  boost::json::object config;
  std::vector<std::string> plugin_dirs;  // the node type's first
  std::uint64_t memory_limit_mb = 0;     // 0: none
  std::uint64_t cpu_seconds = 0;         // 0: none
};

struct JobExit {
  std::string status;  // "completed", "failed", "memory"
  ErrorKind kind = ErrorKind::Failed;
  std::string message;
};

void write_job_request(const std::filesystem::path& job_dir, const JobRequest& request);
JobRequest read_job_request(const std::filesystem::path& job_dir);
// Written to a temporary name and renamed: a reader sees all of it or none.
void write_job_exit(const std::filesystem::path& job_dir, const JobExit& exit);
// Absent when the worker wrote none (it was killed, or crashed).
std::optional<JobExit> read_job_exit(const std::filesystem::path& job_dir);

// The error a failed job's exit stands for: the node type's own error kind
// and message, as the same work inline would have raised it.
[[noreturn]] void rethrow_job_failure(const JobExit& exit);

// The last `lines` lines of a file (at most its last 4 KiB), trimmed.
std::string last_lines(const std::filesystem::path& file, std::size_t lines);

// `label` (a node's id, which its user chose) cut to letters, digits, '-'
// and '_': fit for a file name or a cluster job's name, never a path.
std::string safe_label(std::string_view label);

// A fresh job directory below `work_dir`/jobs, mode 0700, named after
// `label`.
std::filesystem::path make_job_directory(const std::filesystem::path& work_dir,
                                         std::string_view label);

}  // namespace vz::executors
