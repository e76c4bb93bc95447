#pragma once

// The two readers behind parse_json. The direct one reads a text straight
// into its value in one pass and takes only what is plainly valid; the exact
// one (Boost.JSON's parser, with numbers re-read exactly) decides everything
// the first declines and words every error. Both give the same value for
// any text both take.

#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vz {

// The value of `text`, or nothing when the direct reader leaves it to the
// exact one: not valid JSON (for strings, see read_json_string), nested
// deeper than `max_depth`, an integer of more than 18 digits, an exponent
// of more than four digits, or a number beyond a double's range.
std::optional<boost::json::value> read_json_directly(std::string_view text, std::size_t max_depth);

// The exact reader alone; throws JsonParseError.
boost::json::value read_json_exactly(std::string_view text);

}  // namespace vz
