#pragma once

#include <boost/json/value.hpp>
#include <stdexcept>
#include <string_view>

namespace vz {

// The text is not one well-formed JSON value.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses exactly one JSON value (white space around it allowed). Every number
// with a fraction or exponent is read from its own text with an exact
// conversion, so 17-digit doubles come back bit for bit. Throws
// JsonParseError with the reason and the byte offset.
boost::json::value parse_json(std::string_view text);

}  // namespace vz
