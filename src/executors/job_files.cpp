/*
 * Passes a job between the service and its worker as files in one directory. make_job_directory()
 * comes first, then write_job_request() and read_job_request(); write_job_exit() and
 * read_job_exit() carry the result back, and rethrow_job_failure() turns it into an exception.
 * Both JSON files are renamed into place once complete. Reading is lenient on members: a missing
 * one, or one of the wrong type, becomes an empty text, list or object, or 0.
 */
#include "executors/job_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <cctype>
#include <fstream>
#include <sstream>

#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/json_writer.hpp"

namespace vz::executors {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, with no error.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text_atomically(const fs::path& file, const std::string& text) {
  const fs::path temp = file.string() + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed here because the destructor would swallow a write error, and a cut file would then
    // be renamed into place.
    if (!out.flush()) throw std::runtime_error("Cannot write " + temp.string());
  }
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // replaces an older file in one step.
  fs::rename(temp, file);
}

std::string string_member(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Negative, fractional and missing numbers all give 0, which for the limits means none.
std::uint64_t number_member(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (v && v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

}  // namespace

void write_job_request(const fs::path& job_dir, const JobRequest& r) {
  std::string text;
  JsonWriter w(text, JsonStyle::Compact);
  w.begin_object();
  w.key("node_type");
  w.string(r.node_type);
  w.key("node_id");
  w.string(r.node_id);
  w.key("config");
  w.value(r.config);
  w.key("plugin_dirs");
  w.begin_array();
  for (const auto& d : r.plugin_dirs) w.string(d);
  w.end_array();
  w.key("memory_limit_mb");
  w.integer(static_cast<std::int64_t>(r.memory_limit_mb));
  w.key("cpu_seconds");
  w.integer(static_cast<std::int64_t>(r.cpu_seconds));
  w.end_object();
  write_text_atomically(job_dir / kRequestFile, text);
}

JobRequest read_job_request(const fs::path& job_dir) {
  const boost::json::value doc = parse_json(read_text(job_dir / kRequestFile));
  const auto& o = doc.as_object();
  JobRequest r;
  r.node_type = string_member(o, "node_type");
  r.node_id = string_member(o, "node_id");
  if (const auto* c = o.if_contains("config"); c && c->is_object()) r.config = c->get_object();
  if (const auto* dirs = o.if_contains("plugin_dirs"); dirs && dirs->is_array())
    for (const auto& d : dirs->get_array())
      if (d.is_string()) r.plugin_dirs.emplace_back(d.get_string());
  r.memory_limit_mb = number_member(o, "memory_limit_mb");
  r.cpu_seconds = number_member(o, "cpu_seconds");
  return r;
}

void write_job_exit(const fs::path& job_dir, const JobExit& e) {
  std::string text;
  JsonWriter w(text, JsonStyle::Compact);
  w.begin_object();
  w.key("status");
  w.string(e.status);
  w.key("kind");
  w.integer(static_cast<std::int64_t>(e.kind));
  w.key("message");
  w.string(e.message);
  w.end_object();
  write_text_atomically(job_dir / kExitFile, text);
}

std::optional<JobExit> read_job_exit(const fs::path& job_dir) {
  std::error_code ec;
  if (!fs::exists(job_dir / kExitFile, ec)) return std::nullopt;
  try {
    const boost::json::value doc = parse_json(read_text(job_dir / kExitFile));
    const auto& o = doc.as_object();
    JobExit e;
    e.status = string_member(o, "status");
    e.kind = static_cast<ErrorKind>(number_member(o, "kind"));
    e.message = string_member(o, "message");
    return e;
  } catch (const std::exception&) {
    // A file that cannot be parsed is treated like a missing one, so the caller has a single case
    // for a worker that left no usable result.
    return std::nullopt;
  }
}

// Conflict comes back as OperationCancelled, and kinds without a case of their own become
// ExecutionFailure.
void rethrow_job_failure(const JobExit& exit) {
  switch (exit.kind) {
    case ErrorKind::InvalidArgument:
      throw InvalidArgument(exit.message);
    case ErrorKind::NotFound:
      throw NotFound(exit.message);
    case ErrorKind::TypeError:
      throw TypeError(exit.message);
    case ErrorKind::Conflict:
      throw OperationCancelled(exit.message);
    case ErrorKind::Internal:
      throw InternalError(exit.message);
    default:
      throw ExecutionFailure(exit.message);
  }
}

std::string last_lines(const fs::path& file, std::size_t lines) {
  std::string text = read_text(file);
  if (text.size() > 4096) text.erase(0, text.size() - 4096);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Steps back one newline for each line wanted: for "a\nb\nc" and 2 lines, the position goes 5,
  // 3, 1 and then past the newline to 2, giving "b\nc". With fewer lines than wanted the search
  // ends at npos and the whole text is returned.
  std::size_t at = text.size();
  for (std::size_t n = 0; n < lines && at != std::string::npos && at > 0; ++n)
    at = text.rfind('\n', at - 1);
  if (at != std::string::npos && at < text.size() && text[at] == '\n') ++at;
  return at == std::string::npos ? text : text.substr(at);
}

// Works on bytes: the first 40 are kept and each unfit one becomes '_', so "a/b c" gives "a_b_c".
// An empty label becomes "node".
std::string safe_label(std::string_view label) {
  std::string out;
  for (const char c : label.substr(0, 40))
    out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
  return out.empty() ? std::string("node") : out;
}

fs::path make_job_directory(const fs::path& work_dir, std::string_view label) {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path jobs = work_dir / "jobs";
  fs::create_directories(jobs);
  ::chmod(work_dir.c_str(), 0700);
  ::chmod(jobs.c_str(), 0700);
  // The process id keeps processes on one machine apart and the counter the calls within one, as
  // in "load-4711-0". mkdir fails on a name that exists, such as one left by an earlier process
  // with the same id, and the next number is tried; other errors are thrown.
  for (;;) {
    const fs::path dir = jobs / (safe_label(label) + "-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "Cannot make " + dir.string());
  }
}

}  // namespace vz::executors
