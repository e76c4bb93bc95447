#pragma once

#include <string>
#include <string_view>

namespace vz {

// `s` without white space (space, tab, CR, LF) at either end.
std::string trim(std::string_view s);

// `s` with ASCII letters in lower case.
std::string to_lower(std::string_view s);

}  // namespace vz
