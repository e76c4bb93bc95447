#pragma once

#include <chrono>
#include <string>

namespace vz {

// A local wall-clock date and time with microsecond precision. It is kept as
// a system-clock instant and shown in the process's local time zone.
using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

Timestamp now_timestamp();

// ISO 8601 extended local time without zone; a six-digit fraction only when
// the microseconds are not zero: 2024-05-01T14:03:22.153001, 2024-05-01T14:03:22.
std::string format_timestamp(Timestamp t);
// Appends the same text; returns the number of bytes written.
std::size_t append_timestamp(std::string& out, Timestamp t);

// Reads the form above (a fraction of 1 to 6 digits is accepted); false when
// the text is not such a timestamp.
bool parse_timestamp(std::string_view text, Timestamp& out);

// Whole milliseconds since the Unix epoch (ids of workflows and nodes).
long long unix_time_ms();

}  // namespace vz
