#pragma once

// Reading one JSON string: its escapes undone, its UTF-8 checked. Built for
// strings dense with escapes (a JSON text sent as a string has an escaped
// quote every few bytes): such a string is unescaped 64 bytes at a time,
// with no branch per escape, where a byte-wise reader pays a mispredicted
// branch for each one.

#include <cstddef>
#include <string>
#include <string_view>

namespace vz {

// The first byte at or after `p` that a string does not simply continue
// with (a quote, a backslash, a control or non-ASCII byte), or `end`.
const char* skip_plain_string_bytes(const char* p, const char* end);

// Reads the string whose content starts at `p`, just after its opening
// quote, and returns the position just after its closing quote. `content`
// is then the string's text: a view of the source when it holds no escape,
// else of `scratch` (whose size may exceed the content's; it is reused from
// string to string). Returns nullptr, with `content` unspecified, when the
// string is not plainly valid JSON: unterminated, a raw control character,
// ill-formed UTF-8, an unknown escape, or a \u escape of an unpaired
// surrogate.
const char* read_json_string(const char* p, const char* end, std::string& scratch,
                             std::string_view& content);

}  // namespace vz
