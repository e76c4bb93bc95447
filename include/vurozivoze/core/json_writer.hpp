#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vz {

// The two text forms the service writes.
//  - Compact: the HTTP body form: "," and ":" separators, well-formed UTF-8
//    as it stands, control characters (NUL included) as escapes, NaN and
//    infinities as null.
//  - Canonical: the form of digests and the event stream: ", " and ": "
//    separators, everything outside printable ASCII escaped as \uXXXX
//    (surrogate pairs above U+FFFF), NaN and infinities as NaN, Infinity and
//    -Infinity.
// In both, each ill-formed UTF-8 sequence of a string is written as U+FFFD, so
// the text is always valid JSON whatever bytes it was given. Doubles are
// always the shortest round-trip text with a point or exponent.
enum class JsonStyle { Compact, Canonical };

// A streaming JSON writer that appends to a caller-owned string. Separators
// are placed automatically; the caller only states the structure. It does not
// check that the structure is well formed: that is the caller's contract.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonStyle style = JsonStyle::Compact) noexcept
      : out_(out), style_(style) {}

  JsonStyle style() const noexcept { return style_; }
  // The text written so far, for writers that append pieces of it directly;
  // a writer that builds a tree (`build_json_value`) has none and throws.
  std::string& buffer();

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void number(double value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void boolean(bool value);
  void null();
  // A JSON tree; with `sort_keys` the members of every object are written in
  // ascending code-point order of their keys.
  void value(const boost::json::value& v, bool sort_keys = false);
  // Text that is already one complete JSON value.
  void raw_value(std::string_view json_text);

  // Writes `text` as a quoted JSON string in `style` (shared with the event
  // stream and the digests).
  static void append_quoted(std::string& out, std::string_view text, JsonStyle style);

 private:
  static void append_quoted_compact(std::string& out, std::string_view text);
  struct Tree;
  friend boost::json::value build_json_value(const std::function<void(JsonWriter&)>& write);
  JsonWriter(std::string& scratch, Tree& tree) noexcept
      : out_(scratch), style_(JsonStyle::Compact), tree_(&tree) {}

  void before_value();

  std::string& out_;
  JsonStyle style_;
  Tree* tree_ = nullptr;  // set when building a tree instead of text
  bool need_separator_ = false;
  bool after_key_ = false;
};

// Whole-value helpers.
std::string to_json_text(const boost::json::value& v, JsonStyle style = JsonStyle::Compact,
                         bool sort_keys = false);

// The one value that `write` writes, built as a tree rather than text. Unlike
// a round trip through text, NaN and infinities stay the doubles they are.
boost::json::value build_json_value(const std::function<void(JsonWriter&)>& write);

}  // namespace vz
