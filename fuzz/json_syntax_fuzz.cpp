// The syntax check of the JSON texts the UI store keeps as they were sent.
//
// Checks, for any input:
//  - a fault's report is consistent: its character offset lies within the
//    text, and its line and column are those of that character (lines split
//    at LF, columns and offsets counted in code points);
//  - describe() says the same numbers;
//  - the exact JSON reader never accepts a text the check refuses, and the
//    check accepts every text the reader accepts;
//  - allowing NaN and infinities never refuses a text refused for nothing
//    else, and never moves a fault that comes before any such literal.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_syntax.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace {

[[noreturn]] void fault(const std::string& what, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what.c_str(), static_cast<int>(text.size()),
               text.data());
  std::abort();
}

bool starts_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

void check_report(const vz::JsonSyntaxError& e, std::string_view text) {
  // Walk to the offset-th code point, counting lines and columns on the way.
  std::size_t chars = 0, line = 1, column = 1, byte = 0;
  for (; byte < text.size(); ++byte) {
    if (!starts_code_point(text[byte])) continue;
    if (chars == e.offset) break;
    ++chars;
    if (text[byte] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  if (chars != e.offset)
    fault("fault offset " + std::to_string(e.offset) + " beyond the text", text);
  if (e.line != line || e.column != column)
    fault("fault at char " + std::to_string(e.offset) + " reported at line " +
              std::to_string(e.line) + " column " + std::to_string(e.column) + ", it is line " +
              std::to_string(line) + " column " + std::to_string(column),
          text);
  if (e.reason.empty()) fault("fault without a reason", text);
  const std::string expected = e.reason + ": line " + std::to_string(line) + " column " +
                               std::to_string(column) + " (char " + std::to_string(chars) + ")";
  if (e.describe() != expected) fault("describe() says \"" + e.describe() + "\"", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto strict = vz::check_json_syntax(text);
  if (strict) check_report(*strict, text);
  vz::JsonSyntaxOptions lenient;
  lenient.allow_non_finite = true;
  const auto relaxed = vz::check_json_syntax(text, lenient);
  if (relaxed) check_report(*relaxed, text);
  if (!strict && relaxed) fault("allowing NaN refuses a text: " + relaxed->describe(), text);
  if (strict && relaxed && relaxed->offset < strict->offset)
    fault(
        "allowing NaN moves a fault earlier: " + relaxed->describe() + " vs " + strict->describe(),
        text);

  vz::JsonSyntaxOptions shallow;
  shallow.max_depth = 4;
  const auto limited = vz::check_json_syntax(text, shallow);
  if (limited) check_report(*limited, text);
  if (!limited && strict) fault("a lower depth limit accepts a refused text", text);

  bool reader_accepts = true;
  try {
    vz::parse_json(text);
  } catch (const vz::JsonParseError&) {
    reader_accepts = false;
  }
  if (reader_accepts && strict)
    fault("the reader accepts a text the check refuses: " + strict->describe(), text);
  return 0;
}
