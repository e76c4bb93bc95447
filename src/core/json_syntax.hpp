#pragma once

// A syntax check of JSON text that builds nothing: for texts that are kept as
// they were sent (front-end state) and only need to be known well formed.
// Iterative, so any nesting up to the chosen limit costs no stack.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vz {

struct JsonSyntaxOptions {
  // Accept the literals NaN, Infinity and -Infinity as numbers.
  bool allow_non_finite = false;
  // Arrays and objects nested deeper than this are refused.
  std::size_t max_depth = 512;
};

// Where and why a text is not JSON. Line and column count from 1, offset
// from 0; column and offset count characters (code points), not bytes.
struct JsonSyntaxError {
  std::string reason;
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t offset = 0;

  // "{reason}: line L column C (char N)"
  std::string describe() const;
};

// Nothing when `text` is exactly one JSON value with optional white space
// around it; otherwise the first fault.
std::optional<JsonSyntaxError> check_json_syntax(std::string_view text,
                                                 const JsonSyntaxOptions& options = {});

}  // namespace vz
