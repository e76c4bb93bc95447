#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vz {

// Levels of the process log, with their usual numeric order.
enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// Maps a level name, any case, to its level; WARN and FATAL are other names of
// WARNING and CRITICAL, and an unknown name selects INFO.
LogLevel log_level_from_name(std::string_view name);

// Sets up the process-wide log on standard error; each line reads
// "{%Y-%m-%d %H:%M:%S} - {logger} - {LEVEL} - {message}".
void setup_log(LogLevel level);
// The same from a level name (log_level_from_name); what start-up calls.
inline void setup_logging(std::string_view level_name) {
  setup_log(log_level_from_name(level_name));
}
LogLevel current_log_level();

// Writes one line under a dotted unit name ("vurozivoze.nodes.registry").
void log_message(std::string_view logger, LogLevel level, std::string_view message);

// `text` made safe for a log line: well-formed UTF-8 stays as it is; bytes
// of ill-formed sequences, control characters and DEL become \xHH, and a
// backslash and a double quote are escaped, so that text from a client can
// neither break the log's encoding nor forge a line or a quoted field.
std::string escape_log_text(std::string_view text);

// Sees every line that passes the level filter, after it is written (tests
// read the exact lines a unit logs through this). Pass an empty function to stop.
using LogObserver =
    std::function<void(std::string_view logger, LogLevel level, std::string_view message)>;
void set_log_observer(LogObserver observer);

inline void log_info(std::string_view logger, std::string_view message) {
  log_message(logger, LogLevel::INFO, message);
}
inline void log_warning(std::string_view logger, std::string_view message) {
  log_message(logger, LogLevel::WARNING, message);
}
inline void log_error(std::string_view logger, std::string_view message) {
  log_message(logger, LogLevel::ERROR, message);
}
inline void log_debug(std::string_view logger, std::string_view message) {
  log_message(logger, LogLevel::DEBUG, message);
}

}  // namespace vz
