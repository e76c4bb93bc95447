/*
 * Drops log messages below one process-wide level, prints the rest to stderr through spdlog and
 * then shows them to an optional observer. log_message drives this: it checks g_level, finds or
 * makes the spdlog logger of the given name, and calls the observer last. The named loggers share
 * one sink and so one line format. Message text is written as given; escape_log_text is a separate
 * step for callers.
 */
#include "vurozivoze/core/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "core/utf8.hpp"

namespace vz {
namespace {

std::atomic<LogLevel> g_level{LogLevel::INFO};
// Held both while g_observer is replaced and while it runs; g_level is atomic instead, so a
// filtered message takes no lock.
std::mutex g_observer_mutex;
LogObserver g_observer;

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return spdlog::level::debug;
    case LogLevel::INFO:
      return spdlog::level::info;
    case LogLevel::WARNING:
      return spdlog::level::warn;
    case LogLevel::ERROR:
      return spdlog::level::err;
    case LogLevel::CRITICAL:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// spdlog's own level names are lower case and say "warn"; the log shows the
// conventional upper-case names.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::critical:
        name = "CRITICAL";
        break;
      default:
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

std::shared_ptr<spdlog::sinks::stderr_sink_mt> shared_sink() {
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be added before set_pattern, which compiles the pattern and looks up %* among
    // the flags known by then.
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S - %n - %* - %v");
    s->set_formatter(std::move(formatter));
    return s;
  }();
  return sink;
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view name) {
  static std::mutex mutex;
  // Makes lookup and registration one step: register_logger throws on a name already taken, which
  // two threads logging first under the same name could cause.
  std::lock_guard lock(mutex);
  std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  auto logger = std::make_shared<spdlog::logger>(key, shared_sink());
  logger->set_level(spdlog::level::trace);  // filtering is done by the process level
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace

LogLevel log_level_from_name(std::string_view name) {
  std::string upper(name);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "DEBUG") return LogLevel::DEBUG;
  if (upper == "INFO") return LogLevel::INFO;
  if (upper == "WARNING" || upper == "WARN") return LogLevel::WARNING;
  if (upper == "ERROR") return LogLevel::ERROR;
  if (upper == "CRITICAL" || upper == "FATAL") return LogLevel::CRITICAL;
  return LogLevel::INFO;
}

void setup_log(LogLevel level) { g_level = level; }

LogLevel current_log_level() { return g_level; }

void log_message(std::string_view logger, LogLevel level, std::string_view message) {
  if (static_cast<int>(level) < static_cast<int>(g_level.load())) return;
  // The message is an argument, not the format string, so braces in it are printed as they are.
  logger_for(logger)->log(to_spdlog(level), "{}", message);
  std::lock_guard lock(g_observer_mutex);
  // Runs under the lock, so an observer must not call set_log_observer or log at a level that
  // passes: the mutex is not recursive.
  if (g_observer) g_observer(logger, level, message);
}

std::string escape_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned c = p[i];
    if (c >= 0x80) {
      const Utf8Step step = utf8_step(p + i, text.size() - i);
      if (step.valid) {
        out.append(text.data() + i, step.length);
        i += step.length;
        continue;
      }
    } else if (c >= 0x20 && c != 0x7F) {
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Control bytes end up here, so a newline becomes \x0a. An ill-formed sequence is escaped one
    // byte per turn, whatever its step.length: E2 82 followed by "A" gives \xe2\x82A.
    out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    ++i;
  }
  return out;
}

// Waits for a running observer call to end, so the old observer is no longer in use once this
// returns.
void set_log_observer(LogObserver observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

}  // namespace vz
