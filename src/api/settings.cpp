/*
 * Builds the service's settings from environment variables. Fields start at their defaults, and
 * the small readers leave a field alone when its variable is unset or refused. A refused value
 * does not stop the run: it adds a line to `problems`, the one list that the number and executor
 * readers share by reference, and reading goes on with the next variable. Executor names pass two
 * checks in turn, first that the name is known, then that this machine can run it. The environment
 * must be complete before the call, since the result does not follow later changes.
 */
#include "api/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include "executors/child_process.hpp"
#include "vurozivoze/core/text.hpp"

namespace vz::api {
namespace {

// Copies the text untrimmed and unchecked. Unset keeps the default, but a variable set to nothing
// counts as set: CORS_ORIGINS= replaces "*" with an empty string.
void read(const char* name, std::string& out) {
  if (const char* value = std::getenv(name)) out = value;
}

// A whole number >= 0 from the environment; a problem line otherwise.
void read_count(const char* name, std::uint64_t& out, std::vector<std::string>& problems) {
  const char* value = std::getenv(name);
  if (!value) return;
  const std::string text = trim(value);
  // Parsed into a local, so `out` still holds the earlier value for the problem line to quote and
  // keeps it after a failure.
  std::uint64_t n = 0;
  // from_chars takes no sign for an unsigned type and stops at the first character that is not a
  // digit, hence the check of `end`: "12ms" parses as 12 but stops at "m" and is refused. "-5" and
  // numbers beyond 64 bits come back with an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    problems.push_back(std::string(name) + " must be a whole number, got '" + value + "'; using " +
                       std::to_string(out));
  else
    out = n;
}

// The match is exact and case-sensitive, so "Slurm" is not "slurm"; callers trim the text first.
bool known_executor(const std::string& name) {
  for (const char* known : executors::kExecutorNames)
    if (name == known) return true;
  return false;
}

// The slurm executor submits with Slurm's client; without it a node sent
// there could only fail.
bool usable_executor(const std::string& name, const char* setting, const char* instead,
                     std::vector<std::string>& problems) {
  // The PATH is searched only for 'slurm'; the other names pass without a lookup.
  if (name != "slurm" || executors::program_on_path("sbatch")) return true;
  problems.push_back(std::string(setting) +
                     ": 'slurm' needs Slurm's client, and sbatch is not on the service's PATH; " +
                     instead);
  return false;
}

void read_executor_settings(executors::ExecutorSettings& out, std::vector<std::string>& problems) {
  if (const char* value = std::getenv("VUROZIVOZE_EXECUTOR")) {
    const std::string name = trim(value);
    if (known_executor(name)) {
      // A known name that cannot run here leaves `executor` at its default; usable_executor has
      // already written the problem line.
      if (usable_executor(name, "VUROZIVOZE_EXECUTOR", "using 'inline'", problems))
        out.executor = name;
    } else
      problems.push_back("VUROZIVOZE_EXECUTOR must be 'inline', 'process' or 'slurm', got '" +
                         std::string(value) + "'; using 'inline'");
  }
  if (const char* value = std::getenv("VUROZIVOZE_WORK_DIR")) out.work_dir = trim(value);
  read_count("VUROZIVOZE_WORKER_MEMORY_MB", out.worker_memory_mb, problems);
  read_count("VUROZIVOZE_WORKER_TIME_LIMIT", out.worker_time_limit_s, problems);
  // Each one is a process waiting for work: a few, not a fleet.
  const std::uint64_t warm_before = out.warm_workers;
  read_count("VUROZIVOZE_WARM_WORKERS", out.warm_workers, problems);
  // read_count has already stored the number by now, so the bound is checked afterwards and the
  // saved value put back: 40 is stored, found above 32, reported and replaced by `warm_before`.
  if (out.warm_workers > 32) {
    problems.push_back("VUROZIVOZE_WARM_WORKERS must be at most 32, got " +
                       std::to_string(out.warm_workers) + "; using " + std::to_string(warm_before));
    out.warm_workers = warm_before;
  }
  read_count("VUROZIVOZE_WORK_DIR_MAX_MB", out.stored_outputs_mb, problems);
  if (const char* value = std::getenv("VUROZIVOZE_SLURM_PARTITION"))
    out.slurm_partition = trim(value);
  if (const char* value = std::getenv("VUROZIVOZE_SLURM_OPTIONS")) {
    // The braces matter: with parentheses this line would declare a function instead of a stream.
    std::istringstream words{std::string(value)};
    // Splits on whitespace and knows no quoting, so an option's value has to be joined to it:
    // "--mem=4G --qos=high" gives two options. An extracted word is never empty, so front() has a
    // character to read.
    for (std::string word; words >> word;) {
      // Each one is an sbatch option of its own: anything else would be
      // taken for the job's script.
      if (word.front() == '-')
        out.slurm_options.push_back(word);
      else
        problems.push_back("VUROZIVOZE_SLURM_OPTIONS: '" + word +
                           "' is not an sbatch option (they start with '-'); ignored");
    }
  }
  if (const char* value = std::getenv("VUROZIVOZE_NODE_EXECUTORS")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string item = trim(rest.substr(0, comma));
      // Each round consumes one item, so the loop ends. "a=inline,,b=process" gives "a=inline", an
      // empty item that is skipped without a problem line, then "b=process", after which `rest` is
      // empty.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty()) continue;
      const std::size_t eq = item.find('=');
      const std::string type = eq == std::string::npos ? item : trim(item.substr(0, eq));
      // Splits at the first '='. An item without one gets an empty name, so the check below judges
      // it like a misspelled executor.
      const std::string name = eq == std::string::npos ? std::string() : trim(item.substr(eq + 1));
      if (type.empty() || !known_executor(name)) {
        problems.push_back(
            "VUROZIVOZE_NODE_EXECUTORS: '" + item +
            "' is not node_type=inline, node_type=process or node_type=slurm; ignored");
        continue;
      }
      // Entries are appended in the order written, and a node type named twice is added twice.
      if (usable_executor(name, "VUROZIVOZE_NODE_EXECUTORS", "ignored", problems))
        out.per_node_type.emplace_back(type, name);
    }
  }
}

}  // namespace

