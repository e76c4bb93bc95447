/*
 * Decides whether a text is one JSON value and, if not, finds the first fault. A simdjson parse
 * goes first; a text it refuses is walked byte by byte by a checker whose verdict is final. That
 * checker keeps a stack of open containers instead of recursing, and its steps share one position:
 * each starts where the last one stopped and returns a fault or nothing. The byte offset of a
 * fault is turned into line, column and character counts only at the end, so valid texts never pay
 * for it.
 */
#include "core/json_syntax.hpp"

#include <algorithm>
#include <vector>

#include "core/fast_json.hpp"
#include "core/json_string_reader.hpp"
#include "core/utf8.hpp"
#include "vurozivoze/core/text.hpp"

namespace vz {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Good for one run: the position and the stack are not reset, and both the text and the options
// are borrowed, so they must outlive it.
class Checker {
 public:
  Checker(std::string_view text, const JsonSyntaxOptions& options) : t_(text), options_(options) {}

  // The byte offset and reason of the first fault, if any.
  std::optional<std::pair<std::size_t, const char*>> run() {
    // True when i_ stands where a value must start, white space already skipped; false when a
    // value has just ended and a comma, a closing bracket or the end of the text must follow.
    bool expecting_value = true;
    skip_space();
    while (true) {
      if (expecting_value) {
        if (i_ >= t_.size()) return fault(i_, "Expecting value");
        const char c = t_[i_];
        if (c == '{' || c == '[') {
          // Tested before the push: with max_depth 2, "[[[" is refused at offset 2. A limit of 0
          // still lets a bare scalar through.
          if (open_.size() >= options_.max_depth) return fault(i_, "Nesting too deep");
          open_.push_back(c);
          ++i_;
          skip_space();
          // Only here may a container close without a value before it. After a comma a value or
          // name is required, so "[1,]" fails at offset 3.
          if (i_ < t_.size() && t_[i_] == (c == '{' ? '}' : ']')) {
            open_.pop_back();
            ++i_;
            expecting_value = false;
          } else if (c == '{') {
            if (auto f = member_name()) return f;
          }
          continue;
        }
        if (auto f = scalar()) return f;
        expecting_value = false;
        continue;
      }
      skip_space();
      if (open_.empty()) {
        if (i_ != t_.size()) return fault(i_, "Extra data");
        return std::nullopt;
      }
      const char close = open_.back() == '{' ? '}' : ']';
      // A bracket of the wrong kind, as in "[1}", falls through to the delimiter fault below.
      if (i_ < t_.size() && t_[i_] == close) {
        open_.pop_back();
        ++i_;
        continue;
      }
      if (i_ >= t_.size() || t_[i_] != ',') return fault(i_, "Expecting ',' delimiter");
      ++i_;
      skip_space();
      if (open_.back() == '{')
        if (auto f = member_name()) return f;
      expecting_value = true;
    }
  }

 private:
  using Fault = std::optional<std::pair<std::size_t, const char*>>;
  static Fault fault(std::size_t at, const char* reason) { return std::pair{at, reason}; }

  void skip_space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }

  // A member's name and its colon; leaves i_ at the value.
  Fault member_name() {
    if (i_ >= t_.size() || t_[i_] != '"')
      return fault(i_, "Expecting property name enclosed in double quotes");
    if (auto f = string()) return f;
    skip_space();
    if (i_ >= t_.size() || t_[i_] != ':') return fault(i_, "Expecting ':' delimiter");
    ++i_;
    skip_space();
    return std::nullopt;
  }

  // Needs i_ inside the text, which run() has checked.
  Fault scalar() {
    const char c = t_[i_];
    if (c == '"') return string();
    if (c == '-' || is_digit(c)) return number();
    // Matches a prefix only; in "truex" the rest is caught by run() as extra data at offset 4.
    for (const std::string_view word : {"true", "false", "null"})
      if (t_.substr(i_).starts_with(word)) {
        i_ += word.size();
        return std::nullopt;
      }
    if (options_.allow_non_finite)
      for (const std::string_view word : {"NaN", "Infinity"})
        if (t_.substr(i_).starts_with(word)) {
          i_ += word.size();
          return std::nullopt;
        }
    return fault(i_, "Expecting value");
  }

