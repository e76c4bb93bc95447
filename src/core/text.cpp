/*
 * Small text helpers that return new strings or counts and leave their input alone.
 */
#include "vurozivoze/core/text.hpp"

#include <cctype>

namespace vz {

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Nothing but white space; past this point `last` is always found.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so C3 A9 counts once. The
// text is not validated.
std::int64_t code_point_count(std::string_view text) {
  std::int64_t count = 0;
  for (unsigned char byte : text)
    if ((byte & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace vz
