#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vz {

// `s` without white space (space, tab, CR, LF) at either end.
std::string trim(std::string_view s);

// `s` with ASCII letters in lower case.
std::string to_lower(std::string_view s);
// `s` with ASCII letters in upper case.
std::string to_upper(std::string_view s);

// The length of a UTF-8 text in Unicode code points (bytes that do not
// continue a multi-byte sequence).
std::int64_t code_point_count(std::string_view text);

}  // namespace vz