  // Checks the shape without computing a value, so 1e999 passes.
  Fault number() {
    const std::size_t start = i_;
    if (t_[i_] == '-') {
      ++i_;
      // After a lone '-' at the end, i_ equals the text's size, where substr gives an empty view
      // and does not throw.
      if (options_.allow_non_finite && t_.substr(i_).starts_with("Infinity")) {
        i_ += 8;
        return std::nullopt;
      }
    }
    if (i_ >= t_.size() || !is_digit(t_[i_])) return fault(start, "Expecting value");
    // A leading zero stands alone: "01" ends here after one digit, and run() then faults the 1.
    if (t_[i_] == '0')
      ++i_;
    else
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (i_ >= t_.size() || !is_digit(t_[i_])) return fault(i_, "Expecting digits after '.'");
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (i_ >= t_.size() || !is_digit(t_[i_])) return fault(i_, "Expecting exponent digits");
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    }
    return std::nullopt;
  }

  Fault string() {
    // Kept so that an unterminated string is reported at its opening quote, not at the end of the
    // text.
    const std::size_t start = i_++;
    while (i_ < t_.size()) {
      i_ = static_cast<std::size_t>(skip_plain_string_bytes(t_.data() + i_, t_.data() + t_.size()) -
                                    t_.data());
      if (i_ >= t_.size()) break;
      // Unsigned, or non-ASCII bytes could turn negative and be taken for control characters
      // below.
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c == '\\') {
        if (i_ + 1 >= t_.size()) break;
        const char e = t_[i_ + 1];
        if (e == 'u') {
          // Four hex digits are all that is required; surrogate pairing is not examined.
          for (std::size_t k = 2; k < 6; ++k)
            if (i_ + k >= t_.size() || !is_hex(t_[i_ + k]))
              return fault(i_, "Invalid \\uXXXX escape");
          i_ += 6;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          i_ += 2;
        } else {
          return fault(i_, "Invalid \\escape");
        }
      } else if (c < 0x20) {
        return fault(i_, "Invalid control character");
      } else if (c < 0x80) {
        // Steps over an ASCII byte the skip stopped at though it is allowed here, so the loop
        // always advances.
        ++i_;
      } else if (const Utf8Step step = utf8_step(
                     reinterpret_cast<const unsigned char*>(t_.data()) + i_, t_.size() - i_);
                 step.valid) {
        i_ += step.length;
      } else {
        return fault(i_, "Invalid UTF-8");
      }
    }
    return fault(start, "Unterminated string");
  }

  std::string_view t_;
  const JsonSyntaxOptions& options_;
  std::size_t i_ = 0;
  std::vector<char> open_;  // the open containers, '{' or '['
};

// True when simdjson takes the text as strict JSON nested at most `depth`
// deep. What it accepts the checker accepts too; what it refuses (faults,
// and also the non-finite literals and numbers beyond a double's range) goes
// to the checker, which decides and says where.
bool well_formed_fast(std::string_view text, std::size_t depth) {
  // Kept per thread so its buffers are reused from call to call without being shared; the parsed
  // tree is discarded.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  return fast_json_read(parser, text, depth, root);
}

}  // namespace

std::string JsonSyntaxError::describe() const {
  return reason + ": line " + std::to_string(line) + " column " + std::to_string(column) +
         " (char " + std::to_string(offset) + ")";
}

std::optional<JsonSyntaxError> check_json_syntax(std::string_view text,
                                                 const JsonSyntaxOptions& options) {
  // No need to look at allow_non_finite: strict JSON is valid under either setting.
  if (well_formed_fast(text, options.max_depth)) return std::nullopt;
  const auto found = Checker(text, options).run();
  if (!found) return std::nullopt;
  const auto [at, reason] = *found;
  const std::string_view before = text.substr(0, at);
  const std::size_t line_start =
      before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  JsonSyntaxError error;
  error.reason = reason;
  error.offset = static_cast<std::size_t>(code_point_count(before));
  error.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  error.column = 1 + static_cast<std::size_t>(code_point_count(before.substr(line_start)));
  return error;
}

}  // namespace vz