ServiceSettings read_service_settings() {
  ServiceSettings settings;
  read("CORS_ORIGINS", settings.cors_origins);
  read("VUROZIVOZE_NODES_DIR", settings.nodes_dir);
  read("DATASET_STORAGE_TYPE", settings.storage.dataset_storage_type);
  read("WORKFLOW_STORAGE_TYPE", settings.storage.workflow_storage_type);
  read("UI_STORE_STORAGE_TYPE", settings.storage.ui_store_storage_type);
  read("VUROZIVOZE_DB_PATH", settings.storage.db_path);
  std::uint64_t lock_wait_ms = settings.storage.db_lock_wait.count();
  read_count("VUROZIVOZE_DB_LOCK_WAIT_MS", lock_wait_ms, settings.problems);
  // Capped at one day, 86,400,000 ms, without a problem line: 100000000 becomes 86400000. The cap
  // also keeps a huge unsigned number from turning negative in the signed milliseconds count.
  settings.storage.db_lock_wait =
      std::chrono::milliseconds(std::min<std::uint64_t>(lock_wait_ms, 24 * 3600 * 1000));
  // Parsed here instead of by read_count because 0 is refused too.
  if (const char* value = std::getenv("VUROZIVOZE_UI_STORE_MAX_BYTES")) {
    const std::string text = trim(value);
    std::size_t bytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || bytes == 0)
      settings.problems.push_back(
          "VUROZIVOZE_UI_STORE_MAX_BYTES must be a positive whole number of bytes, got '" +
          std::string(value) + "'; using " + std::to_string(settings.storage.ui_store_max_bytes));
    else
      settings.storage.ui_store_max_bytes = bytes;
  }
  read_executor_settings(settings.executors, settings.problems);
  // A faulty client configuration must not stop the start-up, so the error ends here.
  try {
    settings.viruvi = ViruviClient::_load_config_from_env();
  } catch (const Error& e) {
    // Switches the variant from the configuration to the message, which is how later code can tell
    // that no client can be built.
    settings.viruvi = std::string(e.what());
    settings.problems.push_back(std::string(e.what()) +
                                "; the design-pool routes fail until it is corrected");
  }
  return settings;
}

}  // namespace vz::api
