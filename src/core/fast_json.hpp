#pragma once

// simdjson as the first reader of short JSON texts, before the service's own
// syntax checker: several times faster on texts with short tokens. Callers
// keep one parser per thread and nesting bound; a parser keeps its buffers
// (about 14 times the largest text it read) for its next text, hence the
// size bound.

#include <simdjson.h>

#include <cstddef>
#include <string_view>

namespace vz {

inline constexpr std::size_t kFastJsonMaxBytes = std::size_t{256} << 10;

// True, with `root` set, when `text` is at most kFastJsonMaxBytes long and
// simdjson takes it as strict JSON nested at most `depth` deep. False means
// nothing about the text: the caller's own reader decides.
bool fast_json_read(simdjson::dom::parser& parser, std::string_view text, std::size_t depth,
                    simdjson::dom::element& root);

}  // namespace vz
