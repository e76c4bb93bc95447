/*
 * Parses a short text with simdjson into the caller's parser, so root stays valid only until that
 * parser's next parse.
 */
#include "core/fast_json.hpp"

#include <algorithm>

namespace vz {

bool fast_json_read(simdjson::dom::parser& parser, std::string_view text, std::size_t depth,
                    simdjson::dom::element& root) {
  if (text.size() > kFastJsonMaxBytes) return false;
  // Depth is fixed at allocation, so a new bound reallocates.
  if (parser.max_depth() != depth &&
      parser.allocate(std::max<std::size_t>(parser.capacity(), 4096), depth))
    return false;
  return !parser.parse(text.data(), text.size(), true).get(root);
}

}  // namespace vz
