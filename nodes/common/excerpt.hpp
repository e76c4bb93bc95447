#pragma once

// Quoting what a user's file holds in a message: a short excerpt, never a
// whole line or cell, so that a message neither floods a client nor repeats
// more of a file than it needs to point at the fault.

#include <cstddef>
#include <string>
#include <string_view>

namespace vz::nodes {

inline constexpr std::size_t kExcerptChars = 40;

// `text` in double quotes, cut after `max` bytes (at a UTF-8 character
// boundary) with "..." when longer.
inline std::string quoted_excerpt(std::string_view text, std::size_t max = kExcerptChars) {
  if (text.size() <= max) return "\"" + std::string(text) + "\"";
  std::size_t cut = max;
  // Never end inside a multi-byte character: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + std::string(text.substr(0, cut)) + "...\"";
}

}  // namespace vz::nodes
