/*
 * Converts timestamps to and from ISO-style local time with up to six decimals. The text names no
 * time zone, so it reads back as the same instant only under the same zone rules.
 */
#include "vurozivoze/core/timestamp.hpp"

#include <cstdio>
#include <ctime>

namespace vz {

Timestamp now_timestamp() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::size_t append_timestamp(std::string& out, Timestamp t) {
  using namespace std::chrono;
  // floor rounds down before 1970 as well, which keeps micros from 0 to 999999: -0.25 s splits
  // into -1 s and 750000.
  const auto secs = floor<seconds>(t);
  const auto micros = (t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", (long long)micros);
  out.append(buf, n);
  return static_cast<std::size_t>(n);
}

std::string format_timestamp(Timestamp t) {
  std::string out;
  append_timestamp(out, t);
  return out;
}

bool parse_timestamp(std::string_view text, Timestamp& out) {
  std::tm tm{};
  int consumed = 0;
  std::string s(text);
  // Nineteen characters is the full width of the date and time, so a shortened field such as a
  // one-digit month is refused.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19)
    return false;
  long long micros = 0;
  std::size_t i = 19;
  if (i < s.size()) {
    if (s[i] != '.') return false;
    int digits = 0;
    for (++i; i < s.size(); ++i, ++digits) {
      if (s[i] < '0' || s[i] > '9' || digits == 6) return false;
      micros = micros * 10 + (s[i] - '0');
    }
    if (digits == 0) return false;
    // Scales to microseconds: ".5" has one digit, so 5 is multiplied by ten five times to give
    // 500000.
    for (; digits < 6; ++digits) micros *= 10;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  const std::time_t tt = std::mktime(&tm);
  if (tt == -1) return false;
  out = std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::system_clock::from_time_t(tt)) +
        std::chrono::microseconds(micros);
  return true;
}

long long unix_time_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vz
